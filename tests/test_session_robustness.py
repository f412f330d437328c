"""Hosts that answer with the wrong kind of value, odd numbers in the
arguments, reference counts of the host's objects, and a long soak.

Then (marked `reliability`) the session against a misbehaving host:
thousands of seeded sessions on `FaultyHost`, each checked for the same
properties: the interpreter survives; an exception the host raised (or hid in
a returned value) comes out unchanged - same type, same message, the very
object; a session that ends by an exception has stored nothing and sent
nothing; one that ends normally has stored exactly one summary. Then the named
fallbacks, each against the session it must be indistinguishable from.
"""

import collections
import gc
import math
import random
import sys
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import Corvane
from tests.support.fakehost import Call, FakeHost, Raise, ScriptExhausted, debug_lines, run_session, spin_script
from tests.support.fakehost import session_args
from tests.support.faulty_host import (IGNORED_RESULT, STORAGE_ORDER, FaultyHost, HostAbort, Hostile, HostileBool,
                         scaled)
from tests.support.hosts import HostError, Items
from tests.support.refs import refcounts, with_contents
from tests.support.sessions import both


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


@pytest.mark.parametrize("fail", [False, True])
def test_host_objects_keep_their_reference_counts(fail):
    objs = tracked_objects()
    args = tuple(objs[k] for k in ("casino", "table", "currency", "base_unit",
                                   "initial_balance", "goal", "max_loss", "number", "to_addr",
                                   "version")) + (True,)
    for _ in range(2):  # the first run warms caches and interned strings
        host = tracked_host(objs, fail)
        gc.collect()
        before = refcounts(with_contents(objs.values()))
        result, exc = run_session(Corvane, host, args)
        if fail:
            assert isinstance(exc, HostError)
        else:
            assert exc is None and result is None
            assert debug_lines(host)[-1].startswith("WIN")
        del exc
        gc.collect()
        assert refcounts(with_contents(objs.values())) == before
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


# Block counts come from the interpreter's own allocator; with PYTHONMALLOC=malloc
# (the sanitizer run) there is none and every count reads 0.
needs_block_counts = pytest.mark.skipif(sys.getallocatedblocks() == 0,
                                        reason="no block counts without pymalloc")


def retained(xs, ys, start):
    """Objects the graph lists keep from `start` on (repeated objects counted once)."""
    return len({id(x) for x in xs[start:]}) + len({id(y) for y in ys[start:]})


@pytest.mark.slow
@needs_block_counts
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
@needs_block_counts
def test_soak_idle_polling_allocates_nothing():
    seen, lists, host = soak(100_000, [(False, False)], {10_000, 100_000})
    print(f"\nidle soak: {seen[100_000] - seen[10_000]} blocks over 90000 passes")
    assert abs(seen[100_000] - seen[10_000]) < 200


# ---- a misbehaving host (reliability) ----

OUTCOMES = {"Won", "Lost", "Tied", "Table Limit"}
END_OPS = {"save_balance", "save_data", "send_email", "run"}


def make_args(rng, live=None):
    return dict(
        casino="casino-9", table="table-2", currency="EUR",
        base_unit=rng.choice([1, 1.0, 0.5, 2, 0.3]),
        initial_balance=rng.choice([100, 100.0, 250.5, 60]),
        goal=rng.choice([5, 3.5, 10, 2.004]),
        max_loss=rng.choice([10, 6.5, 20, 4.006]),
        number=rng.choice([0, None, "7"]),
        to_addr="player@example.invalid",
        version=rng.choice(["v2", 3, None]),
        liveStats=rng.random() < 0.3 if live is None else live,
    )


def prompt_bindings(host):
    """Tk and simpledialog doubles whose every step can misbehave like the host."""
    tk = types.ModuleType("tkinter")
    dialog = types.ModuleType("simpledialog")

    class Root:
        def withdraw(self):
            return host.op("withdraw", lambda: None, ())

        def destroy(self):
            return host.op("destroy", lambda: None, ())

    def Tk():
        return host.op("Tk", Root, ())

    def askstring(title, prompt):
        def normal():
            host.results_read += 1
            if host.pending is None:
                return str(host.rng.randrange(37))
            r, host.pending = host.pending, None
            return str(r)

        return host.op("askstring", normal, (title, prompt))

    tk.Tk = Tk
    dialog.askstring = askstring
    return {"tk": tk, "simpledialog": dialog, "test": 1}


def run(host, args, extra=None):
    with host.installed(Corvane, extra=extra):
        try:
            return ("ok", Corvane.Corvane_Strategy(**args))
        except BaseException as exc:  # noqa: BLE001 - every way out is checked
            return ("raised", exc)


