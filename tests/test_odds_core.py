"""corvane_odds._core: the exact chains and the back-test against independent renditions.

- The live plan's chain against a plain Python chain built from the session's own
  steps (as tests/oracles/session.py plays them) on the interpreter's numbers, with
  no state merged, solved densely with numpy (tests/oracles/plan_dense.py); and
  against the real Corvane_Strategy on the simulated table.
- The estimators' chain against a plain Python recursion on the simulator's float
  arithmetic, and against many runs of the real Corvane_Simulator.
- The back-test against the chain within 99 % intervals.
"""
import _thread
import math
import os
import random
import threading
from fractions import Fraction

import numpy as np
import pytest

from corvane_odds import _core

import Corvane
from tests.oracles.plan_dense import Plan, rendition

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
CHIPS = (0.1, 0.5, 1, 5)
Z99 = 2.5758293035489004


def arrays(d):
    n = d["states"]
    got = {
        "balance": np.frombuffer(d["balance"], dtype=np.float64),
        "high": np.frombuffer(d["high"], dtype=np.float64),
        "code": np.frombuffer(d["code"], dtype=np.int32),
        "win": np.frombuffer(d["win"], dtype=np.float64),
    }
    assert all(len(v) == n for v in got.values())
    return got


# Small settings the dense rendition can take: units 1, 0.5 and 0.1, a dozen
# maximum below the second recovery stake, a unit off the smallest chip,
# whole-number chips (int amounts throughout), an initial balance off the cent grid.
SMALL = [
    pytest.param((1, 20, 5, 10, CHIPS, 1000), id="unit1"),
    pytest.param((0.5, 12, 3, 6, (0.1, 0.5, 1), 1000), id="unit0.5"),
    pytest.param((0.1, 2, 0.5, 1, CHIPS, 1000), id="unit0.1"),
    pytest.param((1, 30, 6, 20, CHIPS, 10), id="dozen-max-refuses-recovery"),
    pytest.param((0.25, 6, 1.4, 3, (0.1, 0.5), 1000), id="unit-off-chip"),
    pytest.param((2, 40, 10, 25, (1, 5, 25), 1000), id="int-chips"),
    pytest.param((1, 20.004, 5, 10, CHIPS, None), id="balance-off-cent"),
    pytest.param((0.3, 7, 1.5, 3.3, (0.2, 1), 2), id="chip0.2-small-max"),
]

FIGURES = ["won", "table_limit", "tied", "lost", "expected_spins", "expected_staked",
           "expected_net"]


@pytest.mark.parametrize("setting", SMALL)
def test_plan_chain_matches_the_raw_python_chain(setting):
    want = rendition(*setting)
    got = _core.plan_chain(*setting)
    for key in FIGURES:
        assert got[key] == pytest.approx(want[key], rel=1e-9, abs=1e-12), key
    assert got["length_quantiles"] == want["length_quantiles"]
    assert got["unit"] == want["unit"] and type(got["unit"]) is type(want["unit"])
    assert sum(got[k] for k in FIGURES[:4]) == pytest.approx(1.0, abs=1e-12)
    # The merged chain holds no more states than the raw one.
    assert 0 < got["states"] <= want["raw_states"]
    # Lengths and final balances: each chance to within the sessions still playing
    # when the chain stopped following them.
    pmf = np.frombuffer(got["length_pmf"])
    assert got["length_rest"] <= 1e-5
    assert pmf.sum() + got["length_rest"] == pytest.approx(1.0, abs=1e-12)
    assert pmf[:len(want["length_pmf"])] == pytest.approx(want["length_pmf"], rel=1e-9, abs=1e-15)
    assert np.frombuffer(got["final_balance"]).tolist() == want["final_balance"]
    assert np.frombuffer(got["final_prob"]) == pytest.approx(
        want["final_prob"], abs=got["length_rest"] + 1e-12)


