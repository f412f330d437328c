"""The estimators under arguments of every kind and a misbehaving namespace.

Numbers of every numeric kind, NaN and infinities, huge and tiny values,
objects whose arithmetic, comparison or truth test raises (at once or only
after a while), and replaced `random`, `round`, `Corvane_Simulator`,
`Corvane_Percentage` and `Mardell`: the answer, or the interpreter's own
exception (the very object where an argument raised it), always as the plain
Python rendition of tests/sim_oracle.py gives it, and the shared generator
left in the same state. Never a crash.
"""
import decimal
import fractions
import itertools
import math
import operator
import random
import sys
import types

import pytest

import Corvane
import sim_oracle
from faulty_host import scaled

# Sessions of the rendition are cut off after this many draws: such an input
# is left out (the extension would run as long).
DRAW_CAP = 50_000


class TooLong(BaseException):
    pass


class CappedRandom:
    """The real generator, with a count of draws."""

    def __init__(self, cap=DRAW_CAP):
        self.left = cap

    def randint(self, a, b):
        self.left -= 1
        if self.left < 0:
            raise TooLong
        return random.randint(a, b)


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raised", type(exc), str(exc))


def same(a, b):
    """Outcomes equal, NaN equal to NaN, a float never equal to an int."""
    if a[0] != b[0]:
        return False
    if a[0] == "raised":
        return a == b
    x, y = a[1], b[1]
    if type(x) is not type(y):
        return False
    if isinstance(x, float) and math.isnan(x):
        return math.isnan(y)
    return x == y


def reference_simulator(args, seed):
    random.seed(seed)
    env = sim_oracle.Env(random=CappedRandom())
    try:
        result = outcome(lambda: sim_oracle.simulator(*args, env=env))
    except TooLong:
        return None, None
    return result, random.getstate()


def check_simulator(args, seed):
    want, want_state = reference_simulator(args, seed)
    if want is None:
        return "too long"
    random.seed(seed)
    got = outcome(lambda: Corvane.Corvane_Simulator(*args))
    assert same(got, want), (args, got, want)
    assert random.getstate() == want_state, f"generator state differs after {args}"
    return want[0] if want[0] == "raised" else want[1]


class Dec(decimal.Decimal):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


KINDS = [
    0, 1, -1, 2, 10, 100, 250, 10**6, 2**53, 2**53 + 1, 2**63, -2**63, 10**30, -10**30, 10**400,
    0.0, -0.0, 0.01, 0.1, 0.5, 1.0, 1.005, 2.675, 99.995, 100.0, 1e-300, 5e-324, 1e15, 1e308,
    -1.5, math.inf, -math.inf, math.nan,
    True, False,
    fractions.Fraction(1, 3), fractions.Fraction(5, 2), decimal.Decimal("1.25"),
    decimal.Decimal("NaN"), Dec("0.5"), IntSub(3), FloatSub(0.25),
    complex(1, 0), None, "1", b"1", [1],
]


def kind_name(x):
    return f"{type(x).__name__}:{x!r}"[:40]


@pytest.mark.parametrize("position", range(4), ids=["base_unit", "initial_balance", "goal",
                                                   "max_loss"])
def test_simulator_each_argument_of_every_kind(position):
    seen = {}
    base = [1, 100, 10, 50]
    for k, value in enumerate(KINDS):
        args = list(base)
        args[position] = value
        seen[kind_name(value)] = check_simulator(tuple(args), seed=k)
    # The table is wide enough to reach the answers and the failures both.
    assert {"yes", "no"} & set(seen.values()) and "raised" in seen.values()


def test_simulator_random_mixes_of_kinds():
    rng = random.Random(2024)
    plausible = [1, 2, 0.5, 0.1, 0.25, 1.5, 3, fractions.Fraction(1, 2), decimal.Decimal("0.5"),
                 FloatSub(1.0), IntSub(2), True]
    amounts = [100, 100.0, 50.5, 20, 1000, 30, fractions.Fraction(201, 2), decimal.Decimal("100"),
               FloatSub(80.0), IntSub(60), 0, -5, math.inf, math.nan, 10**20, 1e-9]
    tally = {}
    for n in range(scaled(1500)):
        args = (rng.choice(plausible + KINDS[:8]), rng.choice(amounts), rng.choice(amounts),
                rng.choice(amounts))
        r = check_simulator(args, seed=n)
        tally[r] = tally.get(r, 0) + 1
    print(f"\nrandom simulator mixes: {tally}")
    assert tally.get("yes", 0) and tally.get("no", 0) and tally.get("raised", 0)