def check(host, args, outcome):
    """The properties every session must have, whatever the host did."""
    kind, value = outcome
    if kind == "ok":
        assert value is None
        assert host.storage == STORAGE_ORDER, host.storage
        (row,) = host.saved_data
        assert len(row) == 9
        assert row[1] is args["casino"] and row[2] == "Corvane"
        assert row[3] is args["base_unit"] and row[4] is args["initial_balance"]
        assert row[7] in OUTCOMES
        assert row[8] is host.returned["format_time"]  # passed on unchanged
        (email_args, sender), = host.emails
        assert email_args[3] == row[7] and email_args[9] is row[8] and email_args[7] is row[6]
        assert email_args[10] == "Corvane" and isinstance(sender, str)
        spins, balances = host.saved_balance
        assert len(spins) == len(balances) >= 1
        assert balances[-1] is row[6]
        ops = host.ops_called()
        assert spins[-1] == ops.count("result_check") - 1 + ops.count("askstring")
        initial, final = args["initial_balance"], row[6]
        goal, max_loss = round(args["goal"], 2), round(args["max_loss"], 2)
        assert row[5] == goal
        assert (row[7] == "Won") == (final >= initial + goal)
        if row[7] == "Lost":
            assert final < initial - max_loss
        if row[7] == "Tied":
            assert final == initial
        if args["liveStats"]:
            assert [g.runs for g in host.graphs] == [1]
        return "ended " + row[7]

    exc = value
    assert not isinstance(exc, SystemError), repr(exc)
    entry = host.planted.find(exc)
    if entry is None:
        twin = host.planted.look_alike(exc)
        assert twin is None, f"{exc!r} is a copy of the host's exception from {twin[0]}"
        # Only a value of the wrong kind from the host can make the session fail by itself.
        assert host.wrong, f"session raised {exc!r} with no fault from the host"
        assert isinstance(exc, Exception), repr(exc)
        raised_by = None
        origin = "own " + type(exc).__name__
    else:
        op, planted_exc, planted_type, planted_msg = entry
        assert type(exc) is planted_type and str(exc) == planted_msg
        hidden = entry in host.planted.hidden
        if hidden:
            assert op not in IGNORED_RESULT, f"the session looked at what {op} returned"
        raised_by = None if hidden else op
        origin = ("hidden in " if hidden else "raised by ") + op
    if raised_by in END_OPS:
        # The end of the session had begun: what came before the failing call happened.
        assert host.storage == STORAGE_ORDER[:len(host.storage)]
        if raised_by == "run":
            assert host.storage == STORAGE_ORDER
    else:
        assert host.storage == [], f"{exc!r} ({origin}) after {host.storage}"
    return origin


@pytest.mark.reliability
def test_random_faulty_sessions():
    n = scaled(3000, factor=0.15)
    seen = collections.Counter()
    faults = collections.Counter()
    for seed in range(n):
        rng = random.Random(seed * 7919 + 1)
        rate = rng.choice([0.0, 0.003, 0.01, 0.03, 0.08, 0.25])
        host = FaultyHost(seed, rate=rate, block_cap=0.001)
        args = make_args(rng)
        extra = prompt_bindings(host) if rng.random() < 0.1 else None
        outcome = run(host, args, extra)
        try:
            how = check(host, args, outcome)
        except AssertionError as e:
            raise AssertionError(f"seed {seed} (rate {rate}): {e}") from None
        seen[how.split(" in ")[0].split(" by ")[0]] += 1
        faults["raised"] += len(host.planted.raised)
        faults["hidden"] += len(host.planted.hidden)
        faults["wrong values"] += len(host.wrong)
    print(f"\n{n} sessions: {dict(seen)}; faults planted: {dict(faults)}")
    # The mix must really exercise both ends: normal ends and every kind of failure.
    assert seen["ended Won"] + seen["ended Lost"] > n // 10
    assert seen["raised"] > n // 10 and seen["hidden"] > 0 and any(k.startswith("own") for k in seen)


@pytest.mark.reliability
def test_interrupt_like_exceptions_pass_every_guard():
    # HostAbort derives from BaseException: the start-up read's guard must not take it.
    for seed in range(scaled(200)):
        host = FaultyHost(seed, rate=0.0)
        exc = HostAbort(f"abort {seed}")
        reads = []

        def startup_abort(h, casino, table, one):
            reads.append(1)
            if len(reads) == 1:
                raise exc
            return h.rng.randrange(37)

        host.overrides["result_check"] = startup_abort
        kind, got = run(host, make_args(random.Random(seed)))
        assert kind == "raised" and got is exc
        assert host.storage == []


# ---------------------------------------------------------------------------
# The named fallbacks, each against the session it has to be identical to.


def transcript(host, skip=()):
    return list(host.printed.lines), [c for c in host.call_log if c[0] not in skip]


