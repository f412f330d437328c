"""The corvane-odds command: output, JSON, errors, snapping, the budget rule, charts."""
import json
import os
import subprocess
import sys

import pytest
from PIL import Image

import corvane_odds
from corvane_odds import cli

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
SETTING = ["--base-unit", "1", "--balance", "100", "--goal", "50", "--max-loss", "50"]
# A setting whose whole chain and zone solve both take longer than half a second.
BIG = ("--base-unit", "0.1", "--balance", "1000", "--goal", "300", "--max-loss", "500")
OUTCOMES = ("won", "table_limit", "tied", "lost")


def run(capsys, *argv):
    assert cli.main(list(argv)) == 0
    out, err = capsys.readouterr()
    return out, err


def run_json(capsys, *argv):
    out, err = run(capsys, *argv, "--json")
    assert err == ""          # no progress bar, no chatter with --json
    return json.loads(out)


def test_plan_json_is_the_exact_chance_in_points(capsys):
    data = run_json(capsys, "plan", *SETTING)
    exact = corvane_odds.plan_odds(1, 100, 50, 50)
    plan = data["plan"]
    assert plan["method"] == "exact" and plan["margin"] == 0.0
    for k in OUTCOMES:
        assert plan[k] == 100 * getattr(exact, k)
    assert sum(plan[k] for k in OUTCOMES) == pytest.approx(100.0, abs=1e-9)
    assert plan["expected_net"] == exact.expected_net
    assert set(plan["length_quantiles"]) == {"50", "90", "99"}
    assert data["setting"] == {"base_unit": 1, "unit": 1.0, "snapped": False, "balance": 100,
                               "goal": 50, "max_loss": 50, "chips": [0.1, 0.5, 1, 5],
                               "dozen_max": 1000}


def test_plan_text_names_the_method_and_why(capsys):
    out, _ = run(capsys, "plan", *SETTING)
    assert "live plan: exact" in out
    assert "why: the chain has" in out
    assert f"Won          {100 * corvane_odds.plan_odds(1, 100, 50, 50).won:6.2f} %" in out


def test_estimator_json_has_the_model_and_its_band(capsys):
    data = run_json(capsys, "estimator", *SETTING)["estimator"]
    e = corvane_odds.estimator_odds(1, 100, 50, 50)
    assert data["won"] == 100 * e.won
    assert data["band95"] == [100 * b for b in e.band95]
    assert data["band95"][0] < data["won"] < data["band95"][1]


def test_compare_lists_every_chip_and_the_unit(capsys):
    # A short goal and loss keep the 0.1 chain small; the rows are what is checked.
    data = run_json(capsys, "compare", "--base-unit", "0.25", "--balance", "100", "--goal", "5",
                    "--max-loss", "10")["compare"]
    units = [r["base_unit"] for r in data["units"]]
    assert units == [0.1, 0.25, 0.5, 1, 5]
    assert sum(r["pick_share"] for r in data["units"] if "pick_share" in r) == pytest.approx(100)
    assert "pick_share" not in data["units"][1]
    best = max(r["plan_won"] for r in data["units"])
    assert data["best_won"] == best
    assert data["best_units"] == [r["base_unit"] for r in data["units"] if r["plan_won"] == best]


def test_sweep_json_and_tie_text(capsys):
    argv = ["sweep", "--balance", "100", "--goals", "10,20", "--max-losses", "30,50",
            "--chips", "0.5,1", "--units", "0.75"]
    data = run_json(capsys, *argv)
    cells = data["cells"]
    assert [(c["goal"], c["max_loss"]) for c in cells] == [(10, 30), (10, 50), (20, 30), (20, 50)]
    for c in cells:
        assert set(c) >= {"units", "best_units", "best_won", "tied", "noisy_pick_won"}
    tied = [c for c in cells if c["tied"]]
    assert tied and all(c["best_units"] == [0.5, 0.75] for c in tied)
    out, _ = run(capsys, *argv)
    assert "best base unit for the live plan: 0.5, 0.75 (tied)" in out


def test_backtest_json_is_reproducible(capsys):
    argv = ["backtest", *SETTING, "--sessions", "5000", "--seed", "9", "--threads", "2"]
    a = run_json(capsys, *argv)["backtest"]
    b = run_json(capsys, *argv)["backtest"]
    assert a == b
    assert a["sessions"] == 5000 and a["threads"] == 2
    for k in OUTCOMES:
        lo, hi = a[k + "_ci95"]
        assert 0 <= lo <= a[k] <= hi <= 100
    assert set(a["length"]) == {"mean", "q50", "q90", "q99"}


@pytest.mark.parametrize("argv, says", [
    (["plan", "--base-unit", "0"], "base unit must be positive"),
    (["plan", "--base-unit", "-1"], "base unit must be positive"),
    (["estimator", "--goal", "-5"], "goal must not be negative"),
    (["compare", "--max-loss", "-0.01"], "max loss must not be negative"),
    (["plan", "--balance", "abc"], "argument --balance: 'abc' is not a number"),
    (["plan", "--goal", "nan"], "not a finite number"),
    # Read as an exact int, refused up front rather than by the core.
    (["plan", "--balance", "12345678901234567891"],
     "balance is too large (at most 1e12 in size), not 12345678901234567891"),
    (["backtest", "--goal", "2e12"], "goal is too large"),
    (["sweep", "--goals", "10,x"], "argument --goals: 'x' is not a number"),
    (["plan", "--chips", "1,1.0"], "chip value 1.0 is given twice"),
    (["plan", "--chips", "0.015,1"], "chip value 0.015 is not a whole number of cents"),
    (["plan", "--chips", "0,1"], "chip value must be positive"),
    (["plan", "--dozen-max", "0"], "dozen maximum must be positive"),
    (["backtest", "--sessions", "0"], "argument --sessions"),
    (["estimator", "--base-unit", "0.0001"], "base unit must be at least 0.01 (one cent)"),
    (["sweep", "--max-losses", "10,-1"], "max loss must not be negative"),
    (["frobnicate"], "invalid choice"),
])
def test_settings_it_cannot_model_exit_with_status_2(capsys, argv, says):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert says in err


