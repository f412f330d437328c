"""The plain chains behind the odds, against the plug-in and by hand.

The live chain's steps are followed along the pockets a real session was
dealt on the simulated table and must end where the real Corvane_Strategy
ended (outcome, balance, spins). The estimators' chain is checked against
every path of the simulator's Python rendition on small settings.
"""
import math
import os

import pytest

from tests.support import odds as odds_support
from tests.oracles import simulator as sim_oracle
from tests.support.odds import rendition

P0, PS, PO = 1 / 37, 12 / 37, 24 / 37
# Real sessions per setting; fewer under the sanitizers, where each costs far more.
SEEDS = 30 if os.environ.get("CORVANE_SANITIZED") else 120

REPLAY_SETTINGS = [
    # base unit, balance, goal, max loss, chips, dozen maximum
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 1000),
    (0.5, 100, 20, 50, (0.1, 0.5, 1, 5), 1000),
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 10),        # recovery stakes from 11 refused
    (0.25, 60, 15, 30, (0.1, 0.5, 1, 5), 20),      # unit snapped to 0.2
    (0.1, 30, 5, 10, (0.1, 0.5, 1, 5), 1),         # most recovery stakes refused
    (0.75, 80, 20, 40, (0.5, 1, 5), 1000),         # smallest chip 0.5
    (2, 100.5, 30, 60.25, (1, 5), 1000),           # integer chips, odd cents
]


@pytest.fixture(scope="module")
def corvane():
    import Corvane
    with odds_support.lean_bindings(Corvane):
        yield Corvane


@pytest.mark.parametrize("setting", REPLAY_SETTINGS)
def test_chain_steps_follow_the_real_session(corvane, setting):
    pl = rendition.Plugin(*setting)
    for seed in range(SEEDS):
        outcome, balance, pockets = odds_support.play_real(corvane, seed, *setting)
        got = odds_support.replay(pl, pockets)
        assert got == (outcome, balance, len(pockets) - 1), (seed, got)


def test_goal_at_once_and_stake_never_placed():
    won = rendition.plan_chain(1, 100, 0, 50)
    assert (won["won"], won["states"], won["expected_spins"]) == (1.0, 0, 0.0)
    # The base stake (2 in all) would take the balance below 99: the first
    # betting window with an open dozen ends the session where it began.
    tied = rendition.plan_chain(1, 100, 10, 1)
    assert tied["tied"] == pytest.approx(1.0, abs=1e-15) and tied["won"] == 0.0
    assert tied["expected_spins"] == pytest.approx(1 / 36, rel=1e-12)


def test_one_bet_from_the_limit_has_a_rational_answer():
    # Balance 10, goal 1, max loss 2, unit 1: the first base bet wins (11, Won)
    # or leaves 8, where no stake fits; the session then stalls with money left.
    r = rendition.plan_chain(1, 10, 1, 2)
    assert r["won"] == pytest.approx(PO, rel=1e-13)
    assert r["table_limit"] == pytest.approx(1 - PO, rel=1e-13)
    open_start = 1 + PS * (1 + 1 / 36) + P0 * (37 / 36)
    assert r["expected_spins"] == pytest.approx(open_start + 1 / 36, rel=1e-12)
    assert r["expected_staked"] == pytest.approx(2.0, rel=1e-12)
    assert r["expected_net"] == pytest.approx(PO * 1 - (1 - PO) * 2, rel=1e-12)
    # Two starts; at 8: the armed recovery at streak 2 (with and without the
    # wait after a zero), streaks 1 and 3 after it, the forced recovery while
    # waiting and at streaks 1 and 2 after the wait.
    assert r["states"] == 9


