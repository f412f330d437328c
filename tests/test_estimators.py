"""The estimators against their Python rendition (sim_oracle): answers,
exceptions and the shared generator's state after every call."""
import _random
import gc
import os
import random
import subprocess
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Corvane
from generator_probe import blocks_to_reach
import sim_oracle as oracle


def outcome(fn, *args):
    """What a call gives: its value or its exception (type and text), then the generator state."""
    try:
        got = ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the exception is the result under test
        got = ("raised", type(exc), str(exc))
    return got, random.getstate()


def both(seed, c_fn, py_fn, *args):
    random.seed(seed)
    c = outcome(c_fn, *args)
    random.seed(seed)
    py = outcome(py_fn, *args)
    return c, py


# (base_unit, initial_balance, goal, max_loss)
SESSIONS = {
    "unit 1": (1, 100, 10, 50),
    "unit 0.1": (0.1, 100, 20, 50),
    "long int": (1, 1000, 200, 500),
    "unit 0.5": (0.5, 200, 100, 150),
    "float ints": (1.0, 100.0, 20.0, 60.0),
    "mixed int float": (1, 100.5, 20, 49.99),
    "off-grid unit": (0.125, 100, 20, 50),
    "third": (1 / 3, 100, 20, 50),
    "0.3-style": (0.3, 33.33, 7.5, 20.01),
    "ties in balance": (0.05, 100.005, 1.005, 2.675),
    "unrounded balance": (0.1, 100.123456, 5, 30),
    "tiny unit": (0.0004, 10, 0.05, 5),
    "negative unit": (-1, 100, 20, 50),
    "negative balance": (1, -100, 20, 50),
    "negative goal": (1, 100, -5, 50),
    "negative max_loss": (1, 100, 20, -5),
    "goal 0": (1, 100, 0, 50),
    "goal 0 float balance": (0.1, 100.25, 0, 50),
    "goal 0 unrounded balance": (1, 100.001, 0, 50),
    "stake above max_loss": (10, 100, 20, 100),
    "stake above max_loss float": (0.7, 100, 20, 11.1),
    "ints beyond 2**53": (2**60, 2**62, 2**61, 2**62),
    "big int balance": (1, 2**60 + 1, 20, 50),
    "big int unit": (2**55, 2**62, 2**58, 2**62),
    "big floats": (3, 1e13, 2000, 1e13),
    "huge float balance": (1.5, 2.0**49 + 0.5, 20, 2.0**52),
    "int at the exact-range edge": (1, 2**50, 20, 2**50),
    "int outgrows the cent range": (1, 175921860400, 1000, 50),
    "float outgrows the cent range": (0.5, 175921860400.5, 500, 50.5),
    "near a float's last cent": (0.01, 4503599627370.5, 1, 0.5),
    "limit far below": (1, 100, 20, 2**40),
    "infinite goal reached never": (0.1, 100, 5, float("inf")),
    "infinite balance": (0.1, float("inf"), 5, 5),
    "nan goal": (1, 100, float("nan"), 50),
    "nan max_loss": (1, 100, 20, float("nan")),
    "bool unit": (True, 100, 20, 50),
    "bool goal": (1, 100, True, 50),
    "fraction": (Fraction(1, 10), 100, 20, 50),
    "fraction balance": (1, Fraction(201, 2), 20, 50),
    "decimal": (Decimal("0.5"), Decimal("100"), Decimal("20"), Decimal("50")),
    "decimal goal": (1, 100, Decimal("20"), 50),
    "str unit": ("1", 100, 20, 50),
    "str balance": (1, "100", 20, 50),
    "none goal": (1, 100, None, 50),
    "complex unit": (1j, 100, 20, 50),
    "int too big for a float": (1, 10**400, 0.5, 50),
    "float unit big int balance": (0.5, 10**400, 1, 50),
}