def test_hand_checked_chain_of_five_states():
    # Balance 10, goal 1, loss limit 8, unit 1 on a chip of 1: the first base bet
    # (2 in all) either wins (11: Won) or leaves 8, where no base bet fits the limit
    # and the recovery of 3 per dozen is refused, so the session ends at 8.
    d = _core.plan_chain(1, 10, 1, 2, [1], None)
    third = Fraction(1, 37)
    assert Fraction(d["won"]).limit_denominator(10**6) == Fraction(24, 37)
    assert Fraction(d["table_limit"]).limit_denominator(10**6) == Fraction(13, 37)
    assert d["tied"] == 0 and d["lost"] == 0
    # Spins: the first bet's result, then after a repeat of the open dozen one
    # more window (sat out), and after any zero the wait for a dozen.
    assert Fraction(d["expected_spins"]).limit_denominator(10**6) == Fraction(25, 18)
    assert d["expected_staked"] == pytest.approx(2.0, abs=1e-12)
    assert Fraction(d["expected_net"]).limit_denominator(10**6) == -2 * third * 1
    assert d["states"] == 5
    a = arrays(d)
    by_code = {int(c): (b, h, w) for c, b, h, w in zip(a["code"], a["balance"], a["high"], a["win"])}
    # before the first dozen; open dozen at streak 1; armed at streak 2;
    # forced and waiting after a zero; armed at streak 2 waiting after a zero.
    assert sorted(by_code) == [0, 3, 37, 45, 105]
    assert by_code[0] == (10.0, 10.0, pytest.approx(24 / 37))
    assert by_code[3] == (10.0, 10.0, pytest.approx(24 / 37))
    assert all(by_code[c][:2] == (8.0, 10.0) and by_code[c][2] == 0 for c in (37, 45, 105))
    assert d["start"] == int(np.flatnonzero(a["code"] == 0)[0])
    # P(length <= 1) = 36/37 * 24/37 > 0.5; P(length <= 2) > 0.9; P(length <= 3) > 0.99.
    assert d["length_quantiles"] == (1, 2, 3)


@pytest.mark.parametrize("args, outcome, spins", [
    # The goal is reached before the first spin.
    ((1, 100, 0, 50, CHIPS, 1000), "won", 0),
    # A loss limit of 0 above the balance rounded to cents: lost before the first spin.
    ((1, 100.004, 10, 0, CHIPS, 1000), "lost", 0),
])
def test_session_that_ends_before_its_first_spin(args, outcome, spins):
    d = _core.plan_chain(*args)
    assert d[outcome] == 1.0
    assert d["states"] == 0 and d["start"] == -1
    assert d["expected_spins"] == spins and d["expected_staked"] == 0
    assert d["length_quantiles"] == (0, 0, 0)
    assert d["expected_net"] == pytest.approx(round(args[1], 2) - args[1])
    assert np.frombuffer(d["length_pmf"]).tolist() == [1.0] and d["length_rest"] == 0
    assert np.frombuffer(d["final_balance"]).tolist() == [round(args[1], 2)]
    assert np.frombuffer(d["final_prob"]).tolist() == [1.0]


@pytest.mark.parametrize("args, outcome", [
    # A dozen maximum below the base stake: the first bet is refused for good.
    ((1, 100, 10, 50, CHIPS, 0.5), "tied"),
    # The same at a balance whose cents differ from the initial balance.
    ((1, 100.004, 10, 50, CHIPS, 0.5), "table_limit"),
    # The loss limit leaves no room for the base stake.
    ((1, 100, 10, 1.5, CHIPS, 1000), "tied"),
])
def test_first_stake_that_can_never_be_placed(args, outcome):
    d = _core.plan_chain(*args)
    assert d[outcome] == pytest.approx(1.0, abs=1e-15)
    # Only a session whose previous result was a zero reads results: until a dozen.
    assert d["expected_spins"] == pytest.approx(1 / 36, rel=1e-12)
    assert d["expected_staked"] == 0 and d["states"] == 1
    assert arrays(d)["code"].tolist() == [0]


