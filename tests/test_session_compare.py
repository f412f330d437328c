"""Comparisons as Python writes them, and the line that ends a session whose
stake can never be placed.

Every comparison the session and the estimators write as an operator must
ask the objects themselves, as `a < b` or `a == b` does in Python, even when
an object meets itself. Numbers of odd types show where that matters; each
case runs through the extension and through the Python rendition on
identical hosts, and both must leave the same trace.
"""

import ast
import builtins
import random

import pytest

import Corvane
from tests.oracles import simulator as sim_oracle
from tests.support.fakehost import debug_lines, session_args, spin_script
from tests.support import sessions


# ---- odd numbers ----

class Money(float):
    """An amount that rounds to itself and is equal to nothing, not even itself."""

    def __round__(self, ndigits=None):
        return self

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = float.__hash__


class SelfSame(float):
    """An amount that rounds to itself and leaves == to the default: identity."""

    def __round__(self, ndigits=None):
        return self

    def __eq__(self, other):
        return NotImplemented

    def __ne__(self, other):
        return NotImplemented

    __hash__ = float.__hash__


class Shifted(int):
    """A pocket whose comparisons see the pocket twelve further on."""

    def __eq__(self, other):
        return builtins.int(self) + 12 == other

    def __le__(self, other):
        return builtins.int(self) + 12 <= other

    def __ge__(self, other):
        return builtins.int(self) + 12 >= other

    __hash__ = int.__hash__


class NeverZero(int):
    """A pocket that is equal to nothing; its order is an int's."""

    def __eq__(self, other):
        return False

    __hash__ = int.__hash__


def making(kind):
    """An `int` for the namespace whose results are of `kind`."""
    def convert(x):
        return kind(builtins.int(x))
    return convert


def both(script, answers=None, names=None, **kw):
    """The extension's session; the rendition must have seen exactly the same,
    down to the calls of round, float and int (those not replaced by `names`)."""
    names = names or {}
    recorded = tuple(n for n in ("round", "float", "int") if n not in names)
    return sessions.both(script, answers, names=names, record_builtins=recorded, **kw)


def outcome(host):
    (row,), = host.calls("save_data")
    return ast.literal_eval(row[1][7][1])


# One window on a table whose first result (5) opens dozen 1; the session
# ends in that window when its stake is refused.
ONE_WINDOW = {"is_light": [False], "result_check": [5], "can_I_bet": [True]}
DOZEN_MAX_HALF = {"max_bets": [100, 100, 100, 100, 100, 0.5, 100]}


@pytest.mark.parametrize("kw, answers, outcome_text", [
    # The balance is the very bankroll object: Python asks its == and hears no.
    pytest.param(dict(initial_balance=Money(100)), DOZEN_MAX_HALF, "Table Limit",
                 id="never equal, table maximum"),
    pytest.param(dict(initial_balance=Money(100), max_loss=1.5), {}, "Table Limit",
                 id="never equal, loss limit"),
    # == left to the default falls back to identity: the same object is equal.
    pytest.param(dict(initial_balance=SelfSame(100)), DOZEN_MAX_HALF, "Tied",
                 id="identity equal, table maximum"),
    pytest.param(dict(initial_balance=100.0), DOZEN_MAX_HALF, "Tied",
                 id="plain float, table maximum"),
])
def test_end_of_a_stuck_session_compares_as_python(kw, answers, outcome_text):
    host, exc = both(ONE_WINDOW, answers, **kw)
    assert exc is None
    assert outcome(host) == outcome_text


@pytest.mark.parametrize("kind, dozens", [
    # 5, 20, 0, 30 seen as 17, 32, 12, 42
    (Shifted, ["2", "3", "1", "-1"]),
    # equal to nothing, 0 included: the zero is an unreadable result
    (NeverZero, ["1", "2", "-1", "3"]),
])
def test_pockets_with_comparisons_of_their_own(kind, dozens):
    host, exc = both(spin_script([5, 20, 0, 30]), names={"int": making(kind)})
    results = [line.rsplit("dz=", 1)[1] for line in debug_lines(host)
               if line.startswith("RESULT ")]
    assert results == dozens


@pytest.mark.parametrize("kw", [
    dict(initial_balance=Money(100), goal=3),
    dict(initial_balance=SelfSame(100), goal=3),
    dict(initial_balance=Money(100.004), base_unit=0.5, goal=1.5),
], ids=["never equal", "identity equal", "never equal, unrounded"])
def test_sessions_of_odd_amounts_as_python(kw):
    both(spin_script([20, 7, 0, 14, 30, 2, 25]), **kw)


