"""The zone solve (corvane_odds._core.plan_zone) against the whole chain's solve
(plan_chain) and the dense rendition of the raw chain.

The zone solve never holds the chain: it finds each level's zone maps once and
walks the blocks of the session highs. Where both run, every figure must be the
whole chain's; from every state the chain holds, the chance must be the chain's
too (the live chance answers from those)."""
import numpy as np
import pytest

from corvane_odds import _core
from tests.oracles.plan_dense import rendition
from tests.test_odds_core import SMALL

CHIPS = (0.1, 0.5, 1, 5)
CHANCES = ["won", "table_limit", "tied", "lost"]
EXPECTATIONS = ["expected_spins", "expected_staked", "expected_net"]
ALL_LEVELS = (1 << 12) - 1

# Settings both solves run: float units, a unit snapped off the chip grid, a
# goal and a loss off the unit grid, a dozen maximum of 5 (no recovery past the
# first levels), a max loss equal to the balance, a goal of 0, int amounts.
BOTH = [
    pytest.param((0.1, 10, 2, 8.1, CHIPS, 1000), id="unit0.1"),
    pytest.param((0.1, 40, 6, 20, CHIPS, 1000), id="unit0.1-larger"),
    pytest.param((0.25, 30, 7.3, 12.35, CHIPS, 1000), id="unit0.25-snapped-off-grid"),
    pytest.param((0.3, 20, 5.05, 20, CHIPS, 1000), id="unit0.3-goal-off-grid-loss-all"),
    pytest.param((0.3, 7, 1.5, 3.3, (0.2, 1), 2), id="chip0.2-small-max"),
    pytest.param((1, 100, 20, 50, CHIPS, 5), id="dozen-max-5"),
    pytest.param((1, 100, 20, 50, CHIPS, 1000), id="default"),
    pytest.param((1, 100, 30, 100, CHIPS, 1000), id="max-loss-is-the-balance"),
    pytest.param((1, 50, 0, 20, CHIPS, 1000), id="goal-0"),
    pytest.param((1, 20.004, 5, 10, CHIPS, None), id="balance-off-cent-no-max"),
    pytest.param((2, 40, 10, 25, (1, 5, 25), 1000), id="int-chips"),
    pytest.param((1, 200, 40, 100, CHIPS, 1000), id="unit1-200"),
    pytest.param((5, 1000, 300, 1000, CHIPS, 1000), id="unit5-1000"),
]


def assert_same_figures(got, want):
    for k in CHANCES:
        assert got[k] == pytest.approx(want[k], abs=1e-12), k
    for k in EXPECTATIONS:
        assert got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-12), k
    assert got["unit"] == want["unit"] and type(got["unit"]) is type(want["unit"])


@pytest.mark.parametrize("setting", BOTH)
def test_every_figure_is_the_whole_chains(setting):
    want = _core.plan_chain(*setting)
    got = _core.plan_zone(*setting)
    assert_same_figures(got, want)
    assert got["ordinary_levels"] == 0
    if want["states"]:
        # The solve holds far fewer states than the chain has.
        assert got["ordinary_states"] < want["states"]


@pytest.mark.parametrize("levels", [ALL_LEVELS, 0b100, 0b1000, 0b1101])
@pytest.mark.parametrize("setting", [BOTH[0], BOTH[2], BOTH[7]])
def test_levels_solved_without_their_zone_give_the_same_figures(setting, levels):
    """The per-level fallback: a level whose zone does not step as a zone does is
    solved as ordinary states (forced here by the test hook)."""
    want = _core.plan_chain(*setting)
    got = _core.plan_zone(*setting, ordinary_levels=levels)
    assert_same_figures(got, want)
    assert got["ordinary_levels"] == levels
    # Without its zone a level's zone states are ordinary ones: more are held.
    held = _core.plan_zone(*setting)["ordinary_states"]
    assert got["ordinary_states"] > held if levels == ALL_LEVELS else got["ordinary_states"] >= held




@pytest.mark.parametrize("setting", SMALL)
def test_the_figures_are_the_raw_chains(setting):
    want = rendition(*setting)
    got = _core.plan_zone(*setting)
    for k in CHANCES + EXPECTATIONS:
        assert got[k] == pytest.approx(want[k], rel=1e-9, abs=1e-12), k