def test_arrays_describe_the_states():
    setting = (1, 20, 5, 10, CHIPS, 1000)
    d = _core.plan_chain(*setting)
    a = arrays(d)
    assert d["start"] == 0 and a["code"][0] == 0
    assert a["win"][d["start"]] == d["won"]
    plan = Plan(*setting)
    # Every state is still playing: at or above the loss limit, below the goal,
    # its balance on the cent grid and never above its high.
    assert np.all(a["balance"] >= 20 - 10) and np.all(a["balance"] < 25)
    assert np.all(a["balance"] <= a["high"]) and np.all(a["high"] >= 20)
    assert np.all(np.round(a["balance"], 2) == a["balance"])
    assert np.all((a["win"] >= 0) & (a["win"] <= 1))
    levels = a["code"] >> 7
    assert levels.max() >= 1 and levels.max() <= 11
    assert plan.UNIT == d["unit"]
    # No two states share balance, high and code.
    keys = set(zip(a["balance"].tolist(), a["high"].tolist(), a["code"].tolist()))
    assert len(keys) == d["states"]


# ---------------------------------------------------------------------------
# The back-test against the chain.
# ---------------------------------------------------------------------------

BACKTEST = [
    pytest.param((1, 100, 50, 50, CHIPS, 1000), id="unit1"),
    pytest.param((0.5, 60, 20, 30, CHIPS, 1000), id="unit0.5"),
    pytest.param((0.1, 10, 3, 5, CHIPS, 1000), id="unit0.1"),
    pytest.param((1, 100, 30, 60, CHIPS, 20), id="dozen-max-refuses-recovery"),
    pytest.param((0.25, 30, 10, 15, (0.1, 0.5, 1), 1000), id="unit-off-chip"),
]


def backtest_arrays(d):
    return (np.frombuffer(d["net"], dtype=np.float64), np.frombuffer(d["drawdown"], dtype=np.float64),
            np.frombuffer(d["length"], dtype=np.int32), np.frombuffer(d["staked"], dtype=np.float64))


@pytest.mark.parametrize("setting", BACKTEST)
def test_backtest_agrees_with_the_chain(setting):
    # Fifteen checks at 99 % each: under the sanitizers too, enough sessions
    # that a fixed seed is not one draw away from the edge.
    n = 50000 if SANITIZED else 200000
    chain = _core.plan_chain(*setting)
    bt = _core.backtest(*setting, n, 20261224, 4, per_session=True)
    assert bt["sessions"] == n
    assert bt["won"] + bt["table_limit"] + bt["tied"] + bt["lost"] == n
    for key in ("won", "table_limit", "tied", "lost"):
        p = chain[key]
        half = Z99 * math.sqrt(max(p * (1 - p), 1e-12) / n) + 1 / n
        assert abs(bt[key] / n - p) <= half, (key, bt[key] / n, p)
    net, drawdown, length, staked = backtest_arrays(bt)
    assert int(length.sum()) == bt["spins"]
    for values, mean in ((length, chain["expected_spins"]), (staked, chain["expected_staked"]),
                         (net, chain["expected_net"])):
        half = Z99 * values.std() / math.sqrt(n)
        assert abs(values.mean() - mean) <= half, (values.mean(), mean)
    # The share of sessions ended by each length quantile straddles its level.
    for q, level in zip(chain["length_quantiles"], (0.5, 0.9, 0.99)):
        below, upto = np.mean(length < q), np.mean(length <= q)
        slack = Z99 * math.sqrt(level * (1 - level) / n)
        assert below - slack <= level <= upto + slack
    assert np.all(drawdown >= 0) and np.all(staked >= 0)


