"""The estimators against their Python rendition (sim_oracle): answers,
exceptions and the shared generator's state after every call.

Then (marked `reliability`) the estimators under arguments of every kind and
a misbehaving namespace: numbers of every numeric kind, NaN and infinities,
huge and tiny values, objects whose arithmetic, comparison or truth test
raises (at once or only after a while), and replaced `random`, `round`,
`Corvane_Simulator`, `Corvane_Percentage` and `Mardell`: the answer, or the
interpreter's own exception (the very object where an argument raised it),
always as the rendition gives it, and the shared generator left in the same
state. Never a crash.
"""
import _random
import decimal
import fractions
import itertools
import math
import operator
import random
import sys
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Corvane
from tests.oracles import simulator as oracle
from tests.support.faulty_host import scaled
from tests.support.outcomes import on_same_seed, outcome, outcome_and_state, same
from tests.support.refs import refcounts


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
        c, py = on_same_seed(seed, Corvane.Corvane_Simulator, oracle.simulator, *args)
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
    c, py = on_same_seed(seed, Corvane.Corvane_Percentage, oracle.percentage, *args, "user",
                         True)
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
    c, py = on_same_seed(2026, Corvane.Corvane_Percentage, oracle.percentage, 0.1, 100, 20, 50,
                         "", True)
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


def test_spec_examples_step_by_step(monkeypatch):
    """Scripted pockets through a replaced random: the worked examples."""
    class Script:
        def __init__(self, pockets):
            self.pockets = list(pockets)

        def randint(self, a, b):
            assert (a, b) == (0, 36)
            return self.pockets.pop(0)

    def run(pockets, *args):
        script = Script(pockets)
        monkeypatch.setattr(Corvane, "random", script)
        return Corvane.Corvane_Simulator(*args), script.pockets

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
    c = outcome_and_state(Corvane.Corvane_Simulator, 0.1, 100, 5, 50)
    drawn = len(calls)
    random.seed(8)
    py = outcome_and_state(oracle.simulator, 0.1, 100, 5, 50)
    assert c == py
    assert drawn > 0 and len(calls) == 2 * drawn
    c, py = on_same_seed(8, Corvane.Corvane_Percentage, oracle.percentage, 1, 100, 10, 50, "u",
                         True)
    assert c == py


