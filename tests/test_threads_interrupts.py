"""Threads and interrupts.

Estimators and a live session running at the same time on several threads:
every thread gets the answers it gets when it runs alone, the estimators
drawing from the one shared generator in turn (no draw lost, none given to
two callers), and nothing crashes. A pending Ctrl-C (a signal whose handler
raises KeyboardInterrupt) stops a long estimate and a polling live session
within a fraction of a second, and the session stores nothing.
"""
import collections
import fractions
import random
import signal
import sys
import threading
import time
import types

import pytest

import Corvane
from tests.support.generator_probe import blocks_to_reach
from tests.oracles import simulator as sim_oracle
from tests.support.faulty_host import SANITIZED, FaultyHost, make_clock, scaled

# How soon after the signal the call must have returned.
PROMPT = 0.6 if SANITIZED else 0.25


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    results = {}
    errors = []
    barrier = threading.Barrier(len(targets))

    def runner(name, fn):
        try:
            barrier.wait()
            results[name] = fn()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append((name, e))

    threads = [threading.Thread(target=runner, args=item) for item in targets.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert not errors, errors
    return results


# ---------------------------------------------------------------------------
# Estimators drawing in turn


ESTIMATES = {
    "a": (1, 100, 20, 50),
    "b": (0.5, 80, 10, 40),
    "c": (2, 300, 40, 200),
}


def test_estimates_on_threads_match_some_order_of_running_alone(fast_switching):
    seed = 77
    random.seed(seed)
    results = run_threads({name: (lambda args=args: Corvane.Corvane_Percentage(*args, "u", True))
                           for name, args in ESTIMATES.items()})
    final = random.getstate()

    # Each estimate took its draws in one piece: find the order that explains all.
    def explain(state, left):
        if not left:
            return [] if state == final else None
        for name in sorted(left):
            random.setstate(state)
            if Corvane.Corvane_Percentage(*ESTIMATES[name], "u", True) == results[name]:
                rest = explain(random.getstate(), left - {name})
                if rest is not None:
                    return [name] + rest
        return None

    random.seed(seed)
    order = explain(random.getstate(), set(ESTIMATES))
    assert order is not None, results


class RecordingRandom:
    """The shared generator behind a Python randint that notes who drew what."""

    def __init__(self, seed):
        self.gen = random.Random(seed)
        self.lock = threading.Lock()
        self.log = []

    def module(self):
        m = types.ModuleType("random")

        def randint(a, b):
            with self.lock:
                value = self.gen.randint(a, b)
                self.log.append((threading.get_ident(), value))
            return value

        m.randint = randint
        return m


def test_python_draws_on_threads_are_each_given_out_once(monkeypatch, fast_switching):
    recorder = RecordingRandom(5)
    monkeypatch.setattr(Corvane, "random", recorder.module())
    calls = collections.defaultdict(list)
    sessions = scaled(150, minimum=20)
    args = {"p": (1, 100, 10, 50), "q": (0.5, 50, 5, 30), "r": (fractions.Fraction(1, 2), 60, 8, 40),
            "s": (2, 200, 30, 100)}

    def worker(name):
        def run():
            ident = threading.get_ident()
            out = []
            for _ in range(sessions):
                out.append(Corvane.Corvane_Simulator(*args[name]))
            calls[name].append(ident)
            return out

        return run

    results = run_threads({name: worker(name) for name in args})
    # The draws, in the order they were made, are the generator's own stream.
    fresh = random.Random(5)
    assert [v for _, v in recorder.log] == [fresh.randint(0, 36) for _ in recorder.log]
    # Each thread's sessions are what the rendition makes of the draws that thread got.
    for name, out in results.items():
        (ident,) = calls[name]
        mine = iter([v for who, v in recorder.log if who == ident])
        feed = types.SimpleNamespace(randint=lambda a, b: next(mine))
        env = sim_oracle.Env(random=feed)
        assert out == [sim_oracle.simulator(*args[name], env=env) for _ in range(sessions)], name
        assert next(mine, None) is None, name  # every draw it took was used
    assert len({ident for ident, _ in recorder.log}) == len(args)


# ---------------------------------------------------------------------------
# A live session beside the estimators


def play_session(seed, fault_rate):
    host = FaultyHost(seed, rate=fault_rate, block_cap=0.0, budget=3000, kinds=("raise", "wrong"))
    host.snapshot = True
    args = dict(casino="c", table="t", currency="EUR", base_unit=1, initial_balance=100, goal=8,
                max_loss=12, number=0, to_addr="x@y.invalid", version="v", liveStats=False)
    with host.installed(Corvane, clock=make_clock()):
        try:
            Corvane.Corvane_Strategy(**args)
            end = "ok"
        except BaseException as e:  # noqa: BLE001 - compared below
            end = (type(e).__name__, str(e))
    return host.printed.lines, host.call_log, end


def test_live_session_beside_estimators_is_the_session_run_alone(fast_switching):
    for seed, rate in [(1, 0.0), (2, 0.0), (3, 0.02), (4, 0.05)]:
        alone = play_session(seed, rate)
        random.seed(9)
        results = run_threads({
            "session": lambda: play_session(seed, rate),
            "estimate": lambda: [Corvane.Corvane_Percentage(1, 100, 20, 50, "u", True)
                                 for _ in range(2)],
            "objects": lambda: [Corvane.Corvane_Simulator(fractions.Fraction(1, 2), 60, 8, 40)
                                for _ in range(scaled(300, minimum=30))],
            "simulator": lambda: [Corvane.Corvane_Simulator(1, 100, 10, 50)
                                  for _ in range(scaled(3000, minimum=300))],
        })
        assert results["session"] == alone, seed
        assert all(0.0 <= p <= 100.0 for p in results["estimate"])
        assert set(results["simulator"]) <= {"yes", "no"}


# ---------------------------------------------------------------------------
# Ctrl-C


@pytest.fixture
def ctrl_c():
    """Arms a signal that, `after` seconds on, is pending with the Ctrl-C
    handler; returns the moment it went off."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread")
    if not hasattr(signal, "setitimer"):
        pytest.skip("SIGALRM and setitimer are POSIX only")
    fired = []

    def handler(signum, frame):
        fired.append(time.monotonic())
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    # The handler runs when the interpreter checks for signals; when the signal
    # arrived is what the C handler saw: note it from the clock around the alarm.
    armed = []

    def arm(after):
        armed.append(time.monotonic() + after)
        signal.setitimer(signal.ITIMER_REAL, after)

    yield arm, armed, fired
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


# Sessions that run for ages: a loss limit no stake reaches, a far goal. The
# estimate holds the interpreter throughout, so no thread of this process
# could send the signal: it comes from the kernel's timer.
LONG_ESTIMATES = {
    "estimate": lambda: Corvane.Corvane_Percentage(0.01, 100, 10**6, 10**9, "u", True),
    "estimate on doubles": lambda: Corvane.Corvane_Percentage(0.125, 100, 10**6, 10**9, "u",
                                                              True),
    "estimate on objects": lambda: Corvane.Corvane_Percentage(fractions.Fraction(1, 100), 100,
                                                              10**6, 10**9, "u", True),
    "one session": lambda: Corvane.Corvane_Simulator(0.01, 100, 10**7, 10**9),
    "search": lambda: Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 10**9, 10**6, 10**9, "u"),
}


@pytest.mark.parametrize("name", list(LONG_ESTIMATES))
def test_ctrl_c_stops_a_long_estimate(ctrl_c, monkeypatch, capsys, name):
    arm, armed, fired = ctrl_c
    host = types.ModuleType("Mardell")
    host.get_base_units = lambda casino, table, currency: [0.01, 0.02]
    monkeypatch.setattr(Corvane, "Mardell", host)
    random.seed(42)
    arm(0.2)
    with pytest.raises(KeyboardInterrupt):
        LONG_ESTIMATES[name]()
    stopped = time.monotonic()
    assert fired and stopped - armed[0] < PROMPT, stopped - armed[0]
    # The generator carries exactly the draws that were made: a later state of the seed.
    state = random.getstate()
    assert state != random.Random(42).getstate()
    assert blocks_to_reach(state, 42) is not None
    random.random()  # and it still works


def polling_host(kind):
    saved = []
    m = types.ModuleType("Mardell")
    m.get_base_units = lambda c, t, cur: [0.1]
    m.max_bets = lambda c, t: [100] * 7
    m.save_balance = saved.append
    m.save_data = saved.append
    m.send_email = lambda *a, **k: saved.append(a)
    m.format_time = str
    m.result_check = lambda c, t, one: 5
    if kind == "C-level polls":
        # max(0, 0) is 0: no Python code runs while the loop polls.
        m.is_light = max
        m.can_I_bet = max
        m.bet_time_closed = max
    elif kind == "Python polls":
        m.is_light = lambda c, t: False
        m.can_I_bet = lambda c, t: False
        m.bet_time_closed = lambda c, t: False
    elif kind == "sleeping in result windows":
        m.is_light = max
        m.can_I_bet = min  # min(0, 0) is 0: the window never reopens
        m.bet_time_closed = lambda c, t: True
    elif kind == "light check":
        m.is_light = lambda c, t: True
        m.mute = lambda c, t: None
        m.speak_message = lambda: None
    return m, saved


@pytest.mark.parametrize("kind", ["C-level polls", "Python polls", "sleeping in result windows",
                                  "light check"])
def test_ctrl_c_stops_a_polling_session(ctrl_c, monkeypatch, kind):
    arm, armed, fired = ctrl_c
    host, saved = polling_host(kind)
    monkeypatch.setattr(Corvane, "Mardell", host)
    monkeypatch.setattr(Corvane, "print", lambda *a: None, raising=False)
    arm(0.2)
    with pytest.raises(KeyboardInterrupt):
        Corvane.Corvane_Strategy(0, 0, 0, 1.0, 100, 50, 50, 0, "a", "v", False)
    stopped = time.monotonic()
    assert fired and stopped - armed[0] < PROMPT, stopped - armed[0]
    assert saved == []
