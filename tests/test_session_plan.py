"""The plan as the console and the host see it: every transition with its message.

Unless a case says otherwise: smallest chip 0.1, base unit 1.0 (so the base
stake is 1.0 and the recovery stakes of levels 0 and 1 are 3.0 and 11.0),
initial balance 100, goal 50, loss limit 50, a table maximum of 1000.
"""

import pytest

from tests.support.fakehost import ScriptExhausted, debug_lines, greedy, value
from tests.support.sessions import play


def state(spin, open_dz, streak, wait0=False, triple=False, plan="BASE", pending=False,
          forced=False, level=0, bet="BASE", each="1.0"):
    return (f"spin={spin} open_dz={open_dz} streak={streak} wait0={wait0} waitTriple={triple} "
            f"plan_state={plan} pending_recovery={pending} force_recovery_after_wait={forced} "
            f"planLevel={level} bet={bet} each={each}")


def graph_stakes(host):
    """The stake value of every update_graph call (the first is the set-up call)."""
    return [value(args[3]) for args in host.calls("update_graph")]


def test_base_win_reaches_a_new_high():
    host, exc = play([20, 20], liveStats=True)
    assert isinstance(exc, ScriptExhausted)
    assert debug_lines(host)[:6] == [
        "Initial previous result detected: r=5, dz=1 -> first betting round can use it.",
        state(1, 1, 1),
        "BET placed: BASE fade=1 bet_on=(2,3) each=1.0",
        "RESULT r=20 dz=2",
        "New session high reached -> recovery plan reset to level 1.",
        "WIN BASE: faded=1 hit=2 return=3.0 bal=101.0",
    ]
    # set-up point, spin 1 (nothing staked before), spin 2 (the 2.0 of spin 1)
    stakes = graph_stakes(host)
    assert stakes[:3] == [0, 0.0, 2.0]
    assert [type(s) for s in stakes[:3]] == [int, float, float]
    # points are taken before the window's bet: 100 (an int, as passed) then 101.0
    xs, ys = host.calls("update_graph")[2][1:3]
    assert ys == ("list", (("int", "100"), ("float", "101.0")))
    assert value(xs) == [0, 1]


def test_base_loss_on_second_repeat_arms_recovery_for_the_next_spot():
    host, exc = play([7, 20, 20], liveStats=True)
    lines = debug_lines(host)
    assert lines[3:8] == [
        "RESULT r=7 dz=1",
        "LOSS BASE: open dozen repeated (open=1, result=1, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(1).",
        state(2, 1, 2, plan="RECOVERY", pending=True, bet="RECOVERY(1)", each="3.0"),
        "BET placed: RECOVERY(1) fade=1 bet_on=(2,3) each=3.0",
    ]
    assert graph_stakes(host)[3] == 6.0  # the spin after the recovery bet shows its total


def test_triple_break_waits_for_a_different_dozen():
    # Spin 1 has no betting window, so the streak reaches 2 with nothing armed.
    results = [7, 3, 8, 15, 16, 17]
    windows = [False, True, True, True, True, True]
    host, exc = play(results, windows=windows)
    assert debug_lines(host)[1:] == [
        "RESULT r=7 dz=1",
        state(2, 1, 2),
        "BET placed: BASE fade=1 bet_on=(2,3) each=1.0",
        "RESULT r=3 dz=1",
        "LOSS BASE: open dozen repeated (open=1, result=1, streak=3)",
        "BASE lost but streak is 3+ -> wait for different dozen, recovery remains armed.",
        state(3, 1, 3, triple=True, plan="RECOVERY", pending=True, bet="", each="0.0"),
        "SIT OUT this spin.",
        "RESULT r=8 dz=1",
        "Still blocked after triple: same dozen continued.",
        state(4, 1, 4, triple=True, plan="RECOVERY", pending=True, bet="", each="0.0"),
        "SIT OUT this spin.",
        "RESULT r=15 dz=2",
        "Triple-break released: a different dozen appeared.",
        # streak 1: the armed recovery waits, this spot is a base bet
        state(5, 2, 1, plan="RECOVERY", pending=True),
        "BET placed: BASE fade=2 bet_on=(1,3) each=1.0",
        "RESULT r=16 dz=2",
        "LOSS BASE: open dozen repeated (open=2, result=2, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(1).",
        state(6, 2, 2, plan="RECOVERY", pending=True, bet="RECOVERY(1)", each="3.0"),
        "BET placed: RECOVERY(1) fade=2 bet_on=(1,3) each=3.0",
        "RESULT r=17 dz=2",
        "LOSS RECOVERY(1): open dozen repeated (open=2, result=2, streak=3)",
        "RECOVERY failed -> wait until different dozen appears. Plan upgraded to level 2 "
        "(multiplier 11u each).",
    ]