def test_replaced_getrandbits_of_the_c_generator(monkeypatch):
    words = []
    original = _random.Random.getrandbits

    def getrandbits(self, k):
        words.append(k)
        return original(self, k) ^ 1   # a different but valid stream

    monkeypatch.setattr(_random.Random, "getrandbits", getrandbits)
    c, py = on_same_seed(21, Corvane.Corvane_Simulator, oracle.simulator, 1, 100, 20, 50)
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
    c, py = on_same_seed(2, Corvane.Corvane_Simulator, oracle.simulator, 0.1, 100, 5, 50)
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
    c, py = on_same_seed(77, Corvane.Corvane_Percentage,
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
    c, py = on_same_seed(13, Corvane.Corvane_Optimal_Base_Unit,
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
    before = refcounts(args)
    for seed in range(30):
        random.seed(seed)
        Corvane.Corvane_Simulator(unit, balance, 20, 50)
        Corvane.Corvane_Simulator(frac, 100, 5, 50)
        Corvane.Corvane_Simulator(unit, big, 1, 50)
        with pytest.raises(TypeError):
            Corvane.Corvane_Simulator(unit, None, 1, 50)
    Corvane.Corvane_Percentage(unit, balance, 5, 20, user, True)
    Corvane.Corvane_Percentage(frac, 100, 0, 20, user, False)
    assert refcounts(args) == before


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
    c, py = on_same_seed(seed, Corvane.Corvane_Simulator, oracle.simulator,
                         base_unit, initial_balance, goal, max_loss)
    assert c == py


# ---------------------------------------------------------------------------
# Arguments of every kind and a misbehaving namespace (reliability)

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


def reference_simulator(args, seed):
    random.seed(seed)
    env = oracle.Env(random=CappedRandom())
    try:
        result = outcome(lambda: oracle.simulator(*args, env=env))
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


@pytest.mark.reliability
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


@pytest.mark.reliability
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


@pytest.mark.reliability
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
        env = oracle.Env(random=CappedRandom())
        try:
            oracle.simulator(*args_py, env=env)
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


@pytest.mark.reliability
@pytest.mark.parametrize(
    "draw",
    [3.0, 3.5, None, "3", 37, -1, 10**30, True, 36, 0],
    ids=repr,
)
def test_replaced_randint_answers_of_any_kind(monkeypatch, draw):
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
    want = outcome(lambda: oracle.simulator(1, 100, 10, 50, env=oracle.Env(random=ref)))
    random.seed(5)
    monkeypatch.setattr(Corvane, "random", ours)
    got = outcome(lambda: Corvane.Corvane_Simulator(1, 100, 10, 50))
    assert same(got, want), (got, want)
    assert ours.calls == ref.calls and all(c == (0, 36) for c in ours.calls)


@pytest.mark.reliability
def test_replaced_randint_that_raises_and_hides_exceptions(monkeypatch):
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
        monkeypatch.setattr(Corvane, "random", m)
        with pytest.raises(LookupError) as info:
            Corvane.Corvane_Simulator(1, 100, 10, 50)
        assert info.value is exc


@pytest.mark.reliability
@pytest.mark.parametrize("mode", ["identity", "truncate", "raise later", "string"])
def test_replaced_round(monkeypatch, mode):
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
    env = oracle.Env(round=ref, random=CappedRandom())
    want = outcome(lambda: [oracle.simulator(0.1, 100, 5, 20, env=env) for _ in range(20)])
    want_state = random.getstate()
    random.seed(11)
    monkeypatch.setattr(Corvane, "round", ours, raising=False)
    got = outcome(lambda: [Corvane.Corvane_Simulator(0.1, 100, 5, 20) for _ in range(20)])
    assert same(got, want), (got, want)
    assert len(ours.calls) == len(ref.calls)
    assert random.getstate() == want_state


class Truth:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


@pytest.mark.reliability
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


@pytest.mark.reliability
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
    want = oracle.percentage(1, 100, 10, 50, None, True,
                                 env=oracle.Env(Corvane_Simulator=sim))
    assert type(got) is float and got == want


@pytest.mark.reliability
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


@pytest.mark.reliability
def test_percentage_with_arguments_of_every_kind():
    # Cheap inputs only: 10000 sessions each, against the rendition's answer.
    cases = [(1, 100, 0, 50), (10, 100, 10, 100), (math.nan, 100, 10, 50),
             (1, math.inf, 10, 50), (1, 100, math.nan, 50), (1, 100, 10, -1),
             (fractions.Fraction(10), 100, 10, 50), (decimal.Decimal(10), 100, 10, 100),
             (None, 100, 10, 50), ("1", 100, 10, 50), (1, 100, 10, complex(1)),
             (0, 100, 10, 50), (10**30, 100, 10, 50), (True, 100, 0.0, 50)]
    for args in cases:
        random.seed(3)
        want = outcome(lambda: oracle.percentage(*args, "u", True))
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


@pytest.mark.reliability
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
        env = oracle.Env(Mardell=host_with(units),
                             Corvane_Percentage=percentage_for(scores) or (lambda *a: 12.5))
        return oracle.optimal_base_unit("c", "t", "EUR", 100, 10, 50, "u", env=env)

    got, want = outcome(ours), outcome(ref)
    if got[0] == "ok" and want[0] == "ok":
        assert type(got[1]) is tuple and len(got[1]) == 2
        assert got[1][0] is want[1][0] or got[1][0] == want[1][0]
        assert same(("ok", got[1][1]), ("ok", want[1][1])), (got, want)
    else:
        assert got == want


@pytest.mark.reliability
def test_optimal_base_unit_comparison_that_raises(monkeypatch):
    exc = TypeError("incomparable chip")

    class Chip:
        def __le__(self, other):
            raise exc

    monkeypatch.setattr(Corvane, "Mardell", host_with([Chip()]))
    with pytest.raises(TypeError) as info:
        Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50, "u")
    assert info.value is exc


@pytest.mark.reliability
def test_huge_and_tiny_magnitudes_do_not_break_the_fast_path():
    # Values at the edges of the exact int range and of the float range.
    cases = [(1, 2**53 - 1, 10, 50), (1, 2**53, 10, 50), (1, -2**53, 10, 50),
             (2**40, 2**52, 2**45, 2**50), (1e-2, 1e15, 1, 1e15), (0.01, 1e300, 1, 1),
             (1, 1e16, 10, 50), (1, 100, 1e-300, 50), (1, 100, 10, 1e308),
             (5e-324, 100, 10, 50), (sys.float_info.max / 16, sys.float_info.max, 1, 1e308)]
    for k, args in enumerate(cases):
        check_simulator(args, seed=100 + k)
