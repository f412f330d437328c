"""Stakes, limits and results as the session turns host values into bets:
the chip grid, the base stake, the recovery ladder, the table limit, the
result normaliser and the dozens."""

import pytest

from tests.support.fakehost import Raise, debug_lines, snap
from tests.support.sessions import play


def each_of(line):
    return line.rsplit(" each=", 1)[1]


@pytest.mark.parametrize("chips, base_unit, each, amount", [
    ([0.1, 1], 0.05, "0.1", 0.1),     # below the smallest chip: one chip
    ([0.1, 1], 0.25, "0.2", 0.2),     # snapped down to the grid
    ([0.1], 0.3, "0.3", 0.3),         # a whole number of chips up to float error stays
    ([0.1], 0.29, "0.2", 0.2),
    ([0.2], 0.6, "0.6", 0.6),         # 0.6 / 0.2 is 2.9999999999999996
    ([5, 25], 7, "5", 5.0),           # an int chip keeps the stake an int
    ([1], 1.0, "1", 1.0),
    ([0], 2.675, "2.67", 2.67),       # no grid: just rounded (2.675 is below the tie)
    ([0], 0.125, "0.12", 0.12),       # an exact tie goes to the even neighbour
    ([0], 0.005, "0.01", 0.01),
    ([-1], 1.5, "1.5", 1.5),
    ([0.5, 1], 0.1, "0.5", 0.5),      # the chip is larger than the base unit
    ([0.1], 0, "0.1", 0.1),
    (Raise(RuntimeError("no chips")), 1.0, "1.0", 1.0),   # smallest chip falls back to 0.01
    (Raise(RuntimeError("no chips")), 0.005, "0.01", 0.01),
    (None, 0.257, "0.25", 0.25),      # not indexable: falls back too
    ([], 0.257, "0.25", 0.25),
    ({0: 0.5}, 1.2, "1.0", 1.0),      # anything indexable by 0 counts
])
def test_base_stake_on_the_chip_grid(chips, base_unit, each, amount):
    host, exc = play([20], base_unit=base_unit, answers={"get_base_units": chips})
    lines = debug_lines(host)
    assert each_of(lines[1]) == each
    assert lines[2] == f"BET placed: BASE fade=1 bet_on=(2,3) each={each}"
    assert host.calls("find_best_combination")[0][3] == snap(amount)


def test_smallest_chip_fallback_is_silent():
    host, exc = play([20], answers={"get_base_units": Raise(RuntimeError("down"))})
    assert not any("down" in line for line in host.lines())
    assert debug_lines(host)[0].startswith("Initial previous result detected")


def test_stake_of_zero_is_never_placed():
    # No grid and a base unit that rounds to nothing: the base stake is the
    # smallest chip itself, 0, so no bet can ever be made.
    host, exc = play([20], base_unit=0.001, answers={"get_base_units": [0]})
    assert exc is None
    assert [each_of(debug_lines(host)[1]), debug_lines(host)[2:]] == [
        "0.0", ["SIT OUT this spin.",
                "No stake can be placed any more: BASE each=0.0 is not above 0 -> session ends."]]
    assert "find_best_combination" not in host.ops()


def test_recovery_ladder_stakes_on_the_grid():
    # min chip 0.1, base unit 0.5: every forced recovery loses on zero
    host, exc = play([0, 5] * 5, base_unit=0.5, initial_balance=10000, max_loss=9000,
                     goal=10000, answers={"get_base_units": [0.1, 0.5]})
    bets = [line for line in debug_lines(host) if line.startswith("BET placed: RECOVERY")]
    assert bets == [f"BET placed: RECOVERY({k + 1}) fade=1 bet_on=(2,3) each={stake}"
                    for k, stake in enumerate(["1.5", "5.5", "17.5", "53.5"])]


def test_int_chips_keep_money_ints_end_to_end():
    host, exc = play([20], base_unit=2, initial_balance=100, goal=1,
                     answers={"get_base_units": [1, 5]}, liveStats=True)
    assert exc is None
    assert debug_lines(host)[-1] == "WIN BASE: faded=1 hit=2 return=6 bal=102"
    assert host.calls("update_graph")[-1][2:] == (snap([100, 102]), snap(0))
    assert host.calls("save_data")[0][0][1][6] == snap(102)


@pytest.mark.parametrize("limits, bets", [
    ([0, 0, 0, 0, 0, 1.0, 0], True),      # equal to the maximum: within
    ([0, 0, 0, 0, 0, 1, 0], True),
    ([0, 0, 0, 0, 0, 0.999, 0], False),
    ({5: 2}, True),                       # only position 5 is read
    ({5: 0.5}, False),
    ([1, 2], True),                       # short list: within
    (None, True),
    (["a"] * 7, True),                    # incomparable: within
    ([0, 0, 0, 0, 0, None, 0], True),
    (Raise(RuntimeError("limits down")), True),
])
def test_table_limit(limits, bets):
    host, exc = play([20, 20], answers={"max_bets": limits})
    lines = debug_lines(host)
    assert lines[2] == ("BET placed: BASE fade=1 bet_on=(2,3) each=1.0" if bets
                        else "SIT OUT this spin.")
    assert host.calls("max_bets")[0] == (snap("casino-1"), snap("table-7"))


@pytest.mark.parametrize("raw, shown, dz", [
    (17, 17, 2), (17.9, 17, 2), ("17", 17, 2), (" 5 ", 5, 1), (b"12", 12, 1), (True, 1, 1),
    ("17.0", -1, -1), ("abc", -1, -1), (None, -1, -1), (float("nan"), -1, -1),
    (float("inf"), -1, -1), (10 ** 30, 10 ** 30, -1), (-7.5, -7, -1),
    (0, 0, 0), (12, 12, 1), (13, 13, 2), (24, 24, 2), (25, 25, 3), (36, 36, 3), (37, 37, -1),
    (-1, -1, -1),
])
def test_results_are_normalised_and_mapped_to_dozens(raw, shown, dz):
    host, exc = play([raw], windows=[False])
    assert debug_lines(host)[1] == f"RESULT r={shown} dz={dz}"


@pytest.mark.parametrize("start, fade, backed", [(5, 1, "(2,3)"), (14, 2, "(1,3)"), (30, 3, "(1,2)")])
def test_the_two_other_dozens_are_backed(start, fade, backed):
    host, exc = play([20], start=start)
    assert debug_lines(host)[2] == f"BET placed: BASE fade={fade} bet_on={backed} each=1.0"
    dozens = {args[2] for args in host.calls("click_on_twelve")}
    assert dozens == {snap(int(backed[1])), snap(int(backed[3]))}
