"""The final-balance distribution of the forward pass over the highs
(corvane_odds._core.plan_forward) against the whole chain's, pushed forward
result by result with its tail cut lowered to 1e-15 (plan_chain's test-only
`length_tail`), and against the dense rendition of the raw chain.

The forward pass never holds the chain and cuts no tail: its chances must sum
to 1, each balance's chance must be the whole chain's, and the figures it finds
on the way (the four outcomes, the expected length, stake and net) must be the
backward solve's."""
import numpy as np
import pytest

from corvane_odds import _core
from tests.oracles.plan_dense import rendition

from tests.test_odds_zone import ALL_LEVELS, CHANCES, CHIPS, EXPECTATIONS
from tests.test_odds_zone import BOTH as ZONE_SETTINGS

# The zone solve's table of settings both solves run, but for the default table
# and the goal of 0 (checked on their own below): every one has zones the
# blocks cut off (checked below).
BOTH = [p for p in ZONE_SETTINGS if p.id not in ("default", "goal-0")]
GOAL_0 = (1, 50, 0, 20, CHIPS, 1000)


def distribution(raw):
    return (np.frombuffer(raw["final_balance"], dtype=np.float64),
            np.frombuffer(raw["final_prob"], dtype=np.float64))


def assert_same_distribution(got, want_balance, want_prob):
    balance, prob = distribution(got)
    # The same balances (an end of chance 0 is not listed), each chance equal.
    want = {float(b): float(p) for b, p in zip(want_balance, want_prob) if p != 0.0}
    assert list(balance) == sorted(want), "the final balances differ"
    gaps = [abs(p - want[float(b)]) for b, p in zip(balance, prob)]
    assert max(gaps) <= 1e-12
    assert abs(float(np.sum(prob)) - 1.0) <= 1e-12
    assert got["mass"] == pytest.approx(1.0, abs=1e-12)
    assert np.all(prob > 0.0)


def assert_same_figures(got, want):
    for k in CHANCES:
        assert got[k] == pytest.approx(want[k], abs=1e-12), k
    for k in EXPECTATIONS:
        assert got[k] == pytest.approx(want[k], rel=1e-12, abs=1e-12), k


@pytest.mark.parametrize("setting", BOTH + [pytest.param(GOAL_0, id="goal-0")])
def test_the_distribution_and_figures_are_the_whole_chains(setting):
    want = _core.plan_chain(*setting, length_tail=1e-15)
    assert want["length_rest"] <= 1e-15
    got = _core.plan_forward(*setting)
    assert_same_distribution(got, *distribution(want))
    assert_same_figures(got, want)
    # The expected length is the pmf's mean too (what the chain left out is
    # below 1e-15 of the sessions).
    pmf = np.frombuffer(want["length_pmf"], dtype=np.float64)
    mean = float(np.arange(len(pmf)) @ pmf)
    assert got["expected_spins"] == pytest.approx(mean, rel=1e-9, abs=1e-12)
    # The distribution's mean is the expected final balance.
    balance, prob = distribution(got)
    assert float(balance @ prob) - setting[1] == pytest.approx(got["expected_net"], abs=1e-9)
    if setting is not GOAL_0:
        assert got["cuts"] > 0, "no zone was cut off: the cut-off path went untested"


def test_goal_0_ends_at_once_with_all_its_mass_at_the_balance():
    got = _core.plan_forward(*GOAL_0)
    assert list(zip(*distribution(got))) == [(50.0, 1.0)]
    assert got["won"] == 1.0 and got["expected_spins"] == 0.0 and got["cuts"] == 0


def test_the_default_tail_of_the_whole_chain_loses_mass_the_forward_pass_keeps():
    """The cut the forward pass does away with: at (1, 200, 40, 100) today's
    default leaves about 1e-5 of the sessions out of the final balances."""
    setting = (1, 200, 40, 100, CHIPS, 1000)
    cut = _core.plan_chain(*setting)
    full = _core.plan_chain(*setting, length_tail=1e-15)
    got = _core.plan_forward(*setting)
    _, p_cut = distribution(cut)
    assert 1.0 - float(np.sum(p_cut)) == pytest.approx(cut["length_rest"], abs=1e-12)
    assert cut["length_rest"] > 1e-6
    assert_same_distribution(got, *distribution(full))