@pytest.mark.parametrize("args", SESSIONS.values(), ids=SESSIONS.keys())
def test_simulator_matches_python_rendition(args):
    mismatches = []
    for seed in range(60):
        c, py = both(seed, Corvane.Corvane_Simulator, oracle.simulator, *args)
        if c != py:
            mismatches.append((seed, c[0], py[0], c[1] == py[1]))
    assert mismatches == []


def test_simulator_answers_are_the_strings():
    random.seed(3)
    answers = {Corvane.Corvane_Simulator(1, 100, 10, 50) for _ in range(200)}
    assert answers == {"yes", "no"}
    assert all(type(a) is str for a in answers)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("args", [(1, 100, 10, 50), (0.125, 100, 5, 50), (2, 50.5, 7, 30)],
                         ids=["cents", "doubles", "mixed"])
def test_percentage_matches_python_rendition(args, seed):
    c, py = both(seed, Corvane.Corvane_Percentage, oracle.percentage, *args, "user", True)
    assert c == py
    assert type(c[0][1]) is float


@pytest.mark.parametrize("args, expected", [
    ((1, 100, 0, 50), 100.0),       # goal 0: every session says yes at once
    ((10, 100, 20, 100), 0.0),      # first stake 160 above max loss 100
    ((Fraction(10), 100, 20, 100), 0.0),
    ((1, 100.25, 0, 50), 100.0),
])
def test_percentage_without_draws(args, expected):
    random.seed(11)
    before = random.getstate()
    got = Corvane.Corvane_Percentage(*args, None, True)
    assert got == expected and type(got) is float
    assert random.getstate() == before


def test_percentage_of_a_long_session_with_state():
    # the few hundred thousand spins of a real estimate, compared in full
    c, py = both(2026, Corvane.Corvane_Percentage, oracle.percentage, 0.1, 100, 20, 50, "", True)
    assert c == py


ZERO_STAKE_UNITS = [0, 0.0, -0.0, 0.0003, -0.0003, Fraction(0), Decimal("0"), False]


@pytest.mark.parametrize("unit", ZERO_STAKE_UNITS, ids=repr)
def test_zero_stake_is_refused_without_a_draw(unit):
    random.seed(5)
    before = random.getstate()
    with pytest.raises(ValueError, match=r"^Corvane_Simulator: base_unit gives a stake of 0, "
                                         r"the session could never end$"):
        Corvane.Corvane_Simulator(unit, 100, 20, 50)
    assert random.getstate() == before
    with pytest.raises(ValueError, match="stake of 0"):
        Corvane.Corvane_Percentage(unit, 100, 20, 50, "u", True)
    assert random.getstate() == before


@pytest.mark.parametrize("unit", ZERO_STAKE_UNITS, ids=repr)
def test_zero_stake_with_a_stop_rule_met(unit):
    random.seed(5)
    before = random.getstate()
    assert Corvane.Corvane_Simulator(unit, 100, 0, 50) == "yes"    # goal 0
    assert Corvane.Corvane_Simulator(unit, 100, 20, -1) == "no"    # limit above the balance
    assert random.getstate() == before


def test_spec_examples_step_by_step():
    """Scripted pockets through a replaced random: the worked examples."""
    class Script:
        def __init__(self, pockets):
            self.pockets = list(pockets)

        def randint(self, a, b):
            assert (a, b) == (0, 36)
            return self.pockets.pop(0)

    def run(pockets, *args):
        script = Script(pockets)
        old = Corvane.random
        Corvane.random = script
        try:
            return Corvane.Corvane_Simulator(*args), script.pockets
        finally:
            Corvane.random = old

    assert run([3], 1, 100, 10, 50) == ("yes", [])          # 120
    assert run([10], 1, 100, 10, 50) == ("yes", [])         # 114
    assert run([0, 1, 3], 1, 100, 10, 50) == ("no", [3])    # 84, 50, then 50 - 70 < 50
    # loss then six-line: 50 + 66 = 116, then 116 - 16 = 100 and a straight: 136
    assert run([0, 22, 36], 1, 100, 20, 60) == ("yes", [])
    assert run([0, 22, 5], 1, 100, 16, 60) == ("yes", [5])    # 116 reaches 100 + 16
    # 116, then two losses: 100, 66; 66 - 70 is below the limit of 40
    assert run([0, 22, 0, 0, 0], 1, 100, 40, 60) == ("no", [0])


