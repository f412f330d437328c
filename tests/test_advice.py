"""What a player asks of a setting (corvane_odds.advice), each figure checked
against a rendition of its own: a back-test's sessions for the cost of a
losing session, the plan's chance at every candidate unit for the best unit,
the host's search called directly for its pick, convolutions written here
(and the binomial law) for many sessions in a row, and seeded batches for how
often an interval misses."""
import math
import random
import time
from fractions import Fraction

import numpy as np
import pytest

import corvane_odds as co
from corvane_odds import advice, api, stats
from corvane_odds.settings import Setting, SettingError

DEFAULT = Setting(1, 100, 20, 50)


@pytest.fixture(scope="module")
def default_plan():
    return co.plan_odds(setting=DEFAULT)


# --- what a losing session costs ------------------------------------------------

def test_loss_figures_of_the_issue_setting_and_its_backtest():
    """Unit 1, balance 200, goal 50, max loss 100: a session that does not reach
    the goal costs 76.95 on average; 200000 played sessions agree within their
    own spread, and the worst loss is the loss limit."""
    plan = co.plan_odds(1, 200, 50, 100)
    got = advice.loss_figures(plan)
    assert got["exact"] is True
    assert got["mean_loss"] == pytest.approx(76.95023, abs=1e-5)
    assert got["worst_loss"] == 100
    assert got["rest"] == 0.0
    bt = co.backtest(1, 200, 50, 100, sessions=200000, seed=3, threads=2)
    values, counts = bt.histograms["final_balance"]
    lost = values < 250
    losses = 200 - values[lost]
    mean = float((losses * counts[lost]).sum() / counts[lost].sum())
    sd = float(np.sqrt((((losses - mean) ** 2) * counts[lost]).sum() / counts[lost].sum()))
    assert abs(mean - got["mean_loss"]) < 4 * sd / math.sqrt(counts[lost].sum())
    # The mass the figures average over is the plan's not-won share, but for
    # some of what the distribution leaves out.
    finals = np.asarray(plan.final_balance)
    mass = float(np.asarray(plan.final_prob)[finals < 250].sum())
    assert 1 - plan.won - got["rest"] - 1e-12 <= mass <= 1 - plan.won + 1e-12


def test_loss_figures_of_a_backtested_plan_are_the_backtests():
    plan = co.plan_odds(1, 100, 20, 50, max_states=10, solve="chain")   # over budget: back-test
    assert plan.method == "back-test"
    got = advice.loss_figures(plan)
    assert got["exact"] is False
    values, counts = plan.backtest.histograms["final_balance"]
    lost = values < 120
    assert got["mean_loss"] == pytest.approx(
        float(((100 - values[lost]) * counts[lost]).sum() / counts[lost].sum()), rel=1e-12)
    assert got["worst_loss"] == pytest.approx(float((100 - values[lost]).max()))


def test_loss_figures_when_every_session_wins():
    got = advice.loss_figures(co.plan_odds(1, 100, 0, 50))     # goal 0: won at once
    assert got["mean_loss"] is None and got["worst_loss"] is None and got["exact"] is True


def test_loss_figures_refuse_a_plan_without_distributions():
    from corvane_odds import sweeps
    cell = sweeps.plan_map(1, 100, [20], [50])[(20, 50)]
    with pytest.raises(ValueError, match="no distribution"):
        advice.loss_figures(cell)


@pytest.mark.parametrize("spins, seconds, minutes", [
    (35, None, 35.0), (102, 30, 51.0), (0, None, 0.0), (1, 15, 0.25)])
def test_session_minutes(spins, seconds, minutes):
    got = (advice.session_minutes(spins) if seconds is None
           else advice.session_minutes(spins, seconds))
    assert got == minutes


@pytest.mark.parametrize("spins, seconds", [(-1, 60), (float("nan"), 60), ("35", 60),
                                            (True, 60), (35, 0), (35, float("inf"))])
def test_session_minutes_refuses(spins, seconds):
    with pytest.raises(ValueError):
        advice.session_minutes(spins, seconds)


# --- the best unit -----------------------------------------------------------------

