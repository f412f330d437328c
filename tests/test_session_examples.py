"""Worked examples of the session's limits and of the top of the recovery
ladder, exact to the value and the line, each played through the extension
and through the reference session on identical hosts.

Unless a case says otherwise: smallest chip 0.1, base unit 1.0, initial
balance 100, goal 50, loss limit 50, a table maximum of 1000.
"""

import pytest

from tests.support.fakehost import ScriptExhausted, debug_lines, greedy, snap, spin_script, value
from tests.support.sessions import both


class Bankroll(int):
    """A bankroll of 100 whose two-decimal rounding is a chosen amount.

    The session's balance starts as that amount while the limits are still
    reckoned from 100, so the stop tests meet a balance that no sequence of
    bets can reach (a bet is never placed when it would cross the loss limit).
    """

    def __new__(cls, rounded):
        bankroll = super().__new__(cls, 100)
        bankroll.rounded = rounded
        return bankroll

    def __round__(self, ndigits=None):
        return self.rounded


@pytest.mark.parametrize("goal, max_loss, balance, outcome", [
    (30, 20, 80.0, None),          # exactly at the loss limit: goes on
    (30, 20, 79.99, "Lost"),
    (10.004, 5.006, 94.99, None),  # the limit is 100 - 5.01, not 100 - 5.006
    (10.004, 5.006, 94.98, "Lost"),
])
def test_loss_limit_boundary(goal, max_loss, balance, outcome):
    host, exc = both({"is_light": [False], "result_check": [5], "can_I_bet": []},
                     initial_balance=Bankroll(balance), goal=goal, max_loss=max_loss)
    if outcome is None:
        assert isinstance(exc, ScriptExhausted) and exc.op == "can_I_bet"
        assert "save_data" not in host.ops()
        return
    assert exc is None
    assert "can_I_bet" not in host.ops() and "bet_time_closed" not in host.ops()
    (row,), = host.calls("save_data")
    assert value(row)[4:8] == [100, round(goal, 2), balance, outcome]
    (email,) = [entry for entry in host.trace if entry[0] == "send_email"]
    assert email[1][3] == snap(outcome) and email[1][8] == snap(round(goal, 2))


def test_a_bet_may_take_the_balance_down_to_the_rounded_loss_limit():
    # 1.67 a dozen: a win (101.67), then two bets lost to unreadable results,
    # which keep the plan in base. The second of them leaves exactly
    # 94.99 = 100 - 5.01: the rounded limit allows it (100 - 5.006 would
    # not), the stop test lets that balance go on, and only the next base
    # stake, which would cross the limit, ends the session.
    script = spin_script([20, "x", "x"])
    script["can_I_bet"].append(True)
    host, exc = both(script, goal=10.004, max_loss=5.006, base_unit=1.67,
                     answers={"get_base_units": [0.01, 1, 5]})
    assert exc is None
    lines = debug_lines(host)
    assert lines[10:] == [
        "spin=3 open_dz=2 streak=1 wait0=False waitTriple=False plan_state=BASE "
        "pending_recovery=False force_recovery_after_wait=False planLevel=0 bet=BASE each=1.67",
        "BET placed: BASE fade=2 bet_on=(1,3) each=1.67",
        "RESULT r=-1 dz=-1",
        "LOSS BASE: open dozen repeated (open=2, result=-1, streak=1)",
        "spin=4 open_dz=2 streak=1 wait0=False waitTriple=False plan_state=BASE "
        "pending_recovery=False force_recovery_after_wait=False planLevel=0 bet=BASE each=1.67",
        "SIT OUT this spin.",
        "No stake can be placed any more: BASE each=1.67 could take the balance below the loss "
        "limit 94.99 -> session ends.",
    ]
    assert host.calls("click_at_base_unit")[-1][4] == snap(98.33)
    (row,), = host.calls("save_data")
    assert value(row)[5:8] == [10.0, 94.99, "Table Limit"]


def test_a_recovery_lost_without_zero_at_the_top_level_stays_there():
    # The base bet loses on zero and every forced recovery loses on zero as
    # well (a dozen between each to clear the wait), up to level 11; then two
    # recoveries lose on a repeat of the open dozen, with a different dozen
    # between them to release the wait.
    results = [0, 5] * 12 + [7, 20, 21, 22]
    host, exc = both(spin_script(results), initial_balance=10_000_000, max_loss=9_000_000,
                     goal=100_000_000,
                     answers={"max_bets": [0, 0, 0, 0, 0, 10 ** 9, 0],
                              "find_best_combination": greedy((100000, 1000, 1))})
    assert isinstance(exc, ScriptExhausted)
    lines = debug_lines(host)
    k = lines.index("RESULT r=7 dz=1")
    top = ("RECOVERY failed -> wait until different dozen appears. Plan upgraded to level 12 "
           "(multiplier 708587u each).")
    assert lines[k - 2:k] == ["BET placed: RECOVERY(12) fade=1 bet_on=(2,3) each=708587.0",
                              "Forced recovery after wait has now been consumed."]
    assert lines[k + 1:] == [
        "LOSS RECOVERY(12): open dozen repeated (open=1, result=1, streak=14)",
        top,
        "spin=26 open_dz=1 streak=14 wait0=False waitTriple=True plan_state=RECOVERY "
        "pending_recovery=True force_recovery_after_wait=False planLevel=11 bet= each=0.0",
        "SIT OUT this spin.",
        "RESULT r=20 dz=2",
        "Triple-break released: a different dozen appeared.",
        "spin=27 open_dz=2 streak=1 wait0=False waitTriple=False plan_state=RECOVERY "
        "pending_recovery=True force_recovery_after_wait=False planLevel=11 bet=BASE each=1.0",
        "BET placed: BASE fade=2 bet_on=(1,3) each=1.0",
        "RESULT r=21 dz=2",
        "LOSS BASE: open dozen repeated (open=2, result=2, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(12).",
        "spin=28 open_dz=2 streak=2 wait0=False waitTriple=False plan_state=RECOVERY "
        "pending_recovery=True force_recovery_after_wait=False planLevel=11 bet=RECOVERY(12) "
        "each=708587.0",
        "BET placed: RECOVERY(12) fade=2 bet_on=(1,3) each=708587.0",
        "RESULT r=22 dz=2",
        "LOSS RECOVERY(12): open dozen repeated (open=2, result=2, streak=3)",
        top,
    ]
