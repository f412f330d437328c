"""Hosts that answer with the wrong kind of value, odd numbers in the
arguments, reference counts of the host's objects, and a long soak."""

import gc
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import Corvane
import session_oracle
from fakehost import (Call, FakeHost, Raise, ScriptExhausted, debug_lines, greedy, run_session,
                      session_args, snap, spin_script)


class HostError(RuntimeError):
    pass


class Items(dict):
    """A map whose items() yields whatever it was given."""

    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return iter(self._items)


class BadTruth:
    def __bool__(self):
        raise HostError("no idea")


class FlipFlop:
    """False at set-up, true afterwards."""

    def __init__(self):
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.calls > 1


def both(script=None, answers=None, **kw):
    """Runs the extension and the reference on identical hosts; they must agree."""
    runs = []
    for module in (Corvane, session_oracle):
        base = spin_script([20, 7, 0, 14, 30]) if script is None else script
        host = FakeHost(base, {"find_best_combination": greedy(), **(answers or {})})
        args = session_args(**{k: (v() if callable(v) and k == "liveStats" else v)
                               for k, v in kw.items()})
        result, exc = run_session(module, host, args)
        runs.append((host, exc))
    (ours, our_exc), (ref, ref_exc) = runs
    assert type(our_exc) is type(ref_exc) and str(our_exc) == str(ref_exc)
    assert ours.trace == ref.trace
    return ours, our_exc