def play(seed, overrides, args, snapshot=True):
    host = FaultyHost(seed, rate=0.0, overrides=overrides, budget=20000)
    host.snapshot = snapshot
    outcome = run(host, args)
    return host, outcome


def fixed_args(**changes):
    args = dict(casino="c", table="t", currency="EUR", base_unit=1.234, initial_balance=100,
                goal=8, max_loss=12, number=0, to_addr="x@y.invalid", version="v",
                liveStats=False)
    args.update(changes)
    return args


def answer(value):
    return lambda h, *a: value


def raising(exc):
    def op(h, *a):
        raise exc

    return op


class GetItemRaises:
    def __getitem__(self, i):
        raise LookupError("no chips here")


SMALLEST_CHIP_FAILURES = {
    "raises": raising(HostError("table offline")),
    "raises OSError": raising(OSError(5, "io")),
    "None": answer(None),
    "empty list": answer([]),
    "empty text": answer(""),
    "int": answer(5),
    "dict": answer({}),
    "getitem raises": answer(GetItemRaises()),
    "missing operation": None,
}


@pytest.mark.reliability
@pytest.mark.parametrize("name", list(SMALLEST_CHIP_FAILURES))
def test_smallest_chip_falls_back_to_a_cent(name):
    base = {"get_base_units": answer([0.01])}
    failing = {"get_base_units": SMALLEST_CHIP_FAILURES[name]}
    for seed in range(scaled(20, minimum=3)):
        want_host, want = play(seed, base, fixed_args())
        got_host, got = play(seed, failing, fixed_args())
        assert want[0] == "ok" and got[0] == "ok", (want, got)
        # A host without the operation makes no call of it; otherwise nothing differs.
        skip = {"get_base_units"} if name == "missing operation" else ()
        assert transcript(got_host) == transcript(want_host, skip)
        bets = [line for line in got_host.printed.lines if "BET placed: BASE" in line]
        assert bets and all(line.endswith("each=1.23") for line in bets)


@pytest.mark.reliability
@pytest.mark.parametrize(
    "units, error",
    [(["0.1"], TypeError), ([float("nan")], ValueError), ([None], TypeError), ([[1]], TypeError)],
)
def test_a_smallest_chip_of_the_wrong_kind_is_no_fallback(units, error):
    host, (kind, exc) = play(1, {"get_base_units": answer(units)}, fixed_args())
    assert kind == "raised" and type(exc) is error
    assert host.storage == [] and host.emails == []


@pytest.mark.reliability
def test_smallest_chip_whose_comparison_raises_gives_that_exception():
    exc = HostError("cannot compare chips")
    host, (kind, got) = play(1, {"get_base_units": answer([Hostile(exc)])}, fixed_args())
    assert kind == "raised" and got is exc and host.storage == []


class LimitsGetItemRaises:
    def __getitem__(self, i):
        raise RuntimeError("limits unavailable")


def limit_failures():
    return {
        "raises": raising(HostError("no limits")),
        "None": answer(None),
        "short list": answer([100, 100, 100]),
        "int": answer(7),
        "dict": answer({}),
        "text limit": answer(["100"] * 7),
        "None limit": answer([None] * 7),
        "list limit": answer([[5]] * 7),
        "comparison raises": answer([Hostile(HostError("cmp"))] * 7),
        "truth of comparison raises": answer([HostileBool(HostError("bool"))] * 7),
        "getitem raises": answer(LimitsGetItemRaises()),
        "missing operation": None,
    }


@pytest.mark.reliability
@pytest.mark.parametrize("name", list(limit_failures()))
def test_limit_test_counts_a_failure_as_within(name):
    base = {"max_bets": answer([math.inf] * 7)}
    failing = {"max_bets": limit_failures()[name]}
    for seed in range(scaled(20, minimum=3)):
        want_host, want = play(seed, base, fixed_args(goal=20, max_loss=60))
        got_host, got = play(seed, failing, fixed_args(goal=20, max_loss=60))
        assert want[0] == "ok" and got[0] == "ok", (want, got)
        skip = {"max_bets"} if name == "missing operation" else ()
        assert transcript(got_host) == transcript(want_host, skip)
        assert any("BET placed" in line for line in got_host.printed.lines)


@pytest.mark.reliability
@pytest.mark.parametrize("limit", [0, float("nan"), -1])
def test_a_limit_that_allows_nothing_is_no_fallback(limit):
    # Every stake fails the limit: nothing is ever clicked, the balance never moves.
    host, (kind, _) = play(3, {"max_bets": answer([limit] * 7)}, fixed_args())
    assert kind == "ok"
    assert "click_on_twelve" not in host.ops_called()
    assert host.saved_data[0][6] == 100 and host.saved_data[0][7] == "Tied"