class CountingRandom:
    """A stand-in for the random module: draws from its own generator and counts."""

    def __init__(self, seed):
        self.gen = random.Random(seed)
        self.calls = 0

    def randint(self, a, b):
        self.calls += 1
        return self.gen.randint(a, b)


def test_replaced_random_module_is_used_for_every_draw(monkeypatch):
    fake_c, fake_py = CountingRandom(9), CountingRandom(9)
    random.seed(1)
    before = random.getstate()
    monkeypatch.setattr(Corvane, "random", fake_c)
    c = [Corvane.Corvane_Simulator(0.5, 100, 20, 50) for _ in range(30)]
    env = oracle.Env(random=fake_py)
    py = [oracle.simulator(0.5, 100, 20, 50, env=env) for _ in range(30)]
    assert c == py
    assert fake_c.calls == fake_py.calls > 30
    assert random.getstate() == before  # the real generator is untouched


def test_replaced_random_between_calls_is_honoured(monkeypatch):
    random.seed(4)
    first = Corvane.Corvane_Percentage(1, 100, 10, 50, "u", True)
    fake = CountingRandom(4)
    monkeypatch.setattr(Corvane, "random", fake)
    Corvane.Corvane_Percentage(1, 100, 10, 50, "u", True)
    assert fake.calls > 10000
    monkeypatch.setattr(Corvane, "random", random)
    random.seed(4)
    assert Corvane.Corvane_Percentage(1, 100, 10, 50, "u", True) == first