# The estimators on odd amounts: the same answers and the same draws.

class ShiftedWheel:
    """A `random` whose pockets compare twelve further on."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def randint(self, a, b):
        return Shifted(self.rng.randint(a, b))


@pytest.mark.parametrize("args, wheel", [
    ((1, Money(100), 10, 50), False),
    ((0.5, SelfSame(100), 5, 20), False),
    ((1, 100, 10, 50), True),
], ids=["never equal", "identity equal", "shifted pockets"])
@pytest.mark.parametrize("seed", range(3))
def test_simulator_on_odd_numbers_as_python(monkeypatch, args, wheel, seed):
    random.seed(seed)
    env = sim_oracle.Env(random=ShiftedWheel(seed)) if wheel else sim_oracle.Env()
    want = sim_oracle.simulator(*args, env=env)
    want_state = random.getstate()
    random.seed(seed)
    if wheel:
        monkeypatch.setattr(Corvane, "random", ShiftedWheel(seed))
    got = Corvane.Corvane_Simulator(*args)
    assert got == want
    assert random.getstate() == want_state


# ---- the line that ends a session whose stake can never be placed ----

END = "No stake can be placed any more: {} -> session ends."


def forced_recovery_window():
    # Base bet lost on zero, the wait sat out, then the forced recovery.
    script = spin_script([0, 14])
    script["can_I_bet"].append(True)
    return script


@pytest.mark.parametrize("script, kw, answers, reason", [
    pytest.param(ONE_WINDOW, dict(base_unit=0.001), {"get_base_units": [0]},
                 "BASE each=0.0 is not above 0", id="stake 0"),
    pytest.param(ONE_WINDOW, dict(base_unit=-1), {"get_base_units": [-0.5]},
                 "BASE each=-0.5 is not above 0", id="stake below 0"),
    pytest.param(ONE_WINDOW, {}, DOZEN_MAX_HALF,
                 "BASE each=1.0 is above the table's dozen maximum", id="dozen maximum"),
    pytest.param(forced_recovery_window(), {}, {"max_bets": [0, 0, 0, 0, 0, 2, 0]},
                 "RECOVERY(1) each=3.0 is above the table's dozen maximum",
                 id="forced recovery, dozen maximum"),
    pytest.param(ONE_WINDOW, dict(max_loss=1.5), {},
                 "BASE each=1.0 could take the balance below the loss limit 98.5",
                 id="loss limit"),
    pytest.param(ONE_WINDOW, dict(base_unit=1, max_loss=1), {"get_base_units": [1, 5]},
                 "BASE each=1 could take the balance below the loss limit 99",
                 id="loss limit, ints stay ints"),
    pytest.param(ONE_WINDOW, dict(initial_balance=100.004, max_loss=1.5), {},
                 "BASE each=1.0 could take the balance below the loss limit 98.5",
                 id="loss limit, unrounded bankroll"),
    pytest.param(ONE_WINDOW, dict(max_loss=1.006), {},
                 "BASE each=1.0 could take the balance below the loss limit 98.99",
                 id="loss limit, rounded loss"),
    pytest.param(ONE_WINDOW, dict(initial_balance=Money(100), max_loss=1.5), {},
                 "BASE each=1.0 could take the balance below the loss limit 98.5",
                 id="loss limit, odd bankroll"),
    pytest.param(forced_recovery_window(), dict(max_loss=5), {},
                 "RECOVERY(1) each=3.0 could take the balance below the loss limit 95",
                 id="forced recovery, loss limit"),
])
def test_end_line_names_the_stake_and_the_test(script, kw, answers, reason):
    host, exc = both(script, answers, **kw)
    assert exc is None
    lines = debug_lines(host)
    assert lines[-2:] == ["SIT OUT this spin.", END.format(reason)]
    # The stake as the debug line of the same window shows it.
    assert reason.startswith(lines[-3].rsplit(" bet=", 1)[1] + " ")
    if "loss limit" in reason:
        # The limit is rounded through the namespace's round as the line is written.
        last_print = max(k for k, entry in enumerate(host.trace) if entry[0] == "print")
        op, args = host.trace[last_print - 1]
        args_in_order = session_args(**kw)
        limit = args_in_order[4] - builtins.round(args_in_order[6], 2)
        assert op == "round" and args[0][1] == repr(limit)
