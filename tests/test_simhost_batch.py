"""Many sessions of the real plug-in: statistics recomputed from the stored rows,
results independent of the number of jobs, and the exact chances beside them."""
import contextlib
import csv
import io
import re
import sqlite3
import sys
import types

import numpy as np
import pytest

from corvane_workbench import demo as corvane_demo
from corvane_workbench import simbatch
from corvane_workbench import simstore
from tests.support.workbench_cli import QUIET, demo

SESSIONS = 24
SETTINGS = {"seed": 300, "chips": [0.1, 0.5, 1, 5], "base_unit": 1, "balance": 100,
            "goal": 20, "max_loss": 50, "dozen_max": 1000, "max_rounds": 20000,
            "max_idle_rounds": 500}


def fake_odds(**plan):
    """A stand-in for the odds tool with fixed answers."""
    mod = types.ModuleType("corvane_odds")
    mod.calls = []

    def plan_odds(base_unit, balance, goal, max_loss, chips=(0.1, 0.5, 1, 5), dozen_max=1000):
        mod.calls.append(("plan", base_unit, balance, goal, max_loss, tuple(chips), dozen_max))
        return types.SimpleNamespace(method="exact", margin=0.0, unit=base_unit, snapped=False,
                                     **plan)

    def estimator_odds(base_unit, balance, goal, max_loss):
        mod.calls.append(("estimator", base_unit, balance, goal, max_loss))
        return types.SimpleNamespace(won=0.6101, band95=(0.6005, 0.6197))

    mod.plan_odds, mod.estimator_odds = plan_odds, estimator_odds
    return mod


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """One small batch through the demo's main, two worker processes."""
    data = tmp_path_factory.mktemp("batch")
    export = data / "spins.csv"
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = corvane_demo.main(["--data-dir", str(data), "--sessions", str(SESSIONS),
                                    "--jobs", "2", "--seed", "300", "--export", str(export),
                                    *QUIET])
    assert status == 0, out.getvalue() + err.getvalue()
    return data, out.getvalue(), export


def test_shares_and_statistics_are_those_of_the_stored_rows(batch):
    data, out, _ = batch
    batch_id = int(re.search(r"\(batch (\d+), sessions rows", out).group(1))
    rows = simstore.Store(data).batch_sessions(batch_id)
    assert len(rows) == SESSIONS
    assert [r["seed"] for r in rows] == list(range(300, 300 + SESSIONS))

    for outcome in simbatch.OUTCOMES:
        k = sum(1 for r in rows if r["outcome"] == outcome)
        low, high = simbatch.wilson(k, SESSIONS)
        line = re.search(rf"^  {re.escape(outcome)} +(\d+) +(\S+)% +(\S+) to (\S+)", out, re.M)
        assert line, outcome
        assert int(line.group(1)) == k
        assert float(line.group(2)) == round(100 * k / SESSIONS, 2)
        assert (float(line.group(3)), float(line.group(4))) == \
            (round(100 * low, 2), round(100 * high, 2))

    con = sqlite3.connect(data / simstore.DB_NAME)
    try:
        points = {sid: [(b, s) for b, s in con.execute(
            "SELECT balance, stake FROM points WHERE session_id = ? ORDER BY idx", (sid,))]
            for sid in (r["id"] for r in rows)}
        pockets = dict(con.execute("SELECT session_id, COUNT(*) FROM pockets GROUP BY session_id"))
    finally:
        con.close()

    def drawdown(balances):
        b = np.array(balances, dtype=float)
        return float(np.max(np.maximum.accumulate(b) - b))

    net = [r["final_balance"] - r["initial_balance"] for r in rows]
    spins = [r["spins"] for r in rows]
    drawdowns = [drawdown([b for b, _ in points[r["id"]]]) for r in rows]
    assert spins == [pockets[r["id"]] - 1 for r in rows]
    for label, values in (("net result", net), ("max drawdown", drawdowns),
                          ("session length", spins)):
        m = re.search(rf"{label}: +mean (\S+?)(?: spins)?, 5 % (\S+), median (\S+), 95 % (\S+)$",
                      out, re.M)
        # The shared quantile: the inverse of the empirical distribution.
        expected = [np.mean(values)] + list(np.quantile(values, [0.05, 0.5, 0.95],
                                                        method="inverted_cdf"))
        assert [float(v) for v in m.groups()] == pytest.approx(
            [round(v, 2) for v in expected], abs=0.0051), label

    staked = sum(s for pts in points.values() for _, s in pts if s is not None)
    m = re.search(r"total staked: +(\S+); net loss per unit staked (\S+) "
                  r"\(house edge 1/37 = 0\.0270\)", out)
    assert float(m.group(1)) == pytest.approx(staked, abs=0.005)
    assert float(m.group(2)) == pytest.approx(-sum(net) / staked, abs=0.00005)


def test_the_export_has_every_spin_of_every_session(batch):
    data, out, export = batch
    with open(export, newline="", encoding="utf-8") as fh:
        rows = list(csv.DictReader(fh))
    batch_id = int(re.search(r"\(batch (\d+), sessions rows", out).group(1))
    stored = simstore.Store(data).batch_sessions(batch_id)
    for k, session in enumerate(stored, 1):
        mine = [r for r in rows if r["session"] == str(k)]
        assert sum(1 for r in mine if r["pocket"] != "") == session["spins"]
        assert [int(r["spin"]) for r in mine] == list(range(1, len(mine) + 1))
        last = mine[-1]["balance"]
        assert float(last) == session["final_balance"]


