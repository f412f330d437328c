"""The goal x max-loss map: one pass per loss limit for all goals, each cell its own chain."""
import _thread
import math
import threading

import numpy as np
import pytest

from corvane_odds import _core, _engine, sweeps

CHIPS = (0.1, 0.5, 1, 5)
OUTCOMES = ("won", "table_limit", "tied", "lost")

# (base unit, balance, chips, dozen max, goals, max losses): goals unsorted and
# repeated, a goal of 0 (won at once), a max loss of 0 (the first bet refused),
# a dozen maximum that refuses the recovery, a unit off its chips, int chips,
# a balance off the cent grid (lost at once with no loss allowed).
MAPS = [
    pytest.param((1, 100, CHIPS, 1000, [10, 0, 30, 20, 10], [0, 10, 30, 50]), id="unit1"),
    pytest.param((0.5, 60, CHIPS, 20, [5, 20, 12.5], [8, 30]), id="dozen-max-refuses-recovery"),
    pytest.param((0.25, 30, (0.1, 0.5, 1), 1000, [2, 10, 6], [3, 15]), id="unit-off-chip"),
    pytest.param((2, 40, (1, 5, 25), 1000, [10, 4], [25, 6]), id="int-chips"),
    pytest.param((1, 20.004, CHIPS, None, [5, 2.5], [0, 10]), id="balance-off-cent"),
]


def as_map(d, rows, cols):
    out = {k: np.frombuffer(d[k], dtype=np.float64).reshape(rows, cols) for k in OUTCOMES}
    out["states"] = np.frombuffer(d["states"], dtype=np.int64).reshape(rows, cols)
    return out


@pytest.mark.parametrize("case", MAPS)
def test_every_cell_is_its_own_chain(case):
    unit, balance, chips, dozen_max, goals, losses = case
    m = as_map(_core.plan_chain_goals(unit, balance, goals, losses, chips, dozen_max),
               len(losses), len(goals))
    for i, ml in enumerate(losses):
        for j, g in enumerate(goals):
            alone = _core.plan_chain(unit, balance, g, ml, chips, dozen_max)
            for k in OUTCOMES:
                assert m[k][i, j] == pytest.approx(alone[k], abs=1e-12), (g, ml, k)
            assert m["states"][i, j] == alone["states"]


def test_the_large_map_cell_by_cell():
    goals, losses = [40, 200, 120], [100, 500]
    m = as_map(_core.plan_chain_goals(1, 1000, goals, losses, CHIPS, 1000), 2, 3)
    for i, ml in enumerate(losses):
        for j, g in enumerate(goals):
            alone = _core.plan_chain(1, 1000, g, ml, CHIPS, 1000)
            assert abs(m["won"][i, j] - alone["won"]) <= 1e-12
            assert m["states"][i, j] == alone["states"]


def test_cells_over_the_budget_are_left_out_and_the_rest_exact():
    goals, losses = [10, 50, 100], [50, 150]
    budget = 60000
    m = as_map(_core.plan_chain_goals(1, 100, goals, losses, CHIPS, 1000, max_states=budget),
               2, 3)
    over = 0
    for i, ml in enumerate(losses):
        for j, g in enumerate(goals):
            size = _core.plan_states(1, 100, g, ml, CHIPS, 1000)["states"]
            if size > budget:
                over += 1
                assert math.isnan(m["won"][i, j]) and m["states"][i, j] == -1
                with pytest.raises(_core.BudgetExceeded):
                    _core.plan_chain(1, 100, g, ml, CHIPS, 1000, max_states=budget)
            else:
                assert m["states"][i, j] == size
                assert m["won"][i, j] == _core.plan_chain(1, 100, g, ml, CHIPS, 1000)["won"]
    assert 0 < over < 6


def test_any_thread_count_gives_the_same_map():
    args = (1, 100, [10, 20, 40], [20, 40, 60, 80], CHIPS, 1000)
    one = _core.plan_chain_goals(*args, threads=1)
    assert _core.plan_chain_goals(*args, threads=3) == one == _core.plan_chain_goals(*args)


@pytest.mark.parametrize("call, error", [
    (lambda: _core.plan_chain_goals(1, 100, "10", [50], CHIPS, 1000), TypeError),
    (lambda: _core.plan_chain_goals(1, 100, [10], 50, CHIPS, 1000), TypeError),
    (lambda: _core.plan_chain_goals(1, 100, [-1], [50], CHIPS, 1000), ValueError),
    (lambda: _core.plan_chain_goals(1, 100, [10], [float("inf")], CHIPS, 1000), ValueError),
    (lambda: _core.plan_chain_goals(1, 100, [10], [50], CHIPS, 1000, threads=-1), ValueError),
    (lambda: _core.plan_chain_goals(0, 100, [10], [50], CHIPS, 1000), ValueError),
    (lambda: _core.plan_chain_goals(1, 100, [10], [50], CHIPS, 1000, progress=3), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_an_empty_map():
    d = _core.plan_chain_goals(1, 100, [], [50], CHIPS, 1000)
    assert d["won"] == b"" and d["states"] == b""


class Stop(Exception):
    pass


def test_progress_is_told_and_can_stop_the_map():
    seen = []

    def progress(share):
        seen.append(share)
        if len(seen) == 2:
            raise Stop

    with pytest.raises(Stop):
        _core.plan_chain_goals(1, 1000, [100, 200], [300, 400, 500], CHIPS, 1000, threads=2,
                               progress=progress)
    assert len(seen) == 2 and all(0 <= s <= 1 for s in seen)


def test_ctrl_c_stops_a_map():
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _core.plan_chain_goals(1, 1000, [100, 200], [300, 400, 500], CHIPS, 1000, threads=2)
    finally:
        timer.cancel()


def test_the_python_map_gives_plan_odds_for_the_exact_cells():
    goals, losses = [10, 30], [20, 60]
    cells = sweeps.plan_map(1, 100, goals, losses, max_states=20000, solve="chain")
    alone = {(g, ml): _engine.plan(sweeps.Setting(1, 100, g, ml), 20000, 10 ** 9)
             for g in goals for ml in losses
             if _core.plan_states(1, 100, g, ml, CHIPS, 1000)["states"] <= 20000}
    assert set(cells) == set(alone) and 0 < len(cells) < 4
    for key, plan in cells.items():
        assert plan.method == "exact" and plan.states == alone[key]["states"]
        assert [getattr(plan, k) for k in OUTCOMES] == [alone[key][k] for k in OUTCOMES]
    # By default the cells past the chain's budget come from the zone solve's
    # forward pass over the highs.
    every = sweeps.plan_map(1, 100, goals, losses, max_states=20000, threads=2)
    assert set(every) == {(g, ml) for g in goals for ml in losses}
    for key, plan in every.items():
        assert plan.method == "exact"
        if key in alone:
            assert plan.states == alone[key]["states"]
            assert [getattr(plan, k) for k in OUTCOMES] == [alone[key][k] for k in OUTCOMES]
        else:
            z = _engine.forward(sweeps.Setting(1, 100, *key), 10 ** 9)
            assert plan.states is None and plan.held["work"] == z["work"]
            assert [getattr(plan, k) for k in OUTCOMES] == [z[k] for k in OUTCOMES]
            want = _core.plan_chain(1, 100, *key, CHIPS, 1000)
            assert plan.won == pytest.approx(want["won"], abs=1e-12)