def test_zero_on_a_base_bet_forces_the_recovery_after_the_wait():
    host, exc = play([0, 14, 20])
    assert debug_lines(host)[2:] == [
        "BET placed: BASE fade=1 bet_on=(2,3) each=1.0",
        "RESULT r=0 dz=0",
        "ZERO hit -> treat like losing result, then wait until a new dozen appears.",
        "LOSS BASE on ZERO -> treated like open-dozen loss, then wait.",
        "BASE lost on ZERO -> recovery armed at level 1, and it will be forced immediately "
        "after the wait.",
        state(2, 1, 1, wait0=True, plan="RECOVERY", pending=True, forced=True, bet="",
              each="0.0"),
        "SIT OUT this spin.",
        "RESULT r=14 dz=2",
        "A dozen appeared after ZERO -> waiting cleared. force_recovery_after_wait=True",
        state(3, 2, 1, plan="RECOVERY", pending=True, forced=True, bet="RECOVERY(1)",
              each="3.0"),
        "BET placed: RECOVERY(1) fade=2 bet_on=(1,3) each=3.0",
        "Forced recovery after wait has now been consumed.",
        "RESULT r=20 dz=2",
        "LOSS RECOVERY(1): open dozen repeated (open=2, result=2, streak=2)",
        "RECOVERY failed -> wait until different dozen appears. Plan upgraded to level 2 "
        "(multiplier 11u each).",
    ]


def test_zero_without_a_bet_only_waits_and_the_streak_carries_over():
    host, exc = play([0, 7, 20], windows=[False, True, True])
    assert debug_lines(host)[1:6] == [
        "RESULT r=0 dz=0",
        "ZERO hit -> treat like losing result, then wait until a new dozen appears.",
        state(2, 1, 1, wait0=True, bet="", each="0.0"),
        "SIT OUT this spin.",
        "RESULT r=7 dz=1",
    ]
    assert debug_lines(host)[6:8] == [
        "A dozen appeared after ZERO -> waiting cleared. force_recovery_after_wait=False",
        state(3, 1, 2),
    ]


def test_recovery_level_climbs_to_twelve_and_stays_there():
    # A base loss on zero forces recovery; every forced recovery then loses on
    # zero again, with a dozen in between to clear the wait.
    results = [0, 5] * 14
    host, exc = play(results, initial_balance=10_000_000, max_loss=9_000_000,
                     goal=100_000_000, answers={"max_bets": [0, 0, 0, 0, 0, 10 ** 9, 0],
                                               "find_best_combination": greedy((100000, 1000, 1))})
    upgrades = [line for line in debug_lines(host) if line.startswith("RECOVERY failed on ZERO")]
    multipliers = [3, 11, 35, 107, 323, 971, 2915, 8747, 26243, 78731, 236195, 708587]
    expected = [
        f"RECOVERY failed on ZERO -> plan upgraded to level {min(k + 2, 12)} (multiplier "
        f"{multipliers[min(k + 1, 11)]}u each), then wait, then force that recovery after the wait."
        for k in range(13)
    ]
    assert upgrades == expected
    assert upgrades[-1] == upgrades[-2]  # level 12 is the top of the ladder
    bets = [line for line in debug_lines(host) if line.startswith("BET placed: RECOVERY")]
    assert bets[-1] == "BET placed: RECOVERY(12) fade=1 bet_on=(2,3) each=708587.0"
    assert bets[-2] == bets[-1]