@pytest.mark.parametrize("levels", [ALL_LEVELS, 0b1, 0b1010])
@pytest.mark.parametrize("setting", [BOTH[0], BOTH[2], BOTH[6]])
def test_levels_solved_without_their_zone_give_the_same_distribution(setting, levels):
    """The per-level fallback (forced by the zone solve's test hook): a level's
    zone states become ordinary ones, solved in larger groups."""
    want = _core.plan_forward(*setting)
    got = _core.plan_forward(*setting, ordinary_levels=levels)
    assert got["ordinary_levels"] == levels
    assert_same_distribution(got, *distribution(want))
    assert_same_figures(got, want)


SMALL = [
    pytest.param((1, 20, 5, 10, CHIPS, 1000), id="unit1"),
    pytest.param((0.5, 12, 3, 6, (0.1, 0.5, 1), 1000), id="unit0.5"),
    pytest.param((0.1, 2, 0.5, 1, CHIPS, 1000), id="unit0.1"),
    pytest.param((1, 30, 6, 20, CHIPS, 10), id="dozen-max-refuses-recovery"),
    pytest.param((0.25, 6, 1.4, 3, (0.1, 0.5), 1000), id="unit-off-chip"),
]


@pytest.mark.parametrize("setting", SMALL)
def test_the_distribution_is_the_dense_renditions(setting):
    """Against the raw chain (no state merged) solved as one dense system."""
    want = rendition(*setting)
    got = _core.plan_forward(*setting)
    assert_same_distribution(got, want["final_balance"], want["final_prob"])
    assert_same_figures(got, want)


def test_a_large_setting_keeps_its_mass_and_agrees_with_the_zone_solve():
    """Where the whole chain cannot run (about 6e6 states at unit 0.1): the
    mass is 1 and the figures are the backward zone solve's."""
    setting = (0.1, 200, 40, 100, CHIPS, 1000)
    got = _core.plan_forward(*setting)
    want = _core.plan_zone(*setting)
    assert_same_figures(got, want)
    _, prob = distribution(got)
    assert abs(float(np.sum(prob)) - 1.0) <= 1e-12
    assert got["cuts"] > 0


def test_bad_input_is_refused_in_one_line():
    with pytest.raises(ValueError, match="base_unit"):
        _core.plan_forward(0, 100, 20, 50, CHIPS, 1000)
    with pytest.raises(_core.BudgetExceeded):
        _core.plan_forward(0.1, 1000, 300, 500, CHIPS, 1000, max_bytes=1e6)
    with pytest.raises(ValueError, match="length_tail"):
        _core.plan_chain(1, 20, 5, 10, CHIPS, 1000, length_tail=0.0)


def test_progress_is_reported_and_can_stop_the_pass():
    seen = []
    _core.plan_forward(0.1, 500, 100, 500, CHIPS, 1000, progress=seen.append)
    assert seen and seen[-1] == 1.0 and seen == sorted(seen)

    def stop(share):
        raise RuntimeError("stop here")
    with pytest.raises(RuntimeError, match="stop here"):
        _core.plan_forward(0.1, 500, 100, 500, CHIPS, 1000, progress=stop)


def test_a_kept_pass_answers_the_live_chance_as_the_zone_solve_does():
    """keep=True runs the backward blocks on the same set-up: the handle gives
    every state's figures as plan_zone's own does."""
    setting = (1, 100, 20, 50, CHIPS, 1000)
    seen = []
    got = _core.plan_forward(*setting, keep=True, progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == 1.0
    want = _core.plan_zone(*setting, keep=True)
    chain = _core.plan_chain(*setting)
    balance = np.frombuffer(chain["balance"], dtype=np.float64)
    high = np.frombuffer(chain["high"], dtype=np.float64)
    code = np.frombuffer(chain["code"], dtype=np.int32)
    for i in range(0, len(code), 97):
        args = (int(round(100 * balance[i])), int(round(100 * high[i])), int(code[i]))
        a = _core.zone_state(got["solve"], *args)
        b = _core.zone_state(want["solve"], *args)
        assert a is not None and a == b
