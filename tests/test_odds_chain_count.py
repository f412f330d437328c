"""The plan chain's state count: exact before the chain is built, and the budget it decides."""
import os

import pytest

import corvane_odds
from corvane_odds import _core
from corvane_odds.settings import Setting, SettingError
from tests.oracles import odds_chain

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
CHIPS = (0.1, 0.5, 1, 5)

# Units on and off the chips, whole-number chips, a dozen maximum that refuses
# the recovery, a balance off the cent grid, a loss limit past the balance,
# sessions that end at once or at their first bet.
COUNTED = [
    (1, 20, 5, 10, CHIPS, 1000),
    (0.5, 12, 3, 6, (0.1, 0.5, 1), 1000),
    (0.1, 2, 0.5, 1, CHIPS, 1000),
    (1, 30, 6, 20, CHIPS, 10),
    (0.25, 6, 1.4, 3, (0.1, 0.5), 1000),
    (2, 40, 10, 25, (1, 5, 25), 1000),
    (1, 20.004, 5, 10, CHIPS, None),
    (0.3, 7, 1.5, 3.3, (0.2, 1), 2),
    (1, 100, 50, 150, CHIPS, 1000),
    (1, 100, 10, 50, CHIPS, 1000),
    (5, 1000, 200, 500, CHIPS, 1000),
    (0.1, 100, 20, 50, CHIPS, 1000),
    (1, 100, 0, 50, CHIPS, 1000),          # the goal reached at once: no state
    (1, 100, 20, 1, CHIPS, 1000),          # the first bet over the loss limit: always Tied
    (1, 100, 20, 50, CHIPS, 0.5),          # the base stake over the table's maximum
]


@pytest.mark.parametrize("setting", COUNTED)
def test_the_count_is_the_chains_size(setting):
    c = _core.plan_states(*setting)
    assert c["exact"] is True
    assert c["states"] == _core.plan_chain(*setting)["states"]
    base_unit, balance, goal, max_loss = setting[:4]
    if max_loss > balance:
        # The core models the plug-in as the host runs it; the tools' settings
        # refuse a loss limit past the balance (the table cannot cover it).
        with pytest.raises(SettingError, match="above the balance"):
            Setting(*setting)
        return
    s = Setting(*setting)
    assert s.estimate_states() == c["states"]


def test_the_count_stops_past_its_cap():
    full = _core.plan_states(1, 1000, 200, 500, CHIPS, 1000)
    assert full == {"states": 1203601, "exact": True}
    part = _core.plan_states(1, 1000, 200, 500, CHIPS, 1000, max_states=50000)
    assert part["exact"] is False and 50000 < part["states"] < full["states"]


@pytest.mark.parametrize("budget", [dict(max_states=1000), dict(max_bytes=10 ** 6)])
def test_a_refusal_over_a_small_budget_tells_the_exact_size(budget):
    with pytest.raises(_core.BudgetExceeded) as info:
        _core.plan_chain(1, 100, 50, 150, CHIPS, 1000, **budget)
    assert info.value.states == _core.plan_states(1, 100, 50, 150, CHIPS, 1000)["states"]


@pytest.mark.parametrize("setting", [
    (1, 10 ** 12, 10 ** 12, 10 ** 12, (1,), 0.5),
    (1, 10 ** 12, 10 ** 12, 1, CHIPS, 1000),
])
def test_sessions_that_always_end_at_their_first_bet_are_solved(setting):
    odds = corvane_odds.plan_odds(*setting)
    assert odds.method == "exact" and odds.states == 1
    assert odds.tied == 1.0 and odds.won == 0.0


def test_a_chain_that_fits_by_its_count_is_solved_under_the_default_budget():
    if SANITIZED:
        pytest.skip("the large chain is too slow under the sanitizers")
    odds = corvane_odds.plan_odds(1, 2000, 200, 1281)
    assert odds.method == "exact" and odds.states == 2364501
    assert 0.7 < odds.won < 0.8


# A unit off the balance's coarse grid: a few dozen states spread over a wide
# range of balances and highs on the 0.1 grid, where a dense table of every
# (balance, high) pair took about 770 MB.
@pytest.mark.parametrize("setting", [
    (497.7, 1000, 1000, 1000, CHIPS, 1000),
    (51.7, 1000, 1000, 1000, CHIPS, 1000),
    (99.9, 500, 300, 400, (0.1, 1), 1000),
])
def test_a_unit_off_the_coarse_grid_is_solved_in_little_memory(setting):
    chain = _core.plan_chain(*setting, max_bytes=100e6)
    assert chain["states"] == _core.plan_states(*setting)["states"]
    # The Python rendition (states unmerged, in dictionaries): the same figures.
    want = odds_chain.plan_chain(*setting)
    for k in ("won", "table_limit", "tied", "lost"):
        assert chain[k] == pytest.approx(want[k], rel=0, abs=1e-12)
    for k in ("expected_spins", "expected_staked", "expected_net"):
        assert chain[k] == pytest.approx(want[k], rel=1e-11, abs=1e-11)
