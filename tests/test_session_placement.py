"""Chip placement as the host sees it: decompositions, chip selections,
dozen clicks and pauses, in order."""

import pytest

import Corvane
from tests.support.fakehost import FakeHost, debug_lines, run_session, session_args, snap, spin_script


def place(decomposition, base_unit=2.5, chips=(0.5, 1), **kw):
    host = FakeHost(spin_script([20]), {"find_best_combination": decomposition,
                                        "get_base_units": list(chips)})
    run_session(Corvane, host, session_args(base_unit=base_unit, casino="c", table="t",
                                            currency="EUR", version="v9", **kw))
    # the calls between the bet's debug line and its "BET placed" line
    trace = host.trace
    prints = [k for k, entry in enumerate(trace) if entry[0] == "print"]
    return trace[prints[1] + 1:prints[2]], host


def select(chip, balance=100):
    return ("click_at_base_unit", tuple(snap(v) for v in ("c", "t", "EUR", chip, balance, 100,
                                                            "v9")))


def click(dozen):
    return ("click_on_twelve", (snap("c"), snap("t"), snap(dozen)))


PAUSE = ("sleep", (snap(0.05),))


def ask(amount):
    return ("find_best_combination", tuple(snap(v) for v in ("c", "t", "EUR", amount, "v9")))


def test_each_dozen_is_asked_selected_and_clicked_in_map_order():
    calls, host = place({1: 2, 0.5: 1})
    per_dozen = lambda d: [ask(2.5), select(1), click(d), PAUSE, click(d), PAUSE,  # noqa: E731
                           select(0.5), click(d), PAUSE]
    assert calls == per_dozen(2) + per_dozen(3)
    assert debug_lines(host)[2] == "BET placed: BASE fade=1 bet_on=(2,3) each=2.5"


def test_a_zero_count_selects_its_chip_and_clicks_nothing():
    calls, host = place({1: 0, 0.5: 5})
    first = calls[:calls.index(ask(2.5), 1)]
    assert first == [ask(2.5), select(1), select(0.5)] + [click(2), PAUSE] * 5


def test_an_empty_decomposition_places_nothing_and_the_bet_still_counts():
    calls, host = place({})
    assert calls == [ask(2.5), ask(2.5)]
    assert debug_lines(host)[2:4] == ["BET placed: BASE fade=1 bet_on=(2,3) each=2.5",
                                      "RESULT r=20 dz=2"]


class Index:
    """A count that is not an int but converts like one (range() accepts it)."""

    def __index__(self):
        return 2


@pytest.mark.parametrize("decomposition, selections, clicks", [
    ({1: 2, 0.5: 1}, 2, 3),
    ({0.5: 5}, 1, 5),
    ({1: True}, 1, 1),
    ({1: -3}, 1, 0),
    ({1: Index()}, 1, 2),
    ({5: 1, 1: 1, 0.5: 1, 0.1: 3}, 4, 6),
])
def test_call_counts_per_bet(decomposition, selections, clicks):
    calls, host = place(decomposition)
    ops = [op for op, *_ in calls]
    assert ops.count("find_best_combination") == 2
    assert ops.count("click_at_base_unit") == 2 * selections
    assert ops.count("click_on_twelve") == 2 * clicks
    assert [entry for entry in calls if entry[0] == "sleep"] == [PAUSE] * (2 * clicks)
    # every click is followed by its pause, and a selection never is
    for k, (op, *_) in enumerate(calls):
        if op == "click_on_twelve":
            assert calls[k + 1] == PAUSE
        if op == "click_at_base_unit" and k + 1 < len(calls):
            assert calls[k + 1][0] != "sleep"


def test_the_amount_asked_for_is_a_float_even_for_int_stakes():
    calls, host = place({1: 2}, base_unit=2, chips=(1,))
    assert calls[0] == ask(2.0)
    assert debug_lines(host)[2] == "BET placed: BASE fade=1 bet_on=(2,3) each=2"


def test_chip_selection_sees_the_balance_before_the_bet():
    host = FakeHost(spin_script([7, 20]), {"find_best_combination": {1: 1},
                                           "get_base_units": [1]})
    run_session(Corvane, host, session_args(base_unit=1, initial_balance=100))
    balances = [args[4] for args in host.calls("click_at_base_unit")]
    # 100 before the first bet; 98 (lost) before the second, a recovery of 3 each
    assert balances == [snap(100)] * 2 + [snap(98)] * 2