def _wrap(monkeypatch, target, name):
    calls = []
    original = getattr(target, name)

    def wrapper(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(target, name, wrapper)
    return calls


# randint(0, 36) goes through random.randint, then Random.randrange and
# Random._randbelow looked up on the generator.
@pytest.mark.parametrize("target, name", [(random, "randint"), (random.Random, "randrange"),
                                          (random.Random, "_randbelow")],
                         ids=["module randint", "class randrange", "class _randbelow"])
def test_replaced_draw_machinery_is_honoured(monkeypatch, target, name):
    calls = _wrap(monkeypatch, target, name)
    random.seed(8)
    c = outcome(Corvane.Corvane_Simulator, 0.1, 100, 5, 50)
    drawn = len(calls)
    random.seed(8)
    py = outcome(oracle.simulator, 0.1, 100, 5, 50)
    assert c == py
    assert drawn > 0 and len(calls) == 2 * drawn
    c, py = both(8, Corvane.Corvane_Percentage, oracle.percentage, 1, 100, 10, 50, "u", True)
    assert c == py


def test_replaced_getrandbits_of_the_c_generator(monkeypatch):
    words = []
    original = _random.Random.getrandbits

    def getrandbits(self, k):
        words.append(k)
        return original(self, k) ^ 1   # a different but valid stream

    monkeypatch.setattr(_random.Random, "getrandbits", getrandbits)
    c, py = both(21, Corvane.Corvane_Simulator, oracle.simulator, 1, 100, 20, 50)
    assert c == py and len(words) > 0


def test_generator_of_another_class_is_drawn_through_python(monkeypatch):
    class Loaded(random.Random):
        def random(self):
            return 0.0

    gen_c, gen_py = Loaded(3), Loaded(3)
    monkeypatch.setattr(random, "randint", gen_c.randint)
    c = [Corvane.Corvane_Simulator(1, 100, 20, 50) for _ in range(20)]
    monkeypatch.setattr(random, "randint", gen_py.randint)
    py = [oracle.simulator(1, 100, 20, 50) for _ in range(20)]
    assert c == py and gen_c.getstate() == gen_py.getstate()


def test_replaced_round_is_honoured(monkeypatch):
    calls = []

    def counting_round(x, n=None):
        calls.append(n)
        return round(x, n)

    monkeypatch.setattr(Corvane, "round", counting_round, raising=False)
    c, py = both(2, Corvane.Corvane_Simulator, oracle.simulator, 0.1, 100, 5, 50)
    env_calls = len(calls)
    assert env_calls > 2
    pct = Corvane.Corvane_Percentage(1, 100, 0, 50, "u", True)
    assert pct == 100.0 and calls[-1] == 2 and len(calls) == env_calls + 2 * 10000 + 1
    assert c[0] == py[0]


def test_replaced_simulator_is_called_per_session(monkeypatch):
    calls = []

    def fake(*args):
        calls.append(args)
        return "yes" if len(calls) % 4 == 0 else "nope"

    monkeypatch.setattr(Corvane, "Corvane_Simulator", fake)
    random.seed(0)
    before = random.getstate()
    assert Corvane.Corvane_Percentage(1, 2, 3, 4, "u", True) == 25.0
    assert calls == [(1, 2, 3, 4)] * 10000
    assert random.getstate() == before


def test_simulator_replaced_during_an_estimate(monkeypatch):
    """A replacement that puts the original back after 10 sessions: the rest run as usual."""
    def make_fake(target, original):
        calls = []

        def fake(*args):
            calls.append(args)
            if len(calls) == 10:
                setattr(target, "Corvane_Simulator", original)
            return "yes"
        return fake, calls

    fake_c, calls_c = make_fake(Corvane, Corvane.Corvane_Simulator)
    monkeypatch.setattr(Corvane, "Corvane_Simulator", fake_c)
    env = oracle.Env()
    fake_py, calls_py = make_fake(env, lambda *a: oracle.simulator(*a, env=env))
    env.Corvane_Simulator = fake_py
    c, py = both(77, Corvane.Corvane_Percentage,
                 lambda *a: oracle.percentage(*a, env=env), 1, 100, 10, 50, "u", True)
    assert c == py
    assert len(calls_c) == len(calls_py) == 10


def test_simulator_returning_odd_values(monkeypatch):
    class Eq:
        def __eq__(self, other):
            return other == "yes"

    answers = iter([Eq(), "no", b"yes", "yes"] * 2500)
    monkeypatch.setattr(Corvane, "Corvane_Simulator", lambda *a: next(answers))
    assert Corvane.Corvane_Percentage(1, 100, 10, 50, "u", True) == 50.0


def test_simulator_error_ends_the_estimate(monkeypatch, capsys):
    calls = []

    def failing(*args):
        calls.append(args)
        if len(calls) == 3:
            raise RuntimeError("boom")
        return "yes"

    monkeypatch.setattr(Corvane, "Corvane_Simulator", failing)
    with pytest.raises(RuntimeError, match="boom"):
        Corvane.Corvane_Percentage(1, 100, 10, 50, "u", False)
    assert len(calls) == 3
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"


@pytest.mark.parametrize("flag", [False, 0, None, "", [], 0.0])
def test_percentage_prints_one_line_when_not_checked(capsys, flag):
    assert Corvane.Corvane_Percentage(1, 100, 0, 50, "u", flag) == 100.0
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"


@pytest.mark.parametrize("flag", [True, 1, "x", [0]])
def test_percentage_silent_when_checked(capsys, flag):
    Corvane.Corvane_Percentage(1, 100, 0, 50, "u", flag)
    assert capsys.readouterr().out == ""


def test_progress_line_comes_before_the_first_session(monkeypatch):
    events = []
    monkeypatch.setattr(Corvane, "print", lambda *a: events.append(("print",) + a), raising=False)
    monkeypatch.setattr(Corvane, "Corvane_Simulator", lambda *a: events.append("sim") or "no")
    Corvane.Corvane_Percentage(1, 100, 10, 50, "u", False)
    assert events[0] == ("print", "Please wait while calculating the probability ...")
    assert events[1:] == ["sim"] * 10000


def test_truth_error_of_already_checked_comes_first(capsys):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    random.seed(1)
    before = random.getstate()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        Corvane.Corvane_Percentage(1, 100, 10, 50, "u", Bad())
    assert capsys.readouterr().out == "" and random.getstate() == before


@pytest.mark.parametrize("username", [None, "", "alice", 42])
def test_username_changes_nothing(username):
    random.seed(6)
    a = Corvane.Corvane_Percentage(1, 100, 10, 50, username, True)
    random.seed(6)
    assert Corvane.Corvane_Percentage(1, 100, 10, 50, "bob", True) == a


class Table:
    """A stand-in for the host module with a chosen candidate list."""

    def __init__(self, units):
        self.units = units
        self.asked = []

    def get_base_units(self, casino, table, currency):
        self.asked.append((casino, table, currency))
        return self.units


@pytest.mark.parametrize("units, goal, max_loss", [
    ([0.1, 0.5, 1, 5], 20, 50),
    ([0.1, 0.5, 1, 5], 3, 50),        # 5 above the goal: 0.0 without a session
    ([20, 30], 20, 10),               # nothing eligible: (20, 0.0)
    ([1, 1.0, 2], 10, 50),            # equal scores possible: the earlier one wins
    ((2, 1), 10, 50),                 # any indexable sequence
])
def test_optimal_base_unit_matches_python_rendition(monkeypatch, capsys, units, goal, max_loss):
    table = Table(units)
    monkeypatch.setattr(Corvane, "Mardell", table)
    env = oracle.Env(Mardell=Table(units))
    c, py = both(13, Corvane.Corvane_Optimal_Base_Unit,
                 lambda *a: oracle.optimal_base_unit(*a, env=env),
                 "casino", "table", "EUR", 100, goal, max_loss, "user")
    assert c == py
    assert table.asked == [("casino", "table", "EUR")]
    value = c[0][1]
    assert type(value) is tuple and type(value[0]) is type(py[0][1][0])
    out = capsys.readouterr().out
    assert out == "Please wait while calculating the optimal base unit ...\n" * 2


def test_optimal_with_no_candidates(monkeypatch, capsys):
    monkeypatch.setattr(Corvane, "Mardell", Table([]))
    with pytest.raises(ValueError, match="empty"):
        Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50, "u")
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"