def test_won_recovery_below_the_high_keeps_the_level():
    # Five unreadable results lose five base bets without arming anything,
    # so the later recovery win stays below the session high.
    results = ["x"] * 5 + [7, 9, 14, 15, 30, 31]
    windows = [True] * 7 + [False, True, True, True]
    host, exc = play(results, windows=windows)
    lines = debug_lines(host)
    assert "WIN RECOVERY(2): faded=2 hit=3 return=33.0 bal=91.0" in lines
    after_win = lines[lines.index("WIN RECOVERY(2): faded=2 hit=3 return=33.0 bal=91.0") + 1:]
    assert after_win == [
        state(11, 3, 1, level=1),
        "BET placed: BASE fade=3 bet_on=(1,2) each=1.0",
        "RESULT r=31 dz=3",
        "LOSS BASE: open dozen repeated (open=3, result=3, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(2).",
    ]
    assert "New session high reached -> recovery plan reset to level 1." not in lines[3:]


def test_base_win_while_armed_disarms_the_recovery():
    host, exc = play([7, 14, 30, 31], windows=[True, False, True, True])
    lines = debug_lines(host)
    assert lines[lines.index("RESULT r=30 dz=3") + 1:] == [
        "WIN BASE: faded=2 hit=3 return=3.0 bal=99.0",
        state(4, 3, 1),
        "BET placed: BASE fade=3 bet_on=(1,2) each=1.0",
        "RESULT r=31 dz=3",
        "LOSS BASE: open dozen repeated (open=3, result=3, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(1).",
    ]


def test_recovery_above_the_dozen_maximum_is_sat_out_and_play_goes_on():
    results = [7, 9, 14, 15, 16, 17]
    windows = [True, True, False, True, True, True]
    host, exc = play(results, liveStats=True,
                     answers={"max_bets": [100, 100, 100, 100, 100, 5, 100]})
    lines = debug_lines(host)
    refused = state(5, 2, 2, plan="RECOVERY", pending=True, level=1, bet="RECOVERY(2)",
                    each="11.0")
    k = lines.index(refused)
    assert lines[k + 1:k + 3] == ["SIT OUT this spin.", "RESULT r=16 dz=2"]
    # not the base stake and not forced: the session goes on with base bets
    assert lines[k + 3:k + 5] == [
        state(6, 2, 3, plan="RECOVERY", pending=True, level=1),
        "BET placed: BASE fade=2 bet_on=(1,3) each=1.0",
    ]
    assert graph_stakes(host)[6] == 0.0  # the window after the sit-out
    assert isinstance(exc, ScriptExhausted)


def test_loss_limit_test_keeps_the_recovery_out_but_lets_a_base_bet_in():
    host, exc = play([7, 14, 20], windows=[True, True, True], initial_balance=55,
                     max_loss=5)
    lines = debug_lines(host)
    assert lines[5:10] == [
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(1).",
        state(2, 1, 2, plan="RECOVERY", pending=True, bet="RECOVERY(1)", each="3.0"),
        "SIT OUT this spin.",  # 53.0 - 6.0 would be below 50
        "RESULT r=14 dz=2",
        state(3, 2, 1, plan="RECOVERY", pending=True),
    ]
    assert lines[10] == "BET placed: BASE fade=2 bet_on=(1,3) each=1.0"


def test_no_open_dozen_sits_out_with_an_empty_tag():
    host, exc = play([20], start="garbage")
    assert debug_lines(host)[:3] == [
        "Could not initialize from previous result.",
        state(1, None, 0, bet="", each="0.0"),
        "SIT OUT this spin.",
    ]