@pytest.mark.parametrize("setting", [(1, 100, 50, 50), (0.5, 100, 20, 50, (0.1, 0.5, 1, 5), 10)])
def test_per_state_chances_solve_one_step(setting):
    """Each state's win chance is the chance-weighted mean over its step's results."""
    r = rendition.plan_chain(*setting)
    pl = rendition.Plugin(*setting)
    keys = list(zip(*(r["state_" + f] for f in rendition.FIELDS)))
    index = {k: i for i, k in enumerate(keys)}
    assert len(index) == r["states"]
    for i in range(0, r["states"], max(1, r["states"] // 400)):
        st = tuple(keys[i][:2]) + tuple(int(v) for v in keys[i][2:])
        st = st[:3] + tuple(bool(v) for v in st[3:7]) + (st[7],)
        res = rendition._step(pl, st)
        if res[0] == "stall":
            assert r["state_won"][i] == 0.0
            continue
        want = 0.0
        for p, nst in res[2]:
            t = rendition._terminal(pl, nst[0], False)
            want += p * (t == rendition.WON if t is not None else r["state_won"][index[nst]])
        assert r["state_won"][i] == pytest.approx(want, abs=1e-12)


def test_length_distribution_is_a_distribution_with_the_expected_mean():
    r = rendition.plan_chain(1, 100, 10, 50, length_steps=3000)
    pmf = r["length_pmf"]
    assert pmf.sum() == pytest.approx(1.0, abs=1e-9)
    mean = sum(t * p for t, p in enumerate(pmf))
    assert mean == pytest.approx(r["expected_spins"], rel=1e-6)
    q50, q90, q99 = rendition.length_quantiles(pmf)
    assert q50 <= q90 <= q99


# ---- the estimators' model ---------------------------------------------------

class PathRandom:
    """Feeds the simulator a chosen pocket sequence through `randint`."""

    def __init__(self, pockets):
        self.pockets = list(pockets)
        self.used = 0

    def randint(self, a, b):
        if self.used == len(self.pockets):
            raise LookupError
        self.used += 1
        return self.pockets[self.used - 1]


# One pocket for each kind of result: a straight-up number, a six-line, an uncovered one.
KINDS = ((3, 6 / 37), (10, 12 / 37), (0, 19 / 37))


def brute_force(setting, depth=40):
    """P("yes") by playing the simulator's rendition on every path of result kinds."""
    total = 0.0
    stack = [((), 1.0)]
    while stack:
        path, p = stack.pop()
        env = sim_oracle.Env(random=PathRandom(path))
        try:
            answer = sim_oracle.simulator(*setting, env=env)
        except LookupError:
            assert len(path) < depth
            for pocket, q in KINDS:
                stack.append((path + (pocket,), p * q))
            continue
        if answer == "yes":
            total += p
    return total


@pytest.mark.parametrize("setting", [
    (1, 100, 10, 50), (1, 100, 20, 60), (0.1, 10, 2, 5), (0.5, 40, 9, 30),
    (1, 100, 0, 50), (10, 100, 10, 100), (0.3, 20, 3.1, 12.7), (1, 100.005, 5, 20),
])
def test_estimator_chain_matches_every_simulator_path(setting):
    assert rendition.estimator_chain(*setting)["won"] == pytest.approx(brute_force(setting),
                                                                      abs=1e-13)


def test_estimator_chain_follows_the_float_comparisons():
    # The same game in base units, yet one loss-limit comparison falls the other way in floats.
    small = rendition.estimator_chain(0.1, 100, 20, 50)["won"]
    large = rendition.estimator_chain(1, 1000, 200, 500)["won"]
    assert 0.001 < large - small < 0.005
    assert rendition.estimator_chain(1, 100, 10, 50)["won"] == pytest.approx(
        18 / 37 + 19 / 37 * 18 / 37, rel=1e-14)


def test_band_is_the_binomial_spread_of_ten_thousand_sessions():
    lo, hi = rendition.band95(0.5)
    assert (lo, hi) == pytest.approx((50 - 0.98, 50 + 0.98))
    assert rendition.band95(0.0) == (0.0, 0.0)
    assert math.isclose(hi - lo, 2 * 196 * math.sqrt(0.25 / 1e4))