def test_optimal_calls_the_named_percentage(monkeypatch):
    calls = []

    def fake(*args):
        calls.append(args)
        return {0.5: 7.5, 1: 9.25}.get(args[0], 1.0)

    monkeypatch.setattr(Corvane, "Corvane_Percentage", fake)
    monkeypatch.setattr(Corvane, "Mardell", Table([0.1, 0.5, 1, 5]))
    result = Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 3, 50, "who")
    assert result == (1, 9.25) and type(result[0]) is int
    assert calls == [(0.1, 100, 3, 50, "who", True), (0.5, 100, 3, 50, "who", True),
                     (1, 100, 3, 50, "who", True)]
    assert all(c[5] is True for c in calls)


def test_optimal_uses_the_default_host(capsys):
    random.seed(99)
    c = Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 3, 50, "u")
    state = random.getstate()
    env = oracle.Env(Mardell=Corvane.Mardell)
    random.seed(99)
    assert oracle.optimal_base_unit("c", "t", "EUR", 100, 3, 50, "u", env=env) == c
    assert random.getstate() == state


def test_optimal_comparison_error_propagates(monkeypatch):
    monkeypatch.setattr(Corvane, "Mardell", Table([1, "x"]))
    with pytest.raises(TypeError, match="'<=' not supported"):
        Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50, "u")


def test_argument_refcounts_stay_put():
    args = [float("0.5"), 10**30, Fraction(1, 2), 123456789.25, "user"]
    unit, big, frac, balance, user = args
    before = [sys.getrefcount(a) for a in args]
    for seed in range(30):
        random.seed(seed)
        Corvane.Corvane_Simulator(unit, balance, 20, 50)
        Corvane.Corvane_Simulator(frac, 100, 5, 50)
        Corvane.Corvane_Simulator(unit, big, 1, 50)
        with pytest.raises(TypeError):
            Corvane.Corvane_Simulator(unit, None, 1, 50)
    Corvane.Corvane_Percentage(unit, balance, 5, 20, user, True)
    Corvane.Corvane_Percentage(frac, 100, 0, 20, user, False)
    gc.collect()
    assert [sys.getrefcount(a) for a in args] == before