def py_normalize(x):
    try:
        return int(x)
    except Exception:  # noqa: BLE001 - the normaliser's own rule
        return -1


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int")


class IndexOnly:
    def __index__(self):
        return 20


RAW_RESULTS = [None, "abc", "17.0", "", float("nan"), math.inf, -math.inf, [], {}, b"x",
               object(), IntRaises(), Hostile(HostError("hidden")), "17", " 7 ", 17.9, True,
               b"17", -0.5, 36.999, 10**30, -3, 37, IndexOnly(), 2**63, -2**63 - 1]


@pytest.mark.reliability
@pytest.mark.parametrize("raw", RAW_RESULTS, ids=[repr(r)[:20] for r in RAW_RESULTS])
def test_result_normaliser_gives_int_or_minus_one(raw):
    expected = py_normalize(raw)
    for seed in range(scaled(5, minimum=2)):
        script_rng = random.Random(seed)
        pockets = [14] + [script_rng.randrange(37) for _ in range(300)]

        def results(replace):
            reads = []

            def op(h, casino, table, one):
                reads.append(1)
                k = len(reads) - 1
                return replace if k in (2, 5) else pockets[k]

            return op

        want_host, want = play(seed, {"result_check": results(expected)}, fixed_args(goal=20))
        got_host, got = play(seed, {"result_check": results(raw)}, fixed_args(goal=20))
        assert got[0] == want[0] == "ok", (got, want)
        assert transcript(got_host) == transcript(want_host)
        assert f"RESULT r={expected} " in "\n".join(got_host.printed.lines)


class StrRaises(Exception):
    def __init__(self, exc):
        super().__init__("unprintable")
        self.exc = exc

    def __str__(self):
        raise self.exc


STARTUP_ERRORS = [HostError("camera lost"), ValueError(""), OSError(2, "No such file"),
                  KeyError("result"), ZeroDivisionError("division by zero"),
                  RuntimeError("multi\nline")]


@pytest.mark.reliability
@pytest.mark.parametrize("error", STARTUP_ERRORS, ids=lambda e: type(e).__name__)
def test_startup_result_failure_is_reported_and_the_session_goes_on(error):
    def startup(value_or_exc):
        reads = []

        def op(h, casino, table, one):
            reads.append(1)
            if len(reads) == 1:
                if isinstance(value_or_exc, BaseException):
                    raise value_or_exc
                return value_or_exc
            return h.rng.randrange(37)

        return op

    for seed in range(scaled(5, minimum=2)):
        want_host, want = play(seed, {"result_check": startup(-1)}, fixed_args())
        got_host, got = play(seed, {"result_check": startup(error)}, fixed_args())
        assert got[0] == want[0] == "ok"
        message = f"[Corvane] Previous-result initialization failed: {error}"
        lines, calls = transcript(got_host)
        assert message in lines
        # Apart from that message the session is the one with an unreadable start-up result.
        swapped = [("[Corvane] Could not initialize from previous result." if line == message
                    else line) for line in lines]
        assert (swapped, calls) == transcript(want_host)
        assert len(got_host.saved_data) == 1


@pytest.mark.reliability
def test_startup_failure_while_printing_the_start_up_line():
    # dbg itself failing inside the start-up read is caught the same way.
    host = FaultyHost(0, rate=0.0, overrides={"result_check": answer_then(14)}, budget=20000)
    host.snapshot = True
    failures = []

    def flaky_print(*args, **kwargs):
        text = " ".join(map(str, args))
        if "Initial previous result detected" in text and not failures:
            failures.append(text)
            raise OSError("console gone")
        host.printed.lines.append(text)

    args = fixed_args(goal=1)
    with host.installed(Corvane, extra={"print": flaky_print}):
        host.printed.lines.clear()
        assert Corvane.Corvane_Strategy(**args) is None
    assert failures
    assert "[Corvane] Previous-result initialization failed: console gone" in host.printed.lines
    assert len(host.saved_data) == 1


@pytest.mark.reliability
def test_startup_exception_whose_message_cannot_be_made():
    inner = HostError("str() failed")
    error = StrRaises(inner)
    host, (kind, got) = play(0, {"result_check": raising(error)}, fixed_args())
    assert kind == "raised" and got is inner
    assert host.storage == []


@pytest.mark.reliability
def test_startup_result_of_the_wrong_kind_is_just_unreadable():
    for raw in [None, "x", float("nan"), Hostile(HostError("h")), IntRaises()]:
        host, (kind, _) = play(0, {"result_check": answer_then(raw)}, fixed_args(goal=1))
        assert kind == "ok"
        assert "[Corvane] Could not initialize from previous result." in host.printed.lines


def answer_then(first):
    reads = []

    def op(h, casino, table, one):
        reads.append(1)
        return first if len(reads) == 1 else h.rng.randrange(37)

    return op