def test_backtest_sessions_are_consistent():
    setting = (1, 100, 20, 50, CHIPS, 1000)
    bt = _core.backtest(*setting, 5000, 7, 3, per_session=True)
    net, drawdown, length, staked = backtest_arrays(bt)
    # Won sessions end at or above the goal; the others stall at or above the loss
    # limit; a drawdown never exceeds what the limit allows.
    won = net >= 20
    assert int(won.sum()) == bt["won"]
    assert np.all(net >= -50) and np.all(drawdown >= np.maximum(0, -net))
    assert np.all(np.round(net, 2) == net)
    assert int(np.sum(net == 0)) >= bt["tied"]
    # Every session bets at least once unless it ends with its first stake refused.
    assert np.all(staked[length > 0] >= 0) and np.all((staked > 0) | (net == 0))


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_backtest_is_reproducible_for_a_seed_and_thread_count(threads):
    setting = (1, 100, 30, 50, CHIPS, 1000)
    first = _core.backtest(*setting, 3000, 42, threads, per_session=True)
    again = _core.backtest(*setting, 3000, 42, threads, per_session=True)
    other = _core.backtest(*setting, 3000, 43, threads, per_session=True)
    assert first == again
    assert first["net"] != other["net"]


@pytest.mark.parametrize("setting", [
    (1, 100, 30, 50, CHIPS, 1000),
    (0.1, 10, 3, 5, CHIPS, 1000),
    (0.3, 7, 1.5, 3.3, (0.2, 1), 2),
    (2, 40, 10, 25, (1, 5, 25), 1000),
    (1, 20.004, 5, 10.006, CHIPS, None),
    # Beyond the range of the cent arithmetic: both run on doubles.
    (10**9, 2 * 10**10, 10**10, 10**10, (10**9,), None),
])
def test_backtest_in_cents_plays_the_same_sessions_as_on_doubles(setting):
    cents = _core.backtest(*setting, 3000, 99, 2, per_session=True)
    floats = _core.backtest(*setting, 3000, 99, 2, cents=False, per_session=True)
    assert cents == floats


def test_backtest_streams_differ_between_sessions():
    # Each session has a stream of its own: the two halves are not the same sessions.
    bt = _core.backtest(1, 100, 30, 50, CHIPS, 1000, 2000, 5, 2, per_session=True)
    length = np.frombuffer(bt["length"], dtype=np.int32)
    assert not np.array_equal(length[:1000], length[1000:])


def test_backtest_with_no_sessions():
    bt = _core.backtest(1, 100, 30, 50, CHIPS, 1000, 0, 1, 0, per_session=True)
    assert bt["won"] == bt["spins"] == 0 and bt["net"] == b""
    assert bt["length_hist"] == (b"", b"")


# ---------------------------------------------------------------------------
# The real plug-in on the simulated table.
# ---------------------------------------------------------------------------

@pytest.mark.slow
def test_plan_chain_matches_the_plugin_on_the_simulated_table(tmp_path, monkeypatch):
    from corvane_workbench import player

    setting = dict(base_unit=1, balance=20, goal=5, max_loss=10)
    chain = _core.plan_chain(1, 20, 5, 10, CHIPS, 1000)
    monkeypatch.setattr(Corvane, "print", lambda *a, **k: None, raising=False)
    n = 300 if SANITIZED else 3000
    counts = {"Won": 0, "Table Limit": 0, "Tied": 0, "Lost": 0}
    spins = []
    for seed in range(n):
        # Outcomes only: no database rows or .eml reports (each report draws a chart).
        played = player.play(seed=seed, chips=list(CHIPS), data_dir=tmp_path, out=None,
                                   verbose=False, live_stats=False, records="memory",
                                   reports=False, **setting)
        assert played.error is None
        counts[played.outcome] += 1
        spins.append(len(played.table.rounds))
    for key, outcome in (("won", "Won"), ("table_limit", "Table Limit"), ("tied", "Tied"),
                         ("lost", "Lost")):
        p = chain[key]
        half = Z99 * math.sqrt(max(p * (1 - p), 1e-12) / n) + 1 / n
        assert abs(counts[outcome] / n - p) <= half, (outcome, counts[outcome] / n, p)
    half = Z99 * np.std(spins) / math.sqrt(n)
    assert abs(np.mean(spins) - chain["expected_spins"]) <= half


# ---------------------------------------------------------------------------
# The estimators' simulated session.
# ---------------------------------------------------------------------------