@pytest.mark.parametrize("argv, note, unit", [
    (["--base-unit", "0.25"], "base unit 0.25 is off the chip grid of 0.1: the plug-in snaps it "
                              "down to 0.2", 0.2),
    (["--base-unit", "0.05"], "base unit 0.05 is below the smallest chip 0.1: the plug-in "
                              "raises it to 0.1", 0.1),
    (["--base-unit", "7", "--chips", "5,25"], "base unit 7 is off the chip grid of 5: the plug-in "
                                              "snaps it down to 5", 5),
])
def test_a_unit_off_the_chip_grid_is_snapped_and_said(capsys, argv, note, unit):
    # A short goal and loss: the chain of a 0.1 unit stays small.
    out, _ = run(capsys, "plan", *argv, "--goal", "5", "--max-loss", "10")
    assert f"note: {note}" in out
    data = run_json(capsys, "plan", *argv, "--goal", "5", "--max-loss", "10")
    assert data["plan"]["snapped"] and data["plan"]["snap_note"] == note
    assert data["plan"]["unit"] == unit and type(data["plan"]["unit"]) is type(unit)
    direct = corvane_odds.plan_odds(unit, 100, 5, 10, chips=data["setting"]["chips"])
    assert data["plan"]["won"] == 100 * direct.won


def test_over_the_state_budget_it_says_so_and_back_tests(capsys):
    # Past the whole chain's states the zone solve gives every figure exactly;
    # the lengths come from a back-test, and the output says which is which.
    argv = ["plan", *SETTING, "--max-states", "1000", "--precision", "1"]
    out, _ = run(capsys, *argv)
    assert "live plan: exact (the session lengths by back-test)" in out
    assert "over its budget of 1000 states" in out and "the zone solve found every figure" in out
    plan = run_json(capsys, *argv)["plan"]
    assert plan["method"] == "exact" and plan["distributions"] == "back-test"
    assert "won" in plan["exact_figures"] and "length_quantiles" in plan["estimated_figures"]
    assert plan["won"] == pytest.approx(100 * corvane_odds.plan_odds(1, 100, 50, 50).won, abs=1e-10)
    # Too little time for the zone solve as well: every figure by back-test.
    argv = ["plan", *BIG, "--max-states", "1000", "--max-seconds", "0.5", "--precision", "1"]
    out, _ = run(capsys, *argv)
    assert "live plan: back-test, " in out and " points" in out
    assert "over its budget of 1000 states" in out and "back-test to ±1.0 points instead" in out
    assert "the zone solve would take about" in out
    plan = run_json(capsys, *argv)["plan"]
    assert plan["method"] == "back-test"
    assert plan["exact_figures"] == [] and "won" in plan["estimated_figures"]
    exact = 100 * corvane_odds.plan_odds(0.1, 1000, 300, 500, solve="zone",
                                         distributions=False).won
    # The 95 % half-width is about one point; five of them would be a wrong plan.
    assert abs(plan["won"] - exact) < 5 * plan["margin"]


def test_over_the_time_budget_it_says_so(capsys):
    plan = run_json(capsys, "plan", *BIG, "--max-seconds", "0.5", "--precision", "2")["plan"]
    assert plan["method"] == "back-test"
    assert "would take about" in plan["reason"] and "over the budget of 0.5 s" in plan["reason"]
    assert plan["method_text"].startswith(f"back-test, {plan['sessions']} sessions, ±")


@pytest.mark.parametrize("command, extra", [
    ("plan", []),
    ("plan", ["--max-states", "1000", "--precision", "2"]),     # over budget: a back-test's
    ("plan", ["--max-states", "1000", "--max-seconds", "0.3", "--precision", "2"]),
    ("backtest", ["--sessions", "2000"]),
    ("compare", []),
    ("estimator", []),
    # Without the 0.1 chip: its chains are the sweep's cost, and the chart is what is checked.
    ("sweep", ["--goals", "10,20", "--max-losses", "30,50", "--chips", "0.5,1,5"]),
])
def test_chart_writes_a_png(capsys, tmp_path, command, extra):
    path = tmp_path / f"{command}{len(extra)}.png"
    data = run_json(capsys, command, *SETTING, *extra, "--chart", str(path))
    assert data["charts"] == [str(path)]
    with Image.open(path) as im:
        assert im.format == "PNG"
        lo, hi = im.convert("L").getextrema()
        assert im.size[0] > 300 and lo < hi        # something was drawn


@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
@pytest.mark.parametrize("entry", [[sys.executable, "-m", "corvane_odds"],
                                   [os.path.join(os.path.dirname(sys.executable), "corvane-odds")]])
def test_entry_points(entry):
    r = subprocess.run(entry + ["estimator", *SETTING, "--json"], capture_output=True, text=True,
                       check=True)
    assert json.loads(r.stdout)["estimator"]["won"] == 100 * corvane_odds.estimator_odds(
        1, 100, 50, 50).won
    r = subprocess.run(entry + ["plan", "--base-unit", "0"], capture_output=True, text=True)
    assert r.returncode == 2 and "base unit must be positive" in r.stderr