def curve(setting, units):
    return [co.plan_odds(u, setting.balance, setting.goal, setting.max_loss, setting.chips,
                         setting.dozen_max).won for u in units]


@pytest.mark.parametrize("setting", [
    Setting(1, 100, 20, 50, chips=(1, 5)),
    Setting(2, 150, 30, 40, chips=(1, 2, 5), dozen_max=12),
    Setting(0.5, 60, 7, 30, chips=(0.5, 1)),
])
def test_best_unit_is_the_maximum_of_the_curve(setting):
    step = round(setting.chips[0] * 100)
    units = [k * step / 100 for k in range(1, round(setting.goal * 100) // step + 1)]
    chances = curve(setting, units)
    got = advice.best_unit(setting)
    assert [u for u, _ in got["candidates"]] == pytest.approx(units)
    # A large chain's unit comes from the forward pass: the same chance to
    # rounding, not to the bit.
    assert [w for _, w in got["candidates"]] == pytest.approx(chances, rel=0, abs=1e-13)
    top = max(chances)
    first = next(u for u, w in zip(units, chances) if w >= top - 1e-12)
    assert got["unit"] == pytest.approx(first) and got["won"] == pytest.approx(top, abs=1e-13)
    assert got["exact"] is True


def test_best_unit_is_the_same_on_any_number_of_threads():
    s = Setting(1, 100, 30, 50, chips=(0.5, 1, 5))
    one = advice.best_unit(s, threads=1)
    assert advice.best_unit(s, threads=4) == one
    units = [k / 2 for k in range(1, 61)]
    assert [u for u, _ in one["candidates"]] == units
    assert [w for _, w in one["candidates"]] == pytest.approx(curve(s, units), rel=0, abs=1e-13)


def test_best_unit_of_the_default_table_is_one_bet():
    """At the default table the best unit is the goal itself: one two-dozen bet."""
    got = advice.best_unit(DEFAULT)
    assert got["unit"] == 20 and isinstance(got["unit"], int)
    assert got["won"] == pytest.approx(24 / 37, abs=1e-15)
    assert got["one_bet"] is True
    assert len(got["candidates"]) == 200 and got["exact"] is True


@pytest.mark.parametrize("unit, goal, max_loss, one_bet", [
    (20, 20, 50, True),      # a won bet reaches the goal, a lost one leaves no stake
    (25, 20, 50, True),
    (10, 20, 50, False),     # a won bet is half-way
    (20, 20, 100, False),    # a lost bet leaves room for another
    (1, 20, 50, False),
    (30, 20, 50, False),     # the first bet cannot be placed: nothing is decided by it
])
def test_one_bet_means_the_first_bet_decides(unit, goal, max_loss, one_bet):
    plan = co.plan_odds(unit, 100, goal, max_loss)
    assert advice._decided_by_first_bet(plan) is one_bet
    if one_bet:
        assert plan.won == pytest.approx(24 / 37, abs=1e-15)


def test_best_unit_ties_go_to_the_smaller_unit():
    """A loss limit no bet fits: every unit stakes nothing, every chance is 0."""
    got = advice.best_unit(Setting(1, 100, 3, 0.5, chips=(0.5, 1)))
    assert [w for _, w in got["candidates"]] == [0.0] * 6
    assert got["unit"] == 0.5 and got["one_bet"] is False


def test_best_unit_refuses_too_many_candidates_and_says_when_out_of_time():
    with pytest.raises(SettingError, match="base units up to the goal"):
        advice.best_unit(Setting(1, 1000, 500, 500, chips=(0.01, 1)))
    with pytest.raises(api.BudgetError, match="budget"):
        advice.best_unit(DEFAULT, max_seconds=1e-9)
    seen = []
    advice.best_unit(Setting(1, 100, 5, 50, chips=(1,)), progress=seen.append)
    assert seen == pytest.approx([0.2, 0.4, 0.6, 0.8, 1.0])


@pytest.mark.parametrize("threads, unsolved", [
    (1, [1, 2, 3, 4, 5, 6]),
    # Beside other threads the smallest unit (the longest solve) starts first.
    (2, [2, 3, 4, 5, 6, 7]),
])
def test_best_unit_within_a_time_budget_leaves_the_largest_chains_unsolved(monkeypatch, threads,
                                                                           unsolved):
    """The candidates are solved from the largest unit (the smallest chain) down;
    what the time budget does not reach is None and the answer is not exact."""
    clock = iter(range(10**6))
    monkeypatch.setattr(advice, "_now", lambda: next(clock) * 1.0)
    got = advice.best_unit(Setting(1, 100, 10, 50, chips=(1,)), max_seconds=4.5, threads=threads)
    won = dict(got["candidates"])
    assert got["exact"] is False
    assert [u for u in range(1, 11) if won[u] is None] == unsolved
    assert got["won"] == max(w for w in won.values() if w is not None)


# --- the host's pick -------------------------------------------------------------

def host_search(setting, seed):
    """`Corvane_Optimal_Base_Unit` called here, as the host calls it, at a
    simulated table with the setting's chips, `random` seeded with `seed`."""
    import Corvane
    import Mardell

    saved = Mardell._table
    Mardell.configure(chips=list(setting.chips), out=None, verbose=False, records="memory",
                      reports=False)
    try:
        random.seed(seed)
        return Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", setting.balance, setting.goal,
                                                 setting.max_loss, "u")
    finally:
        Mardell.install(saved)


@pytest.mark.parametrize("setting", [DEFAULT, Setting(1, 100, 10, 40, chips=(0.5, 1, 2))])
def test_host_pick_is_the_plans_chance_at_the_hosts_search(setting, capsys):
    from corvane_workbench import player

    state = random.getstate()
    pick = player.optimal_base_unit(chips=setting.chips, balance=setting.balance,
                                    goal=setting.goal, max_loss=setting.max_loss, seed=1,
                                    dozen_max=setting.dozen_max)
    # The workbench's search leaves the caller's generator and stdout alone.
    assert random.getstate() == state and capsys.readouterr().out == ""
    unit, pct = host_search(setting, 1)
    assert pick == (unit, pct)
    got = advice.host_pick(setting, pick)
    assert (got["unit"], got["host_percentage"]) == (unit, pct)
    assert got["won"] == co.plan_odds(unit, setting.balance, setting.goal, setting.max_loss,
                                      setting.chips, setting.dozen_max).won
    assert got["exact"] is True


@pytest.mark.parametrize("pick", [None, 5, (5,), "5, 1.0"])
def test_host_pick_needs_the_hosts_answer(pick):
    with pytest.raises(ValueError, match="the host's pick must be \\(unit, percentage\\)"):
        advice.host_pick(DEFAULT, pick)


# --- many sessions in a row ----------------------------------------------------------

def convolve_here(nets, probs, n):
    """The distribution of the sum of n draws, by a dict over whole cents."""
    one = {}
    for c, p in zip(nets, probs):
        one[c] = one.get(c, 0.0) + p
    total = {0: 1.0}
    for _ in range(n):
        nxt = {}
        for a, pa in total.items():
            for b, pb in one.items():
                nxt[a + b] = nxt.get(a + b, 0.0) + pa * pb
        total = nxt
    return total


def quantile_here(dist, q):
    seen = 0.0
    for v in sorted(dist):
        seen += dist[v]
        if seen >= q - 1e-12:
            return v
    return max(dist)


@pytest.mark.parametrize("n", [1, 2, 5, 10])
def test_sessions_ahead_against_a_convolution_written_here(default_plan, n):
    finals, probs = default_plan.final_balance, default_plan.final_prob
    nets = [round(f * 100) - 10000 for f in finals]
    dist = convolve_here(nets, probs, n)
    got = advice.sessions_ahead(finals, probs, 100, n)
    assert got["ahead"] == pytest.approx(sum(p for v, p in dist.items() if v > 0), abs=1e-12)
    for key, q in (("q05", 0.05), ("q50", 0.5), ("q95", 0.95)):
        assert got[key] == quantile_here(dist, q) / 100
    assert got["rest"] == pytest.approx(1 - sum(dist.values()), abs=1e-12)


@pytest.mark.parametrize("n", [1, 7, 100, 1000])
def test_sessions_ahead_of_a_coin_is_the_binomial_law(n):
    """Win or lose 1.50 with chances 0.48 and 0.52: the total is 1.50 (2k - n)
    for k wins, the binomial law, exactly (fractions) on 1000 sessions too."""
    p = Fraction(48, 100)
    got = advice.sessions_ahead([98.5, 101.5], [0.52, 0.48], 100, n)
    pmf = [math.comb(n, k) * p ** k * (1 - p) ** (n - k) for k in range(n + 1)]
    ahead = sum(pmf[k] for k in range(n + 1) if 2 * k > n)
    assert got["ahead"] == pytest.approx(float(ahead), rel=1e-12, abs=1e-15)
    cdf = 0
    want = {}
    for k in range(n + 1):
        cdf += pmf[k]
        for key, q in (("q05", Fraction(5, 100)), ("q50", Fraction(1, 2)), ("q95", Fraction(95, 100))):
            if key not in want and cdf >= q:
                want[key] = 1.5 * (2 * k - n)
    assert {k: got[k] for k in want} == want
    assert got["rest"] < 1e-12


@pytest.mark.parametrize("n, m", [(5, 3), (9000, 8192), (8193, 20000), (30000, 17000)])
def test_the_blockwise_convolution_is_the_convolution(n, m):
    rng = np.random.default_rng(n)
    a, b = rng.random(n), rng.random(m)
    want = np.convolve(a, b)
    assert np.abs(advice._convolve(a, b) - want).max() <= 1e-13 * want.max()
    assert np.abs(advice._convolve(b, a) - want).max() <= 1e-13 * want.max()


def test_sessions_ahead_counts_what_the_distribution_lacks():
    got = advice.sessions_ahead([90, 110], [0.5, 0.49], 100, 10)
    assert got["rest"] == pytest.approx(1 - 0.99 ** 10, rel=1e-12)


@pytest.mark.parametrize("args, match", [
    (([100], [1.0], 100, 0), "from 1 to 1000"),
    (([100], [1.0], 100, 1001), "from 1 to 1000"),
    (([100], [1.0], 100, 2.0), "whole number"),
    (([100.001], [1.0], 100, 3), "whole number of cents"),
    (([100, 101], [1.0], 100, 3), "same length"),
    (([100, 101], [0.7, 0.7], 100, 3), "at most 1"),
])
def test_sessions_ahead_refuses(args, match):
    with pytest.raises(ValueError, match=match):
        advice.sessions_ahead(*args)


def test_sessions_ahead_bounds_its_work(default_plan, monkeypatch):
    monkeypatch.setattr(advice, "MAX_WORK", 1e6)
    with pytest.raises(SettingError, match="multiply-adds"):
        advice.sessions_ahead(default_plan.final_balance, default_plan.final_prob, 100, 1000)
    monkeypatch.setattr(advice, "MAX_SUPPORT", 10)
    with pytest.raises(SettingError, match="steps of 100 cents"):
        advice.sessions_ahead(default_plan.final_balance, default_plan.final_prob, 100, 2)


def test_sessions_ahead_of_the_default_setting_in_time(default_plan):
    """1000 sessions of the default plan add up within the work bound."""
    got = advice.sessions_ahead(default_plan.final_balance, default_plan.final_prob, 100, 1000)
    assert got["q05"] < got["q50"] < got["q95"] < 0 < got["ahead"] < 1e-5
    # The plan's final balances leave nothing out: only the tails cut at each
    # step (below 1e-17 a side) are missing.
    assert default_plan.final_rest == 0.0 and 0.0 <= got["rest"] < 1e-12


# --- a batch beside the exact chance --------------------------------------------------

def test_batch_check_of_the_default_batch():
    """500 sessions from seed 1, 264 won (52.80 %), against the exact 46.50 %."""
    exact = 0.4649761247267374
    got = advice.batch_check(264, 500, exact)
    assert (round(100 * got["low"], 2), round(100 * got["high"], 2)) == (48.42, 57.14)
    assert got["inside"] is False and got["miss_rate"] == 0.05
    assert got["z"] == pytest.approx((0.528 - exact) / math.sqrt(exact * (1 - exact) / 500))
    assert (got["low"], got["high"]) == stats.wilson(264, 500)


@pytest.mark.parametrize("p, n", [(0.465, 500), (0.2, 2000), (0.65, 100)])
def test_batch_check_misses_about_one_batch_in_twenty(p, n):
    rng = np.random.default_rng(20270102)
    wins = rng.binomial(n, p, size=4000)
    checks = [advice.batch_check(int(w), n, p) for w in wins]
    miss = sum(not c["inside"] for c in checks) / len(checks)
    assert abs(miss - checks[0]["miss_rate"]) < 0.02
    z = np.array([c["z"] for c in checks])
    assert abs(z.mean()) < 0.1 and abs(z.std() - 1) < 0.1


@pytest.mark.parametrize("won, n, p", [(0.528, 500, 0.46), (264.0, 500, 0.46), (3, 0, 0.5),
                                       (11, 10, 0.5), (-1, 10, 0.5), (5, 10, 46.5), (True, 10, 0.5)])
def test_batch_check_refuses_what_is_not_a_batch(won, n, p):
    with pytest.raises(ValueError):
        advice.batch_check(won, n, p)


@pytest.mark.parametrize("won, n, p, z", [(0, 10, 0.0, 0.0), (3, 10, 0.0, math.inf),
                                           (10, 10, 1.0, 0.0), (9, 10, 1.0, -math.inf)])
def test_batch_check_at_a_certain_chance(won, n, p, z):
    got = advice.batch_check(won, n, p)
    assert got["z"] == z and got["inside"] is (z == 0)


# --- on the command line -----------------------------------------------------------

def test_plan_on_the_command_line_says_what_a_losing_session_costs_and_its_minutes(capsys):
    from corvane_odds import cli
    assert cli.main(["plan", "--base-unit", "1", "--balance", "200", "--goal", "50",
                     "--max-loss", "100"]) == 0
    out = capsys.readouterr().out.splitlines()
    plan = co.plan_odds(1, 200, 50, 100)
    loss = advice.loss_figures(plan)
    q = plan.length_quantiles
    assert out[-2] == (f"  a session that does not reach the goal loses "
                       f"{loss['mean_loss']:.2f} on average, 100.00 at most")
    assert out[-2].split()[-6] == "76.95"

    def duration(spins):
        m = round(spins * advice.SECONDS_PER_SPIN / 60)
        return f"{m} min" if m < 60 else f"{m // 60} h {m % 60} min"
    assert out[-1] == (f"  session length at a live table (60 s a spin): median "
                       f"{duration(q[50])}, 90 % {duration(q[90])}, 99 % {duration(q[99])}")
    assert cli.main(["plan", "--json", "--goal", "0"]) == 0
    import json
    got = json.loads(capsys.readouterr().out)["advice"]
    assert got["mean_loss"] is None and got["length_minutes"] == {"50": 0.0, "90": 0.0, "99": 0.0}


def test_best_unit_answers_thousands_of_units_within_its_time():
    """3000 candidate units: the small chains whole, the large ones by the
    forward pass, every one exact. Before, a queue of small chains held the
    workers waiting for the interpreter and a 10 s search took minutes; a
    deadline is still kept when the budget is short."""
    s = Setting(0.1, 1000, 300, 500)
    got = advice.best_unit(s)
    assert got["exact"] is True and len(got["candidates"]) == 3000
    won = dict(got["candidates"])
    assert got["unit"] == 60 and got["won"] == max(won.values())
    # The smallest unit's chain is far past the exact budget: its chance is
    # the forward pass's, as plan_odds gives it.
    assert won[0.1] == co.plan_odds(setting=s, distributions=False).won
    assert won[60] == pytest.approx(co.plan_odds(60, 1000, 300, 500).won, abs=1e-13)
    start = time.monotonic()
    short = advice.best_unit(s, max_seconds=1)
    assert time.monotonic() - start < 6
    assert short["exact"] is False and any(w is not None for _, w in short["candidates"])