def estimator_rendition(base_unit, initial_balance, goal, max_loss):
    """The chance of "yes", by recursion over (balance, losses in a row) on the
    simulator's own arithmetic (no cycles on these settings)."""
    memo = {}
    stakes = [round(16 * base_unit, 2)]

    def stake(c):
        while len(stakes) <= c:
            stakes.append(round(2 * stakes[-1] + 2 * base_unit, 2))
        return stakes[c]

    def chance(balance, c):
        if not (balance < initial_balance + goal and
                balance - stake(c) >= initial_balance - max_loss):
            return 1.0 if balance >= initial_balance + goal else 0.0
        key = (balance, c)
        if key in memo:
            return memo[key]
        after = round(balance - stake(c), 2)
        straight = round(after + 36 * 2 ** c * base_unit, 2)
        six = round(after + 6 * (0.5 * round(stake(c) - 6 * 2 ** c * base_unit, 2)), 2)
        value = (6 / 37 * chance(straight, 0) + 12 / 37 * chance(six, 0)
                 + 19 / 37 * chance(after, c + 1))
        memo[key] = value
        return value

    import sys
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        return chance(round(initial_balance, 2), 0), len(memo)
    finally:
        sys.setrecursionlimit(old)


ESTIMATOR = [
    (1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150),
    (1, 100, 50, 50), (3, 100, 40, 90), (0.25, 50, 12.5, 20.3), (2, 30.004, 7, 15),
    (10, 100, 50, 100), (1, 100, 0, 50),
]


@pytest.mark.parametrize("args", ESTIMATOR)
def test_estimator_chain_matches_the_python_recursion(args):
    want, states = estimator_rendition(*args)
    got = _core.estimator_chain(*args)
    assert got["won"] == pytest.approx(want, rel=1e-12, abs=1e-15)
    assert got["states"] == states


def test_estimator_chain_follows_the_float_comparisons():
    # The same game in base units, yet one loss-limit comparison falls the other way
    # in binary floats: the two chances differ.
    a = _core.estimator_chain(0.1, 100, 20, 50)["won"]
    b = _core.estimator_chain(1, 1000, 200, 500)["won"]
    assert abs(a - b) > 1e-3


@pytest.mark.parametrize("args", [(1, 100, 10, 50), (0.5, 200, 100, 150), (1, 100, 50, 50)])
def test_estimator_chain_matches_the_real_simulator(args):
    n = 2000 if SANITIZED else 20000
    p = _core.estimator_chain(*args)["won"]
    state = random.getstate()
    try:
        random.seed(1234)
        wins = sum(Corvane.Corvane_Simulator(*args) == "yes" for _ in range(n))
    finally:
        random.setstate(state)
    assert abs(wins / n - p) <= Z99 * math.sqrt(p * (1 - p) / n) + 1 / n


def test_estimator_chain_edge_cases():
    # A first stake over the loss limit: no spin, "no".
    assert _core.estimator_chain(10, 100, 50, 100)["won"] == 0.0
    assert _core.estimator_chain(1, 100, 0, 50) == {"won": 1.0, "states": 0}
    with pytest.raises(ValueError, match="first stake of 0"):
        _core.estimator_chain(0.0001, 100, 10, 50)


# ---------------------------------------------------------------------------
# Arguments, budget, progress and interruption.
# ---------------------------------------------------------------------------

PLAN_OK = (1, 100, 10, 50, CHIPS, 1000)