class Ticking:
    """A number whose every operation counts (results share the count), and
    the k-th operation raises `exc`."""

    def __init__(self, value, k, exc, counter=None):
        self.value = value
        self.k = k
        self.exc = exc
        self.counter = counter if counter is not None else [0]

    @property
    def count(self):
        return self.counter[0]

    def _tick(self):
        self.counter[0] += 1
        if self.counter[0] == self.k:
            raise self.exc

    def _wrap(self, result):
        if isinstance(result, (int, float)) and not isinstance(result, bool):
            return Ticking(result, self.k, self.exc, self.counter)
        return result

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return f"Ticking({self.value!r}, {self.k})"

    def __round__(self, n=None):
        self._tick()
        return self._wrap(round(self.value, n))

    def __bool__(self):
        self._tick()
        return bool(self.value)

    def __float__(self):
        self._tick()
        return float(self.value)

    def __int__(self):
        self._tick()
        return int(self.value)

    def __neg__(self):
        self._tick()
        return self._wrap(-self.value)


def _raw(x):
    return x.value if isinstance(x, Ticking) else x


def _binary(fn, reflected):
    def op(self, other):
        self._tick()
        a, b = (_raw(other), self.value) if reflected else (self.value, _raw(other))
        try:
            return self._wrap(fn(a, b))
        except TypeError:
            return NotImplemented

    return op


for _name, _fn in [("add", operator.add), ("sub", operator.sub), ("mul", operator.mul),
                   ("truediv", operator.truediv), ("pow", pow)]:
    setattr(Ticking, f"__{_name}__", _binary(_fn, False))
    setattr(Ticking, f"__r{_name}__", _binary(_fn, True))
for _name in ["lt", "le", "gt", "ge", "eq", "ne"]:
    setattr(Ticking, f"__{_name}__", _binary(getattr(operator, _name), False))


@pytest.mark.parametrize("position", range(4), ids=["base_unit", "initial_balance", "goal",
                                                   "max_loss"])
def test_arithmetic_that_raises_gives_that_very_exception(position):
    base = [1, 100, 10, 50]
    hits = 0
    for k in range(1, scaled(60, minimum=15)):
        mine = RuntimeError(f"op {k}")
        theirs = RuntimeError(f"op {k}")
        args_c, args_py = list(base), list(base)
        args_c[position] = Ticking(base[position], k, mine)
        args_py[position] = Ticking(base[position], k, theirs)
        random.seed(k)
        env = sim_oracle.Env(random=CappedRandom())
        try:
            sim_oracle.simulator(*args_py, env=env)
            ref = None
        except RuntimeError as e:
            ref = e
        except TooLong:
            continue
        want_state = random.getstate()
        random.seed(k)
        try:
            got = ("ok", Corvane.Corvane_Simulator(*args_c))
        except BaseException as e:  # noqa: BLE001
            got = ("raised", e)
        if ref is None:
            assert got[0] == "ok", (k, got)
        else:
            hits += 1
            assert got == ("raised", mine), (k, got)
            # Raised at the same operation as in the rendition: nothing skipped or added.
            assert args_c[position].count == args_py[position].count, k
        assert random.getstate() == want_state, k
    assert hits > 0


@pytest.mark.parametrize(
    "draw",
    [3.0, 3.5, None, "3", 37, -1, 10**30, True, 36, 0],
    ids=repr,
)
def test_replaced_randint_answers_of_any_kind(draw):
    def fake():
        m = types.ModuleType("random")
        calls = []

        def randint(a, b):
            calls.append((a, b))
            return draw if len(calls) % 3 else random.randint(a, b)

        m.randint = randint
        m.calls = calls
        return m

    ours, ref = fake(), fake()
    random.seed(5)
    want = outcome(lambda: sim_oracle.simulator(1, 100, 10, 50, env=sim_oracle.Env(random=ref)))
    random.seed(5)
    original = Corvane.random
    Corvane.random = ours
    try:
        got = outcome(lambda: Corvane.Corvane_Simulator(1, 100, 10, 50))
    finally:
        Corvane.random = original
    assert same(got, want), (got, want)
    assert ours.calls == ref.calls and all(c == (0, 36) for c in ours.calls)