@pytest.mark.parametrize("answers, error, text", [
    ({"get_base_units": [None]}, TypeError,
     "'>' not supported between instances of 'NoneType' and 'float'"),
    ({"get_base_units": "abc"}, TypeError,
     "'>' not supported between instances of 'str' and 'float'"),
    ({"find_best_combination": [(1, 1)]}, AttributeError, "'list' object has no attribute 'items'"),
    ({"find_best_combination": None}, AttributeError,
     "'NoneType' object has no attribute 'items'"),
    ({"find_best_combination": {1: 1.0}}, TypeError,
     "'float' object cannot be interpreted as an integer"),
    ({"find_best_combination": {1: "2"}}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    ({"find_best_combination": Items([(1,)])}, ValueError,
     "not enough values to unpack (expected 2, got 1)"),
    ({"find_best_combination": Items([(1, 2, 3)])}, ValueError,
     "too many values to unpack (expected 2)"),
    ({"find_best_combination": Items([5])}, TypeError, "cannot unpack non-iterable int object"),
    ({"find_best_combination": Items(["ab"])}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    ({"LiveGraph": "not a window"}, AttributeError,
     "'str' object has no attribute 'update_graph'"),
    ({"format_time": Raise(HostError("clock"))}, HostError, "clock"),
])
def test_wrong_kind_of_host_value_raises_the_interpreter_error(answers, error, text):
    host, exc = both(answers=answers, liveStats=True, goal=2)
    assert type(exc) is error and str(exc) == text
    assert not {"save_data", "send_email"} & set(host.ops())


@pytest.mark.parametrize("answers", [
    {"get_base_units": None},
    {"get_base_units": 5},
    {"get_base_units": []},
    {"max_bets": [1, 2]},
    {"max_bets": None},
    {"max_bets": "abc"},
    {"find_best_combination": Items([[1, 2], (0.5, 1)])},
    {"find_best_combination": {}},
    {"format_time": None},
    {"format_time": 12.5},
])
def test_wrong_kind_of_host_value_with_a_fallback_or_pass_through(answers):
    host, exc = both(answers=answers, goal=2)
    assert exc is None
    assert len(host.calls("save_data")) == 1


@pytest.mark.parametrize("polls", [
    {"can_I_bet": [None, "yes", 0, [], [1], True] * 2, "bet_time_closed": [0.0, "", 1, 2] * 3},
    {"is_light": [BadTruth()]},
    {"can_I_bet": [BadTruth()]},
    {"result_check": [BadTruth(), 20, "17", None, "x", b"3", 9.99, Raise(HostError("lost"))]},
])
def test_odd_poll_answers(polls):
    script = spin_script([20, 7, 0, 14, 30])
    script.update(polls)
    host, exc = both(script=script)
    assert exc is not None


@pytest.mark.parametrize("kw", [
    dict(base_unit="1"),
    dict(base_unit=None),
    dict(initial_balance="100"),
    dict(goal=None),
    dict(max_loss=[50]),
    dict(initial_balance=Decimal("100"), goal=Decimal("2"), max_loss=Decimal("50")),
    dict(initial_balance=Fraction(201, 2), goal=Fraction(3, 2), max_loss=50, base_unit=Fraction(1)),
    dict(base_unit=True),
    dict(initial_balance=float("nan")),
    dict(initial_balance=float("inf")),
    dict(initial_balance=10 ** 25, goal=1, max_loss=10 ** 24),
    dict(casino=None, table=object, currency=3.5, version=None, to_addr=None, number=None),
    dict(liveStats=FlipFlop),
    dict(liveStats="yes"),
])
def test_odd_arguments_behave_as_the_reference(kw):
    script = spin_script([20, 7, 0, 14, 30])
    answers = {}
    if "base_unit" in kw and isinstance(kw["base_unit"], Fraction):
        answers["get_base_units"] = [Fraction(1, 10)]
    both(script=script, answers=answers, **kw)


def test_live_stats_turning_true_after_set_up_is_an_error_not_a_crash():
    host, exc = both(liveStats=FlipFlop)
    assert type(exc) is UnboundLocalError


# ---- reference counts ----

class Opaque:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


def tracked_objects():
    return {
        "casino": Opaque("casino"), "table": Opaque("table"), "currency": Opaque("cur"),
        "base_unit": float("1.0"), "initial_balance": float("100.0"), "goal": float("1.0"),
        "max_loss": float("50.0"), "number": Opaque("n"), "to_addr": Opaque("to"),
        "version": Opaque("v"),
        "chips": [float("0.1"), float("0.5")], "limits": [0, 0, 0, 0, 0, float("500.0"), 0],
        "combo": {float("1.0"): 1}, "formatted": "".join(["12", "s"]),
        "results": [float("20.0"), float("5.5"), "31", float("0.0"), float("14.2")],
    }


def tracked_host(objs, fail):
    """A host whose every answer is one of `objs`, so none is dropped by the script."""
    results = objs["results"]
    state = {"n": 0}

    def result(*args):
        state["n"] += 1
        return results[state["n"] % len(results)]

    answers = {
        "get_base_units": objs["chips"], "max_bets": objs["limits"],
        "find_best_combination": objs["combo"], "format_time": Call(lambda s: objs["formatted"]),
        "result_check": Call(result),
    }
    if fail:
        answers["click_on_twelve"] = Raise(HostError("click lost"))
    script = spin_script([0] * 12)
    del script["result_check"]
    return FakeHost(script, answers)


def refcounts(objs):
    flat = []
    for value in objs.values():
        flat.append(value)
        if isinstance(value, (list, dict)):
            flat.extend(value)
            if isinstance(value, dict):
                flat.extend(value.values())
    return [sys.getrefcount(v) for v in flat]


@pytest.mark.parametrize("fail", [False, True])
def test_host_objects_keep_their_reference_counts(fail):
    objs = tracked_objects()
    args = tuple(objs[k] for k in ("casino", "table", "currency", "base_unit",
                                   "initial_balance", "goal", "max_loss", "number", "to_addr",
                                   "version")) + (True,)
    for _ in range(2):  # the first run warms caches and interned strings
        host = tracked_host(objs, fail)
        gc.collect()
        before = refcounts(objs)
        result, exc = run_session(Corvane, host, args)
        if fail:
            assert isinstance(exc, HostError)
        else:
            assert exc is None and result is None
            assert debug_lines(host)[-1].startswith("WIN")
        del exc
        gc.collect()
        assert refcounts(objs) == before
        (window,) = host.graph_module.windows
        assert sys.getrefcount(window) == 3  # the list, `window`, the call's argument


# ---- soak ----

def soak(passes, pattern, checkpoints):
    """Runs `passes` loop passes on a lean host; returns the block counts and graph lists
    at each checkpoint (counted in passes, i.e. bet_time_closed calls)."""
    state = {"pass": 0, "first": True}
    # zeros, garbage and repeats, but new highs often enough to keep the ladder low
    results = [5, 20, 30, 7, 0, 14, 26, 3, "x", 15, 16, 28, 2.5]
    seen = {}
    lists = {}

    def can_i_bet(*args):
        if state["first"]:
            state["first"] = False
            return pattern[state["pass"] % len(pattern)][0]
        return True

    def bet_time_closed(*args):
        p = state["pass"]
        state["pass"] += 1
        state["first"] = True
        if state["pass"] in checkpoints:
            gc.collect()
            seen[state["pass"]] = sys.getallocatedblocks()
            xs, ys = lists.get("graph", ([], []))
            lists[state["pass"]] = (len(xs), len(ys))
        if state["pass"] > passes:
            raise ScriptExhausted("soak done")
        return pattern[p % len(pattern)][1]

    def result_check(*args):
        state.setdefault("r", 0)
        state["r"] += 1
        return results[state["r"] % len(results)]

    def update_graph(label, xs, ys, stake):
        lists["graph"] = (xs, ys)

    host = FakeHost(None, {
        "is_light": False, "can_I_bet": Call(can_i_bet), "bet_time_closed": Call(bet_time_closed),
        "result_check": Call(result_check), "find_best_combination": {1: 1},
        "get_base_units": [1], "update_graph": Call(update_graph),
        "max_bets": [0, 0, 0, 0, 0, 10 ** 7, 0],
    }, record=False)
    result, exc = run_session(Corvane, host, session_args(
        base_unit=1, initial_balance=10 ** 9 + 0.5, goal=10 ** 9, max_loss=10 ** 9 - 1,
        liveStats=True))
    assert isinstance(exc, ScriptExhausted) and str(exc) == "soak done"
    return seen, lists, host


def retained(xs, ys, start):
    """Objects the graph lists keep from `start` on (repeated objects counted once)."""
    return len({id(x) for x in xs[start:]}) + len({id(y) for y in ys[start:]})


@pytest.mark.slow
def test_soak_memory_is_flat_apart_from_the_graph_lists():
    # one pass in four each: a full spin, a window alone, a result alone, nothing
    pattern = [(True, True), (True, False), (False, True), (False, False)]
    seen, lists, host = soak(100_000, pattern, {10_000, 100_000})
    xs, ys = lists["graph"]
    start = lists[10_000][0]
    growth = seen[100_000] - seen[10_000]
    kept = retained(xs, ys, start)
    assert host.counts["bet_time_closed"] == 100_001
    assert host.counts["click_on_twelve"] > 10_000  # bets were really placed
    assert len(xs) >= 45_000
    print(f"\nsoak: {growth} blocks over 90000 passes, {kept} kept by the graph lists")
    assert abs(growth - kept) < 2_000


@pytest.mark.slow
def test_soak_idle_polling_allocates_nothing():
    seen, lists, host = soak(100_000, [(False, False)], {10_000, 100_000})
    print(f"\nidle soak: {seen[100_000] - seen[10_000]} blocks over 90000 passes")
    assert abs(seen[100_000] - seen[10_000]) < 200