@pytest.mark.parametrize("setting", [BOTH[0], BOTH[2], BOTH[4], BOTH[5], BOTH[9], BOTH[12]])
def test_the_chance_from_every_state_is_the_whole_chains(setting):
    """Every state plan_chain holds, ordinary or inside a zone (cut off by its
    block or not), answered by the kept zone solve."""
    chain = _core.plan_chain(*setting)
    z = _core.plan_zone(*setting, keep=True)
    bal = np.rint(np.frombuffer(chain["balance"]) * 100).astype(np.int64)
    high = np.rint(np.frombuffer(chain["high"]) * 100).astype(np.int64)
    code = np.frombuffer(chain["code"], dtype=np.int32)
    win = np.frombuffer(chain["win"])
    # Block by block, as a session asks (the solve keeps the last block).
    order = np.lexsort((bal, high))
    worst = 0.0
    for i in order:
        got = _core.zone_state(z["solve"], int(bal[i]), int(high[i]), int(code[i]))
        assert got is not None, (bal[i], high[i], code[i])
        worst = max(worst, abs(got["won"] - win[i]))
        ends = got["won"] + got["table_limit"] + got["tied"] + got["lost"]
        assert ends == pytest.approx(1.0, abs=1e-12)
    assert worst <= 1e-12


def test_a_state_the_chain_does_not_hold_is_none():
    z = _core.plan_zone(1, 100, 20, 50, CHIPS, 1000, keep=True)
    # Above its high, off the grid, past the highest high, an unknown code.
    assert _core.zone_state(z["solve"], 10100, 10000, 3) is None
    assert _core.zone_state(z["solve"], 10050, 10050, 3) is None
    assert _core.zone_state(z["solve"], 12000, 12000, 3) is None
    assert _core.zone_state(z["solve"], 10000, 10000, 2047) is None
    with pytest.raises(ValueError):
        _core.zone_state(z["solve"], 10000, 10000, 4096)
    with pytest.raises(TypeError):
        _core.zone_state(object(), 10000, 10000, 3)


def test_a_session_that_ends_before_its_first_spin():
    got = _core.plan_zone(1, 50, 0, 20, CHIPS, 1000)
    assert (got["won"], got["lost"], got["expected_spins"]) == (1.0, 0.0, 0.0)


def test_the_budget_refuses_before_the_solve():
    with pytest.raises(_core.BudgetExceeded, match="the zone solve"):
        _core.plan_zone(0.1, 1000, 300, 500, CHIPS, 1000, max_bytes=1e6)
    with pytest.raises(_core.BudgetExceeded, match="work"):
        _core.plan_zone(0.1, 200, 50, 100, CHIPS, 1000, max_work=1e5)


def test_progress_is_reported_and_can_stop_the_solve():
    seen = []
    _core.plan_zone(0.1, 200, 50, 100, CHIPS, 1000, progress=seen.append)
    assert seen and seen[-1] == 1.0 and seen == sorted(seen)

    def stop(share):
        raise RuntimeError("stop here")
    with pytest.raises(RuntimeError, match="stop here"):
        _core.plan_zone(0.1, 200, 50, 100, CHIPS, 1000, progress=stop)


def test_the_api_names_its_solves_and_refuses_others():
    import corvane_odds
    from corvane_odds.settings import SettingError

    whole = corvane_odds.plan_odds(1, 100, 20, 50, solve="chain")
    zoned = corvane_odds.plan_odds(1, 100, 20, 50, solve="zone", distributions=False)
    assert whole.distributions == "exact" and "length_distribution" in whole.exact_figures
    assert zoned.distributions is None and zoned.states is None and zoned.estimated_figures == []
    assert zoned.won == pytest.approx(whole.won, abs=1e-12)
    assert zoned.to_dict()["held"]["ordinary_states"] > 0
    with pytest.raises(SettingError, match="solve must be one of auto, chain, zone"):
        corvane_odds.plan_odds(1, 100, 20, 50, solve="fast")