@pytest.mark.parametrize("index, value, error, text", [
    (0, 0, ValueError, "base_unit must be positive"),
    (0, -1, ValueError, "base_unit must be positive"),
    (0, "1", TypeError, "base_unit must be a number"),
    (0, None, TypeError, "base_unit must be a number"),
    (1, -5, ValueError, "initial_balance must be positive"),
    (1, float("nan"), ValueError, "initial_balance must be a finite number"),
    (2, -1, ValueError, "goal must not be negative"),
    (2, float("inf"), ValueError, "goal must be a finite number"),
    (3, -0.5, ValueError, "max_loss must not be negative"),
    (3, [50], TypeError, "max_loss must be a number"),
    (1, 10**30, ValueError, "initial_balance is too large"),
    (4, [], ValueError, "chips must hold at least one chip value"),
    (4, "0.1", TypeError, "chips must be a sequence"),
    (4, [0, 1], ValueError, "each chip value must be positive"),
    (4, [0.1, "x"], TypeError, "each chip value must be a number"),
    (5, -1, ValueError, "dozen_max must not be negative"),
    (5, "1000", TypeError, "dozen_max must be a number"),
])
def test_argument_errors(index, value, error, text):
    args = list(PLAN_OK)
    args[index] = value
    with pytest.raises(error, match=text):
        _core.plan_chain(*args)
    with pytest.raises(error, match=text):
        _core.backtest(*args, 10, 1)
    if index < 4:
        with pytest.raises(error, match=text):
            _core.estimator_chain(*args[:4])


@pytest.mark.parametrize("call", [
    lambda: _core.plan_chain(*PLAN_OK, max_states=0),
    lambda: _core.plan_chain(*PLAN_OK, progress=5),
    lambda: _core.backtest(*PLAN_OK, -1, 1),
    lambda: _core.backtest(*PLAN_OK, 1.5, 1),
    lambda: _core.backtest(*PLAN_OK, 10, "seed"),
    lambda: _core.backtest(*PLAN_OK, 10, 1, -2),
    lambda: _core.plan_chain(*PLAN_OK[:5]),
    lambda: _core.plan_chain(*PLAN_OK, 7),
])
def test_other_argument_errors(call):
    with pytest.raises((TypeError, ValueError)):
        call()


def test_numpy_numbers_are_numbers():
    d = _core.plan_chain(np.float64(1.0), np.int64(20), 5, 10, np.array([0.1, 0.5]), 1000)
    assert d["won"] == _core.plan_chain(1.0, 20, 5, 10, [0.1, 0.5], 1000)["won"]


@pytest.mark.parametrize("budget", [dict(max_states=1000), dict(max_bytes=10**6)])
def test_budget_exceeded_before_the_solve(budget):
    with pytest.raises(_core.BudgetExceeded) as info:
        _core.plan_chain(1, 1000, 200, 500, CHIPS, 1000, **budget)
    e = info.value
    assert e.states > 1000 and e.bytes > 10**6
    assert (e.max_states, e.max_bytes) == (budget.get("max_states", 5e6), budget.get("max_bytes", 1e9))
    assert "states" in str(e)


def test_default_budget_admits_the_large_setting():
    if SANITIZED:
        pytest.skip("the large chain is too slow under the sanitizers")
    d = _core.plan_chain(1, 1000, 200, 500, CHIPS, 1000)
    assert d["states"] > 10**6
    assert 0 < d["won"] < 1


class Stop(Exception):
    pass


# Ten thousand sessions of a unit of a cent a hundred thousand units from the goal:
# billions of spins each, more than any test can wait for.
ENDLESS = (0.01, 10**6, 10**5, 5 * 10**5, (0.01,), None, 10**4, 1)


def test_progress_is_reported_and_can_stop_the_work():
    seen = []

    def progress(share):
        seen.append(share)
        if len(seen) == 2:
            raise Stop

    args = (1, 1000, 200, 500, CHIPS, 1000)
    with pytest.raises(Stop):
        _core.plan_chain(*args, progress=progress)
    assert len(seen) == 2 and all(0 <= s <= 1 for s in seen)
    seen.clear()
    with pytest.raises(Stop):
        _core.backtest(*ENDLESS, 2, progress=progress)
    assert len(seen) == 2


def test_ctrl_c_stops_a_backtest():
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _core.backtest(*ENDLESS, 4)
    finally:
        timer.cancel()


def test_ctrl_c_stops_a_chain():
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _core.plan_chain(1, 1000, 200, 500, CHIPS, 1000)
    finally:
        timer.cancel()


def test_progress_reaches_the_end():
    seen = []
    _core.plan_chain(1, 100, 50, 50, CHIPS, 1000, progress=seen.append)
    assert seen and seen == sorted(seen) and seen[-1] == 1.0