def test_memory_stays_flat():
    import tracemalloc
    tracemalloc.start()
    try:
        for _ in range(3):
            Corvane.Corvane_Percentage(0.5, 100, 5, 20, "u", True)
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            Corvane.Corvane_Percentage(0.5, 100, 5, 20, "u", True)
            Corvane.Corvane_Simulator(Fraction(1, 2), 100, 5, 20)
        assert tracemalloc.get_traced_memory()[0] - start < 20000
    finally:
        tracemalloc.stop()


# A Ctrl-C from outside: the estimate holds the interpreter throughout, so a
# thread of this process could not even start to send one.
SENDER = """
import os, signal, sys, time
time.sleep(float(sys.argv[2]))
print(time.time(), flush=True)
os.kill(int(sys.argv[1]), signal.SIGINT)
"""


@pytest.mark.parametrize("call", [
    lambda: Corvane.Corvane_Percentage(0.01, 100, 10**6, 10**9, "u", True),
    lambda: Corvane.Corvane_Percentage(0.125, 100, 10**6, 10**9, "u", True),
    lambda: Corvane.Corvane_Simulator(0.01, 100, 10**7, 10**9),
], ids=["estimate on cents", "estimate on doubles", "one session"])
def test_ctrl_c_stops_a_long_estimate(call):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread")
    random.seed(123)
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), "0.3"],
                              stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            # sessions that run for ages: a loss limit no stake reaches, a far goal
            call()
        stopped = time.time()
    finally:
        sent = float(sender.communicate(timeout=10)[0])
    assert stopped - sent < 0.25
    # the generator carries the draws that were made: a later state of the same seed
    state = random.getstate()
    assert state != random.Random(123).getstate()
    assert blocks_to_reach(state, 123) is not None


def test_random_replaced_between_draws_of_one_session(monkeypatch):
    """`random` is looked up at every draw: a swap in the middle of a session counts."""
    def make_fake(target):
        class Swapping:
            calls = 0

            def randint(self, a, b):
                Swapping.calls += 1
                if Swapping.calls == 3:
                    setattr(target, "random", random)
                return 0   # two lost spins, then the real generator
        return Swapping()

    monkeypatch.setattr(Corvane, "random", make_fake(Corvane))
    random.seed(31)
    c = Corvane.Corvane_Simulator(0.5, 100, 20, 80), random.getstate()
    env = oracle.Env()
    env.random = make_fake(env)
    random.seed(31)
    py = oracle.simulator(0.5, 100, 20, 80, env=env), random.getstate()
    assert c == py and Corvane.random is random


amounts = st.one_of(st.integers(-200, 1200), st.floats(-200, 1200),
                    st.integers(0, 1200).map(lambda n: n / 100))
units = st.one_of(st.sampled_from([1, 2, 5, 0.1, 0.5, 0.01, 0.25, 0.125, 0.05, -1, -0.1]),
                  st.floats(0.005, 5), st.floats(-5, -0.005), st.integers(-5, 5),
                  st.integers(1, 500).map(lambda n: n / 100))


@settings(max_examples=1000, deadline=None)
@given(base_unit=units, initial_balance=amounts, goal=st.one_of(st.integers(0, 40),
       st.floats(0, 40)), max_loss=st.one_of(st.integers(-10, 300), st.floats(-10, 300)),
       seed=st.integers(0, 2**32 - 1))
def test_simulator_property(base_unit, initial_balance, goal, max_loss, seed):
    c, py = both(seed, Corvane.Corvane_Simulator, oracle.simulator,
                 base_unit, initial_balance, goal, max_loss)
    assert c == py
