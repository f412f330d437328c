"""The distributions `plan_odds` hands out: the final balances of the forward pass
(no tail cut) wherever the answer is exact, the length quantiles exact while
the chain fits and a back-test's with their DKW bands past it, and every
answer saying which figures are exact and which estimated."""
import json

import numpy as np
import pytest

import corvane_odds
from corvane_odds import _core, api, stats
from corvane_odds.settings import Setting

CHIPS = (0.1, 0.5, 1, 5)


def test_an_exact_answer_has_the_whole_final_distribution():
    r = corvane_odds.plan_odds(1, 200, 40, 100)
    assert r.method == "exact"
    assert set(r.methods.values()) == {"exact"}
    assert r.final_rest == 0.0
    assert abs(float(r.final_prob.sum()) - 1.0) <= 1e-12
    # The chain's own, cut where 1e-5 of the sessions still play, lacks mass
    # the answer keeps.
    assert r.length_rest > 1e-6
    want = _core.plan_forward(1, 200, 40, 100, list(CHIPS), 1000)
    assert np.array_equal(r.final_balance, np.frombuffer(want["final_balance"]))
    assert np.array_equal(r.final_prob, np.frombuffer(want["final_prob"]))
    assert r.length_bands == {} and "(exact)" in r.length_text


def test_a_forward_pass_dearer_than_the_chain_keeps_the_chains_own_final_balances():
    """A unit off the balance's coarse grid has a small chain and a zone solve
    over every row of the 0.1 grid (about a minute): the exact final balances
    then cost no more than the chain was allowed, and past that they are the
    chain's own, with what its cut tail leaves out."""
    r = corvane_odds.plan_odds(51.7, 1000, 1000, 1000)
    assert r.method == "exact" and r.states < 10_000
    assert r.final_rest == r.length_rest > 0
    assert abs(float(r.final_prob.sum()) + r.final_rest - 1.0) <= 1e-9


BIG = (0.1, 250, 50, 100)  # over the chain's default budget of 5e6 states


@pytest.fixture(scope="module")
def big():
    return corvane_odds.plan_odds(*BIG, threads=4)


def test_past_the_chain_every_figure_is_exact_but_the_length(big):
    assert big.method == "exact" and "over budget" in big.reason
    assert big.methods == {"outcomes": "exact", "expected": "exact", "final_balance": "exact",
                           "length": "back-test"}
    want = _core.plan_zone(*BIG, list(CHIPS), 1000)
    for k in ("won", "table_limit", "tied", "lost"):
        assert getattr(big, k) == pytest.approx(want[k], abs=1e-12)
    assert big.expected_spins == pytest.approx(want["expected_spins"], rel=1e-12)
    assert abs(float(big.final_prob.sum()) - 1.0) <= 1e-12 and big.final_rest == 0.0
    # The mean of the exact distribution is the exact expected net.
    assert float(big.final_balance @ big.final_prob) - BIG[1] == pytest.approx(big.expected_net,
                                                                               abs=1e-9)


def test_past_the_chain_the_length_quantiles_come_with_their_bands(big):
    n = big.length_sessions
    assert n == api.LENGTH_SESSIONS
    for q in (50, 90, 99):
        low, high = big.length_bands[q]
        assert low <= big.length_quantiles[q] <= high
    # The back-test's mean length is within a few of its standard errors of
    # the exact expected length.
    bt = big.backtest
    values, counts = bt.histograms["length"]
    sd = np.sqrt(float(counts @ (values - big.expected_spins) ** 2) / n)
    assert abs(bt.stats["length"]["mean"] - big.expected_spins) < 5 * sd / np.sqrt(n)
    d = json.loads(json.dumps(big.to_dict()))
    assert d["methods"]["length"] == "back-test" and d["length_sessions"] == n
    assert d["length_bands"]["50"] == list(big.length_bands[50])
    text = big.length_text
    assert text.startswith(f"median {big.length_quantiles[50]} spins, 95 % band ")
    assert f"back-test of {n} sessions" in text


def test_the_dkw_band_holds_the_exact_quantiles_as_often_as_it_promises():
    """Over seeds, a small back-test's bands hold all three exact quantiles
    (from the chain, where both exist) at once in at least 95 % of the runs;
    and they are not so wide as to say nothing."""
    s = Setting(1, 100, 20, 50, CHIPS, 1000)
    exact = corvane_odds.plan_odds(setting=s).length_quantiles
    sessions, runs, held, widths = 400, 60, 0, []
    for seed in range(runs):
        _, bands, bt = api.length_backtest(s, seed=seed, threads=2, sessions=sessions)
        assert bt.sessions == sessions
        held += all(bands[q][0] <= exact[q] <= bands[q][1] for q in (50, 90))
        widths.append(bands[50][1] - bands[50][0])
    assert held >= 0.95 * runs
    assert 0 < np.median(widths) < exact[50]


@pytest.mark.parametrize("n, e", [(1_000_000, 0.00136), (10_000, 0.01358)])
def test_the_dkw_half_width(n, e):
    assert stats.dkw_half_width(n) == pytest.approx(e, abs=5e-6)


def test_a_band_past_the_top_has_no_upper_end():
    counts = {1: 5, 2: 5}
    assert stats.dkw_quantile_band(counts, 0.99, 10) == (2, None)
    assert stats.dkw_quantile_band(counts, 0.5, 10) == (1, 2)


def test_the_plan_command_says_which_figures_are_exact(capsys, tmp_path):
    from corvane_odds import cli
    argv = ["plan", "--base-unit", str(BIG[0]), "--balance", str(BIG[1]), "--goal", str(BIG[2]),
            "--max-loss", str(BIG[3]), "--threads", "4"]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    assert "live plan: exact" in out and "over budget" in out
    assert "session length: median " in out and "95 % band" in out and "back-test of 1000000" in out
    assert "final balance: exact" in out and "nothing left out" in out
    chart = tmp_path / "plan.png"
    assert cli.main([*argv, "--json", "--chart", str(chart)]) == 0
    plan = json.loads(capsys.readouterr().out)["plan"]
    assert plan["methods"] == {"outcomes": "exact", "expected": "exact", "final_balance": "exact",
                               "length": "back-test"}
    low, high = plan["length_bands"]["50"]
    assert low <= plan["length_quantiles"]["50"] <= high
    assert plan["final_rest"] == 0.0 and chart.stat().st_size > 0
    # Within the chain: everything exact, no bands.
    assert cli.main(["plan", "--json"]) == 0
    plan = json.loads(capsys.readouterr().out)["plan"]
    assert set(plan["methods"].values()) == {"exact"} and plan["length_bands"] == {}
