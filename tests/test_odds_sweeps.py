"""Best base units, ties, and what the estimators' noisy search would pick."""
import itertools
import math

import pytest

import corvane_odds
from tests.oracles import simulator as sim_oracle
from corvane_odds import sweeps


def binom(n, k, p):
    return math.comb(n, k) * p ** k * (1 - p) ** (n - k)


class ScriptedEnv(sim_oracle.Env):
    """The search's namespace with a host and estimates that return chosen scores."""

    def __init__(self, units, scores):
        super().__init__()
        self.Mardell = type("M", (), {"get_base_units": staticmethod(lambda *a: list(units))})
        it = iter(scores)
        self.Corvane_Percentage = lambda *a: next(it)
        self.print = lambda *a: None


def search_by_enumeration(units, chances, balance, goal, max_loss, sessions):
    """Share of picks per unit: every combination of success counts, each fed to
    the search's own rendition, weighted by its binomial probability."""
    shares = [0.0] * len(units)
    ok = [sweeps.eligible(u, balance, goal, max_loss) for u in units]
    ranges = [range(sessions + 1) if e else [0] for e in ok]
    for counts in itertools.product(*ranges):
        w = 1.0
        scores = []
        for c, p, e in zip(counts, chances, ok):
            if e:
                w *= binom(sessions, c, p)
                scores.append(round(c * 100 / sessions, 2))
        env = ScriptedEnv(units, scores)
        unit, _ = sim_oracle.optimal_base_unit("c", "t", "EUR", balance, goal, max_loss, "u",
                                               env=env)
        shares[units.index(unit)] += w
    return shares


@pytest.mark.parametrize("units, chances, goal", [
    ([0.1, 0.5, 1, 5], [0.4, 0.45, 0.45, 0.2], 50),    # two equal chances: the earlier wins ties
    ([0.1, 0.5, 1, 5], [0.3, 0.6, 0.1, 0.9], 3),       # 5 is above the goal: never scored
    ([0.1, 0.5, 1], [0.0, 0.0, 0.0], 50),              # nothing ever wins: the first unit
    ([0.1, 0.5, 1], [1.0, 0.7, 1.0], 50),
    ([1, 2], [0.05, 0.95], 50),
])
def test_pick_shares_match_the_search_itself(units, chances, goal):
    n = 6
    want = search_by_enumeration(units, chances, 100, goal, 50, n)
    ok = [sweeps.eligible(u, 100, goal, 50) for u in units]
    got = sweeps.pick_shares(chances, ok, sessions=n)
    assert got == pytest.approx(want, abs=1e-12)
    assert sum(got) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("chances, ok", [
    ([0.5795, 0.5065, 0.6069, 0.0], [True, True, True, False]),
    ([0.35, 0.35, 0.35, 0.35], [True] * 4),
    ([0.0001, 0.9999, 0.5], [True, True, True]),
    ([0.2, 0.3], [False, False]),
])
def test_pick_shares_of_ten_thousand_sessions_sum_to_one(chances, ok):
    shares = sweeps.pick_shares(chances, ok)
    assert sum(shares) == pytest.approx(1.0, abs=1e-9)
    assert all(0.0 <= s <= 1.0 for s in shares)
    for s, e in zip(shares, ok):
        if not e and any(ok):
            assert s == 0.0
    if not any(ok):
        assert shares[0] == pytest.approx(1.0)


def test_equal_chances_favour_the_earlier_candidate():
    shares = sweeps.pick_shares([0.35] * 4, [True] * 4)
    assert shares[0] > shares[1] > shares[2] > shares[3] > 0


def test_units_that_play_the_same_stake_tie():
    # 0.5 and 0.75 both play 0.5 on a table whose smallest chip is 0.5.
    cell = corvane_odds.recommend(100, 20, 50, chips=(0.5, 1), units=[0.75])
    assert cell["best_units"] == [0.5, 0.75] and cell["tied"]
    won = {r["base_unit"]: r["plan"].won for r in cell["rows"]}
    assert won[0.5] == won[0.75] > won[1]


def test_best_unit_is_the_live_plans_and_not_the_estimators():
    cell = corvane_odds.recommend(100, 20, 50)
    rows = {r["base_unit"]: r for r in cell["rows"]}
    live = {u: r["plan"].won for u, r in rows.items()}
    assert cell["best_units"] == [max(live, key=live.get)] and not cell["tied"]
    # Here the estimators' model scores 5 at nothing (its first stake of 80 is
    # above the loss limit) while the live plan does best with it.
    assert rows[5]["estimator"] == 0.0 and cell["best_units"] == [5]
    assert sum(r["pick_share"] for r in cell["rows"]) == pytest.approx(1.0, abs=1e-9)
    assert cell["noisy_pick_won"] == pytest.approx(
        sum(r["pick_share"] * r["plan"].won for r in cell["rows"]))


def test_sweep_covers_every_goal_and_loss_limit():
    calls = []
    cells = corvane_odds.sweep(100, [10, 30], [20, 50], chips=(0.5, 1), units=[2],
                               progress=lambda: calls.append(1))
    assert [(c["goal"], c["max_loss"]) for c in cells] == [(10, 20), (10, 50), (30, 20), (30, 50)]
    assert len(calls) == 4
    for c in cells:
        direct = corvane_odds.plan_odds(1, 100, c["goal"], c["max_loss"])
        assert c["rows"][1]["plan"].won == direct.won and c["rows"][2]["base_unit"] == 2
        assert "pick_share" not in c["rows"][2]
        assert c["best_won"] == max(r["plan"].won for r in c["rows"])


def test_sweep_takes_exact_cells_from_the_map_and_backtests_the_rest():
    budget = dict(max_states=20000, precision=5, seed=3)
    cells = corvane_odds.sweep(100, [10, 30], [20, 60], chips=(1,), **budget)
    solves = set()
    for c in cells:
        plan = c["rows"][0]["plan"]
        alone = corvane_odds.plan_odds(1, 100, c["goal"], c["max_loss"], (1,), **budget)
        assert plan.method == alone.method == "exact"
        # A cell over the whole chain's budget is answered by the zone solve.
        solves.add(plan.states is None)
        if plan.states is not None:
            assert (plan.won, plan.states) == (alone.won, alone.states)
        else:
            assert plan.won == pytest.approx(alone.won, abs=1e-12) and alone.held is not None
    assert solves == {True, False}
    # The whole chain's solve alone (as before the zone solve) back-tests the rest.
    cells = corvane_odds.sweep(100, [10, 30], [20, 60], chips=(1,), solve="chain", **budget)
    methods = set()
    for c in cells:
        plan = c["rows"][0]["plan"]
        alone = corvane_odds.plan_odds(1, 100, c["goal"], c["max_loss"], (1,), solve="chain",
                                       **budget)
        assert plan.method == alone.method
        methods.add(plan.method)
        if plan.method == "exact":
            assert (plan.won, plan.states) == (alone.won, alone.states)
        else:
            assert plan.won == alone.won and plan.sessions == alone.sessions
    assert methods == {"exact", "back-test"}