def test_replaced_randint_that_raises_and_hides_exceptions():
    exc = LookupError("wheel jammed")

    class Bad:
        def __eq__(self, other):
            raise exc

        __hash__ = object.__hash__

    for answer in [exc, Bad()]:
        m = types.ModuleType("random")

        def randint(a, b, answer=answer):
            if isinstance(answer, BaseException):
                raise answer
            return answer

        m.randint = randint
        original = Corvane.random
        Corvane.random = m
        try:
            with pytest.raises(LookupError) as info:
                Corvane.Corvane_Simulator(1, 100, 10, 50)
        finally:
            Corvane.random = original
        assert info.value is exc


@pytest.mark.parametrize("mode", ["identity", "truncate", "raise later", "string"])
def test_replaced_round(mode):
    def make_round():
        calls = []

        def fake_round(x, n):
            calls.append(1)
            if mode == "identity":
                return x
            if mode == "truncate":
                return math.floor(x * 100) / 100
            if mode == "raise later":
                if len(calls) > 40:
                    raise ArithmeticError("round broke")
                return round(x, n)
            return str(round(x, n))

        fake_round.calls = calls
        return fake_round

    ours, ref = make_round(), make_round()
    random.seed(11)
    env = sim_oracle.Env(round=ref, random=CappedRandom())
    want = outcome(lambda: [sim_oracle.simulator(0.1, 100, 5, 20, env=env) for _ in range(20)])
    want_state = random.getstate()
    random.seed(11)
    Corvane.round = ours
    try:
        got = outcome(lambda: [Corvane.Corvane_Simulator(0.1, 100, 5, 20) for _ in range(20)])
    finally:
        del Corvane.round
    assert same(got, want), (got, want)
    assert len(ours.calls) == len(ref.calls)
    assert random.getstate() == want_state


class Truth:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


def test_percentage_already_checked_whose_truth_raises(capsys):
    exc = ValueError("undecidable")
    random.seed(1)
    state = random.getstate()
    with pytest.raises(ValueError) as info:
        Corvane.Corvane_Percentage(1, 100, 10, 50, "u", Truth(exc))
    assert info.value is exc
    assert capsys.readouterr().out == ""
    assert random.getstate() == state  # no session was played


class YesText(str):
    pass


@pytest.mark.parametrize(
    "answers",
    [["yes"], ["no"], [YesText("yes")], [b"yes"], ["YES"], [None], [1], ["yes", "no", "no"],
     [True]],
    ids=repr,
)
def test_percentage_counts_what_equals_yes(monkeypatch, capsys, answers):
    cycle = itertools.cycle(answers)

    def sim(*args):
        return next(cycle)

    monkeypatch.setattr(Corvane, "Corvane_Simulator", sim)
    got = Corvane.Corvane_Percentage(1, 100, 10, 50, None, True)
    cycle = itertools.cycle(answers)
    want = sim_oracle.percentage(1, 100, 10, 50, None, True,
                                 env=sim_oracle.Env(Corvane_Simulator=sim))
    assert type(got) is float and got == want


def test_percentage_stops_at_the_first_failing_session(monkeypatch, capsys):
    exc = OSError("session failed")
    calls = []

    class Angry:
        def __eq__(self, other):
            raise exc

        __hash__ = object.__hash__

    for failure in ["raise", "compare"]:
        calls.clear()

        def sim(*args, failure=failure):
            calls.append(args)
            if len(calls) == 137:
                if failure == "raise":
                    raise exc
                return Angry()
            return "yes"

        monkeypatch.setattr(Corvane, "Corvane_Simulator", sim)
        with pytest.raises(OSError) as info:
            Corvane.Corvane_Percentage(1, 100, 10, 50, "u", False)
        assert info.value is exc and len(calls) == 137
        assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"