def test_unreadable_result_loses_a_base_bet_and_keeps_the_open_dozen():
    host, exc = play([None, 8])
    assert debug_lines(host)[2:] == [
        "BET placed: BASE fade=1 bet_on=(2,3) each=1.0",
        "RESULT r=-1 dz=-1",
        "LOSS BASE: open dozen repeated (open=1, result=-1, streak=1)",
        state(2, 1, 1),
        "BET placed: BASE fade=1 bet_on=(2,3) each=1.0",
        "RESULT r=8 dz=1",
        "LOSS BASE: open dozen repeated (open=1, result=1, streak=2)",
        "BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(1).",
    ]


# ---- one result settles a bet ----

def test_a_second_result_without_a_window_does_not_pay_again():
    host, exc = play([20, 30, 30], windows=[True, False, False], liveStats=True)
    lines = debug_lines(host)
    assert lines[3:] == [
        "RESULT r=20 dz=2",
        "New session high reached -> recovery plan reset to level 1.",
        "WIN BASE: faded=1 hit=2 return=3.0 bal=101.0",
        "RESULT r=30 dz=3",
        "RESULT r=30 dz=3",
    ]


def test_a_second_result_without_a_window_does_not_climb_the_ladder_again():
    # the recovery bet of spin 2 loses on 8; 9 follows with no betting window
    host, exc = play([7, 8, 9, 20], windows=[True, True, False, True])
    lines = debug_lines(host)
    upgrades = [line for line in lines if "Plan upgraded" in line]
    assert upgrades == ["RECOVERY failed -> wait until different dozen appears. Plan upgraded "
                        "to level 2 (multiplier 11u each)."]
    k = lines.index("RESULT r=9 dz=1")
    assert lines[k + 1:] == [
        "Still blocked after triple: same dozen continued.",
        state(4, 1, 4, triple=True, plan="RECOVERY", pending=True, level=1, bet="",
              each="0.0"),
        "SIT OUT this spin.",
        "RESULT r=20 dz=2",
        "Triple-break released: a different dozen appeared.",
    ]


# ---- a session whose stake can never be placed ends ----

def saved_row(host):
    (row,), = host.calls("save_data")
    return value(row)


@pytest.mark.parametrize("limits, outcome", [
    ([100, 100, 100, 100, 100, 0.5, 100], "Tied"),
    ([100, 100, 100, 100, 100, 0, 100], "Tied"),
])
def test_base_stake_refused_ends_the_session(limits, outcome):
    host, exc = play([20, 20], answers={"max_bets": limits})
    assert exc is None
    assert debug_lines(host)[1:] == [
        state(1, 1, 1),
        "SIT OUT this spin.",
        "No stake can be placed any more: BASE each=1.0 is above the table's dozen maximum "
        "-> session ends.",
    ]
    assert saved_row(host)[7] == outcome
    ops = host.ops()
    assert ops.count("bet_time_closed") == 0  # the loop stopped right after the betting step
    assert ops[-3:] == ["save_balance", "save_data", "send_email"]


def test_forced_recovery_refused_ends_the_session_as_table_limit():
    host, exc = play([0, 14, 20, 20], liveStats=True,
                     answers={"max_bets": [100, 100, 100, 100, 100, 2, 100]})
    assert exc is None
    lines = debug_lines(host)
    assert lines[-3:] == [
        state(3, 2, 1, plan="RECOVERY", pending=True, forced=True, bet="RECOVERY(1)",
              each="3.0"),
        "SIT OUT this spin.",
        "No stake can be placed any more: RECOVERY(1) each=3.0 is above the table's dozen "
        "maximum -> session ends.",
    ]
    assert saved_row(host)[6:8] == [98.0, "Table Limit"]
    assert host.ops()[-1] == "run"


def test_base_stake_below_the_loss_limit_ends_the_session():
    # 100 - 2 * 1.0 would go below 100 - 1.5
    host, exc = play([20], max_loss=1.5)
    assert exc is None
    assert debug_lines(host)[-1] == ("No stake can be placed any more: BASE each=1.0 could take "
                                     "the balance below the loss limit 98.5 -> session ends.")
    assert saved_row(host)[7] == "Tied"