def test_the_batch_chart_is_written(batch):
    _, out, _ = batch
    path = re.search(r"chart: +(\S+\.png)", out).group(1)
    from PIL import Image
    with Image.open(path) as im:
        assert im.size == (1100, 450)


def test_results_do_not_depend_on_the_number_of_jobs(tmp_path):
    n = 8
    alone, _ = simbatch.run(SETTINGS, n, jobs=1, data_dir=tmp_path)
    shared, _ = simbatch.run(SETTINGS, n, jobs=3, data_dir=tmp_path)
    keys = ("seed", "outcome", "final", "spins", "staked_cents", "drawdown")
    assert [[r[k] for k in keys] for r in alone] == [[r[k] for k in keys] for r in shared]
    assert [r["record"]["pockets"] for r in alone] == [r["record"]["pockets"] for r in shared]
    # Different seeds really play different sessions.
    assert len({tuple(r["record"]["pockets"]) for r in alone}) == n


@pytest.mark.parametrize("k, n, low, high", [
    # Wilson 95 % intervals worked out from the closed form.
    (0, 24, 0.0, 0.1380),
    (24, 24, 0.8620, 1.0),
    (12, 24, 0.3143, 0.6857),
    (5123, 10000, 0.5025, 0.5221),
])
def test_wilson_interval(k, n, low, high):
    assert simbatch.wilson(k, n) == pytest.approx((low, high), abs=0.00006)


@pytest.mark.parametrize("balances, fall", [
    ([100, 98.0, 101.0, 95.0, 120.0], 6.0),
    ([100, 110, 120], 0),
    ([100, 60.5, 130, 40.25], 89.75),
])
def test_max_drawdown(balances, fall):
    assert simbatch.max_drawdown(balances) == fall


def test_exact_chances_stand_beside_the_measured_shares(tmp_path, capsys, monkeypatch):
    n = 6
    results, _ = simbatch.run(SETTINGS, n, jobs=1, data_dir=tmp_path)
    won = sum(1 for r in results if r["outcome"] == "Won")
    assert 0 < won < n
    tool = fake_odds(won=won / n, table_limit=0.0, tied=0.0, lost=1.0)
    monkeypatch.setitem(sys.modules, "corvane_odds", tool)
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--sessions", str(n),
                          "--seed", "300", "--chips", "0.1,0.5,1,5", "--dozen-max", "1000",
                          *QUIET)
    assert status == 0
    assert tool.calls == [("plan", 1, 100, 20, 50, (0.1, 0.5, 1, 5), 1000)]
    assert re.search(rf"^  Won +{won} +\S+% +\S+ to \S+ +{100 * won / n:.2f}% +yes$", out, re.M)
    # No stalled session at all would make 0 exact Table Limit plausible; some stalled here.
    assert re.search(r"^  Table Limit +[1-9]\d* +\S+% +\S+ to \S+ +0\.00% +NO$", out, re.M)
    assert re.search(r"^  Lost +0 +0\.00% +0\.00 to \S+ +100\.00% +NO$", out, re.M)


def without_libraries():
    """The odds tool as it is without its extra: every answer needs numpy."""
    mod = types.ModuleType("corvane_odds")

    def missing(*args, **kwargs):
        raise ModuleNotFoundError("No module named 'numpy'", name="numpy")

    mod.plan_odds = mod.estimator_odds = missing
    return mod


MISSING = "unavailable (numpy is not installed: install the project with its odds extra)"


def test_without_the_odds_tools_libraries_the_batch_says_so(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane_odds", without_libraries())
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--sessions", "2", *QUIET)
    assert status == 0
    assert f"exact chance of the plan: {MISSING}" in out
    assert "inside?" not in out


def test_the_demo_ends_with_the_estimate_its_exact_value_and_the_plan_played(
        tmp_path, capsys, monkeypatch):
    tool = fake_odds(won=0.1734, table_limit=0.8, tied=0.0266, lost=0.0)
    monkeypatch.setitem(sys.modules, "corvane_odds", tool)
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--no-install", "--quiet")
    assert status == 0
    pct = re.search(r"Corvane_Percentage\(1, 100, 20, 50\) -> (\S+)", out).group(1)
    tail = out[out.index("How good are these settings?"):].splitlines()
    inside = "inside" if 60.05 <= float(pct) <= 61.97 else "OUTSIDE"
    assert tail[1] == (f"  Corvane_Percentage's model, exact value: 61.01 %; its 10000-session "
                       f"estimate falls in 60.05 to 61.97 95 times in 100 (this one, {pct}, "
                       f"{inside})")
    assert tail[2] == ("  the plan actually played, chance of Won: 17.34 % (exact; Table Limit "
                       "80.00 %, Tied 2.66 %, Lost 0.00 %)")
    assert ("estimator", 1, 100, 20, 50) in tool.calls


def test_without_the_odds_tools_libraries_the_demo_ends_saying_so(tmp_path, capsys,
                                                                   monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane_odds", without_libraries())
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--no-install", "--quiet")
    assert status == 0
    tail = out[out.index("How good are these settings?"):].splitlines()
    assert tail[1:] == [
        f"  Corvane_Percentage's model, exact value: {MISSING}",
        f"  the plan actually played, chance of Won: {MISSING}"]