def test_percentage_with_arguments_of_every_kind():
    # Cheap inputs only: 10000 sessions each, against the rendition's answer.
    cases = [(1, 100, 0, 50), (10, 100, 10, 100), (math.nan, 100, 10, 50),
             (1, math.inf, 10, 50), (1, 100, math.nan, 50), (1, 100, 10, -1),
             (fractions.Fraction(10), 100, 10, 50), (decimal.Decimal(10), 100, 10, 100),
             (None, 100, 10, 50), ("1", 100, 10, 50), (1, 100, 10, complex(1)),
             (0, 100, 10, 50), (10**30, 100, 10, 50), (True, 100, 0.0, 50)]
    for args in cases:
        random.seed(3)
        want = outcome(lambda: sim_oracle.percentage(*args, "u", True))
        want_state = random.getstate()
        random.seed(3)
        got = outcome(lambda: Corvane.Corvane_Percentage(*args, "u", True))
        assert same(got, want), (args, got, want)
        assert random.getstate() == want_state, args


class Candidates(list):
    """A list that can be walked once only, as a generator can."""


def host_with(units):
    m = types.ModuleType("Mardell")
    m.get_base_units = lambda casino, table, currency: units() if callable(units) else units
    return m


NAN = float("nan")


@pytest.mark.parametrize(
    "units, scores",
    [
        ([0.5, 1, 5], None),
        ([], None),
        (None, None),
        (5, None),
        ("15", None),
        ([NAN, 1], None),
        ([math.inf, -1, 0], None),
        ([None], None),
        (["1"], None),
        ([complex(1)], None),
        ((0.5, 1), None),
        ({0.5: "a", 1: "b"}, None),  # walked as keys, then indexed by position: KeyError
        (lambda: (u for u in [0.5, 1]), None),  # walked once, then not indexable
        ([0.5, 1, 2], [NAN, 3.0, NAN]),
        ([0.5, 1, 2], [1.0, NAN, 2.0]),
        ([0.5, 1, 2], [None, 1.0, 2.0]),
        ([0.5, 1, 2], ["9", "10", "1"]),
        ([0.5, 1, 2], [5, 5.0, 4]),
        ([0.5, 1, 2], [-0.0, 0.0, -1]),
    ],
    ids=lambda v: repr(v)[:30],
)
def test_optimal_base_unit_with_odd_candidates_and_scores(monkeypatch, capsys, units, scores):
    def percentage_for(values):
        if values is None:
            return None
        it = iter(values * 10)
        return lambda *args: next(it)

    def ours():
        monkeypatch.setattr(Corvane, "Mardell", host_with(units))
        if scores is not None:
            monkeypatch.setattr(Corvane, "Corvane_Percentage", percentage_for(scores))
        else:
            monkeypatch.setattr(Corvane, "Corvane_Percentage", lambda *a: 12.5)
        return Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50, "u")

    def ref():
        env = sim_oracle.Env(Mardell=host_with(units),
                             Corvane_Percentage=percentage_for(scores) or (lambda *a: 12.5))
        return sim_oracle.optimal_base_unit("c", "t", "EUR", 100, 10, 50, "u", env=env)

    got, want = outcome(ours), outcome(ref)
    if got[0] == "ok" and want[0] == "ok":
        assert type(got[1]) is tuple and len(got[1]) == 2
        assert got[1][0] is want[1][0] or got[1][0] == want[1][0]
        assert same(("ok", got[1][1]), ("ok", want[1][1])), (got, want)
    else:
        assert got == want


def test_optimal_base_unit_comparison_that_raises():
    exc = TypeError("incomparable chip")

    class Chip:
        def __le__(self, other):
            raise exc

    original = Corvane.Mardell
    Corvane.Mardell = host_with([Chip()])
    try:
        with pytest.raises(TypeError) as info:
            Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50, "u")
    finally:
        Corvane.Mardell = original
    assert info.value is exc


def test_huge_and_tiny_magnitudes_do_not_break_the_fast_path():
    # Values at the edges of the exact int range and of the float range.
    cases = [(1, 2**53 - 1, 10, 50), (1, 2**53, 10, 50), (1, -2**53, 10, 50),
             (2**40, 2**52, 2**45, 2**50), (1e-2, 1e15, 1, 1e15), (0.01, 1e300, 1, 1),
             (1, 1e16, 10, 50), (1, 100, 1e-300, 50), (1, 100, 10, 1e308),
             (5e-324, 100, 10, 50), (sys.float_info.max / 16, sys.float_info.max, 1, 1e308)]
    for k, args in enumerate(cases):
        check_simulator(args, seed=100 + k)
