"""The page in headless Chromium: one server and one browser for the module.

What is checked against what: the plan's chance against `corvane-odds plan
--json`, the host's estimate against `Corvane_Percentage` called here, a
session's path against the workbench's export of the same seed, and every
request the page makes against the page's own address."""
import csv
import os
import random
import subprocess
import sys
import time
from urllib.parse import urlsplit

import pytest

from corvane_page.data import NAMES
from tests.support.browser import (DASH, Server, click, cli_json, graph_data, make_browser,
                                   need_browser, percent, requested_urls, set_field, text,
                                   wait_for)
from tests.support.demo import demo_env

FIELDS = ("base-unit", "balance", "goal", "max-loss", "chips", "dozen-max")
DEFAULT_TEXT = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50",
                "chips": "0.1, 0.5, 1, 5", "dozen-max": "1000"}

# Over the exact budget by far, and sessions long enough that its back-test
# runs for many seconds: the long work of the tests below.
LONG = {"base-unit": "0.1", "balance": "10000", "goal": "2000", "max-loss": "5000"}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    need_browser()
    s = Server(tmp_path_factory.mktemp("app"))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def browser(server):
    d = make_browser()
    d.get(server.url)
    wait_for(d, lambda d: d.find_elements("id", "plan-won"), what="the page's layout")
    yield d
    d.quit()


def setting_line(s):
    return (f"base unit {s['base_unit']} (plays {s['unit']}), balance {s['balance']}, "
            f"goal {s['goal']}, max loss {s['max_loss']}, chips "
            f"{', '.join(str(c) for c in s['chips'])}, dozen maximum {s['dozen_max']}")


def fill(d, values):
    for f in FIELDS:
        set_field(d, f, values.get(f, DEFAULT_TEXT[f]))


def compute(d, values, expected_line, timeout=60, enter=False):
    fill(d, values)
    if enter:
        # Enter in the last field typed computes as the button does.
        from selenium.webdriver.common.keys import Keys

        d.find_element("id", FIELDS[-1]).send_keys(Keys.ENTER)
    else:
        click(d, "compute")
    wait_for(d, lambda d: text(d, "plan-setting") == expected_line
             and text(d, "plan-won") != DASH, timeout, what=expected_line)


def cli_args(values):
    v = dict(DEFAULT_TEXT, **values)
    return ["plan", "--base-unit", v["base-unit"], "--balance", v["balance"], "--goal",
            v["goal"], "--max-loss", v["max-loss"], "--chips", v["chips"].replace(" ", ""),
            "--dozen-max", v["dozen-max"]]


def test_the_page_starts_with_the_default_table_computed(server, browser):
    expected = cli_json(*cli_args({}))
    wait_for(browser, lambda d: text(d, "plan-won") != DASH, what="the default table")
    assert text(browser, "plan-setting") == setting_line(expected["setting"])
    assert abs(percent(text(browser, "plan-won")) - expected["plan"]["won"]) < 6e-7
    # The page's title and the form's defaults.
    assert browser.title == "Corvane odds"
    for f in FIELDS:
        assert browser.find_element("id", f).get_attribute("value") == DEFAULT_TEXT[f]


@pytest.mark.parametrize("values", [
    {"base-unit": "0.5", "balance": "200", "goal": "30", "max-loss": "60"},
    # Off the chip grid: played as 0.2, as the command line says.
    {"base-unit": "0.25", "balance": "50", "goal": "10", "max-loss": "20"},
    {"base-unit": "2", "balance": "100", "goal": "40", "max-loss": "80", "chips": "1, 5, 25",
     "dozen-max": "50"},
])
def test_a_typed_setting_shows_the_command_lines_exact_chances(server, browser, values):
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]), enter="chips" in values)
    plan = expected["plan"]
    assert plan["method"] == "exact"
    shown = text(browser, "plan-won")
    # At least four decimals, and the number the command line gives.
    assert len(shown.split(".")[1].split()[0]) >= 4
    assert abs(percent(shown) - plan["won"]) < 6e-7
    for key, oid in (("table_limit", "plan-table-limit"), ("tied", "plan-tied"),
                     ("lost", "plan-lost")):
        assert abs(percent(text(browser, oid)) - plan[key]) < 6e-7, oid
    assert f"expected spins {plan['expected_spins']:.2f}" in text(browser, "plan-stats")
    assert text(browser, "setting-error") == ""
    if expected["setting"]["snapped"]:
        assert "snaps it down to" in text(browser, "plan-method")


def test_the_host_estimate_is_the_real_modules_and_beside_its_models_exact_value(server,
                                                                                browser):
    import Corvane

    values = {"base-unit": "0.5", "balance": "200", "goal": "30", "max-loss": "60"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    wait_for(browser, lambda d: text(d, "host-estimate") != DASH
             and text(d, "model-exact") != DASH, what="the host's estimate")
    random.seed(1)
    host = Corvane.Corvane_Percentage(0.5, 200, 30, 60, "test", True)
    assert text(browser, "host-estimate") == f"{host} %"
    model = cli_json("estimator", "--base-unit", "0.5", "--balance", "200", "--goal", "30",
                     "--max-loss", "60")["estimator"]
    assert abs(percent(text(browser, "model-exact")) - model["won"]) < 6e-5
    lo, hi = model["band95"]
    assert text(browser, "model-band") == f"{lo:.2f} .. {hi:.2f} %"
    inside = "inside" if lo <= host <= hi else "OUTSIDE"
    assert text(browser, "host-note").endswith(f"; {inside} its model's band")
    assert "Please wait while calculating the probability" in text(browser, "host-note")


@pytest.mark.parametrize("field, typed", [
    ("balance", "-5"), ("goal", "abc"), ("chips", "1, a"), ("max-loss", "1e13"),
    ("dozen-max", ""),
])
def test_a_bad_value_shows_its_message_beside_the_field_and_computes_nothing(
        server, browser, field, typed):
    # The command line refuses the same value; the page says what it says.
    args = cli_args({field: typed})
    out = subprocess.run([sys.executable, "-m", "corvane_odds", *args], capture_output=True,
                         text=True)
    assert out.returncode == 2
    line = out.stderr.strip().splitlines()[-1].split("error: ", 1)[1]
    if line.startswith("argument --"):
        flag, rest = line[len("argument --"):].split(": ", 1)
        assert flag == field
        line = f"{NAMES[field]}: {rest}"
    message = line

    started = server.status()["started"]
    fill(browser, {field: typed})
    click(browser, "compute")
    # The message, and the figures of the earlier setting gone.
    wait_for(browser, lambda d: text(d, "setting-error") == message
             and text(d, "plan-won") == DASH and text(d, "host-estimate") == DASH,
             what=message)
    assert text(browser, f"{field}-error") == message
    for other in FIELDS:
        if other != field:
            assert text(browser, f"{other}-error") == ""
    time.sleep(0.3)     # a poll or two later, still nothing started
    assert text(browser, "plan-won") == DASH
    assert server.status()["started"] == started
    # Put right, it computes again and the message goes.
    expected = cli_json(*cli_args({}))
    compute(browser, {}, setting_line(expected["setting"]))
    assert text(browser, "setting-error") == ""
    assert text(browser, f"{field}-error") == ""


def export_of(tmp_path, seed, values):
    v = dict(DEFAULT_TEXT, **values)
    path = tmp_path / f"session-{seed}.csv"
    live = ["--live-chance"]
    out = subprocess.run(
        [sys.executable, "-m", "corvane_workbench", "--seed", str(seed), "--base-unit",
         v["base-unit"], "--balance", v["balance"], "--goal", v["goal"], "--max-loss",
         v["max-loss"], "--chips", v["chips"].replace(" ", ""), "--dozen-max", v["dozen-max"],
         "--export", str(path), "--quiet", "--no-estimates", "--no-install",
         "--data-dir", str(tmp_path / f"data-{seed}")] + live, capture_output=True, text=True,
        env=demo_env())
    assert out.returncode == 0, out.stderr
    with open(path, newline="") as fh:
        return list(csv.DictReader(fh))


@pytest.mark.parametrize("seed, values", [
    (2027, {}),
    (5, {"base-unit": "0.5", "balance": "100", "goal": "10", "max-loss": "30"}),
])
def test_a_seeded_session_draws_the_path_of_the_workbenchs_export(server, browser, tmp_path,
                                                                  seed, values):
    rows = export_of(tmp_path, seed, values)
    v = dict(DEFAULT_TEXT, **values)
    fill(browser, values)
    set_field(browser, "session-seed", seed)
    click(browser, "play-session")
    wait_for(browser, lambda d: (graph_data(d, "session-chart") or [{}])[0].get("name")
             == "balance" and f"seed {seed}" in d.execute_script(
                 "return document.querySelector('#session-chart .gtitle')?.textContent || ''"),
             what=f"the session of seed {seed}")
    traces = graph_data(browser, "session-chart")
    path = traces[0]
    settled = [r for r in rows if r["balance"] != ""]
    assert path["x"] == [0] + [int(r["spin"]) for r in settled]
    assert path["y"] == [float(v["balance"])] + [float(r["balance"]) for r in settled]
    # Each point's hover names its decision as the export records it.
    for r, hover in zip(settled, path["text"][1:]):
        assert hover.startswith(f"spin {r['spin']}: pocket {r['pocket']}")
        if r["action"] == "placed":
            assert f"bet {r['bet_tag']}: {r['stake_each']} on each" in hover
        else:
            assert f"sat out: {r['reason']}" in hover
    # The goal and loss-limit lines.
    balance, goal, loss = (float(v[k]) for k in ("balance", "goal", "max-loss"))
    levels = {t["name"]: t["y"] for t in traces[1:3]}
    assert levels == {f"goal {balance + goal:g}": [balance + goal] * 2,
                      f"loss limit {balance - loss:g}": [balance - loss] * 2} or \
        sorted(y[0] for y in levels.values()) == [balance - loss, balance + goal]
    live = [t for t in traces if t.get("yaxis") == "y2"]
    # The export's chance_won, after each spin, as the second line.
    (line,) = live
    assert line["x"] == path["x"]
    assert [None if y is None else round(y / 100, 12) for y in line["y"][1:]] == \
        [None if r["chance_won"] == "" else round(float(r["chance_won"]), 12)
         for r in settled]
    assert text(browser, "session-live-note") == ""


def test_a_stored_session_opens_as_it_was_played(server, browser, tmp_path):
    rows = export_of(tmp_path, 2027, {})
    db = tmp_path / "data-2027" / "corvane.sqlite3"
    before = db.read_bytes()
    # The stored session's own setting is played, whatever the form holds.
    fill(browser, {"goal": "5"})
    set_field(browser, "session-source", f"{db}:1")
    click(browser, "open-session")
    wait_for(browser, lambda d: text(d, "session-progress").startswith("done")
             and f"{db} session 1" in d.execute_script(
                 "return document.querySelector('#session-chart .gtitle')?.textContent || ''"),
             what="the stored session")
    path = graph_data(browser, "session-chart")[0]
    settled = [r for r in rows if r["balance"] != ""]
    assert path["x"] == [0] + [int(r["spin"]) for r in settled]
    assert path["y"] == [100.0] + [float(r["balance"]) for r in settled]
    assert db.read_bytes() == before
    set_field(browser, "session-source", str(tmp_path / "nothing.txt"))
    click(browser, "open-session")
    wait_for(browser, lambda d: "No such file or directory" in text(d, "session-progress"),
             what="a missing recording's message")


def test_the_curve_and_the_map_match_the_odds_tool(server, browser):
    from corvane_odds import api, sweeps

    values = {"base-unit": "1", "balance": "60", "goal": "10", "max-loss": "20"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    click(browser, "units-compute")
    wait_for(browser, lambda d: text(d, "units-progress").startswith("done"), 120,
             what="the curve")
    plan_trace, model_trace = graph_data(browser, "units-chart")
    assert 0.1 in plan_trace["x"] and 1 in plan_trace["x"]
    for u, y in zip(plan_trace["x"], plan_trace["y"]):
        assert abs(y - 100 * api.plan_odds(u, 60, 10, 20).won) < 1e-9, u
    for u, y in zip(model_trace["x"], model_trace["y"]):
        assert abs(y - 100 * api.estimator_odds(u, 60, 10, 20).won) < 1e-9, u
    # In percent, as the command line gives them.
    cli_model = cli_json("estimator", "--base-unit", "1", "--balance", "60", "--goal", "10",
                         "--max-loss", "20")["estimator"]["won"]
    assert abs(model_trace["y"][model_trace["x"].index(1)] - cli_model) < 1e-9
    assert abs(plan_trace["y"][plan_trace["x"].index(1)] - expected["plan"]["won"]) < 1e-9

    set_field(browser, "map-goals", "5, 10")
    set_field(browser, "map-losses", "10, 20")
    click(browser, "map-compute")
    wait_for(browser, lambda d: text(d, "map-progress").startswith("done"), 120, what="the map")
    (heat,) = graph_data(browser, "map-chart")
    units = [0.1, 0.5, 1, 5]
    for gi, g in enumerate((5, 10)):
        for li, ml in enumerate((10, 20)):
            won = [api.plan_odds(u, 60, g, ml).won for u in units]
            best = sweeps.best_units(units, won)
            assert heat["text"][gi][li] == ", ".join(str(u) for u in best)
            assert abs(heat["z"][gi][li] - 100 * max(won)) < 1e-9


def test_a_batch_shows_the_workbenchs_counts_beside_the_exact_chances(server, browser,
                                                                     tmp_path):
    from corvane_workbench import simbatch, simtable

    values = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    set_field(browser, "batch-sessions", 80)
    set_field(browser, "batch-seed", 3)
    click(browser, "batch-play")
    wait_for(browser, lambda d: text(d, "batch-progress").startswith("done")
             and "seeds 3 to 82" in d.execute_script(
                 "return document.querySelector('#batch-chart .gtitle')?.textContent || ''"),
             60, what="the batch")
    settings = {"seed": 3, "chips": [0.1, 0.5, 1, 5], "base_unit": 1, "balance": 100,
                "goal": 20, "max_loss": 50, "dozen_max": 1000,
                "max_rounds": simtable.DEFAULT_MAX_ROUNDS,
                "max_idle_rounds": simtable.DEFAULT_MAX_IDLE_ROUNDS}
    results, _ = simbatch.run(settings, 80, data_dir=tmp_path)
    counts = simbatch.statistics(results)["counts"]
    summary = text(browser, "batch-summary")
    for k in simbatch.OUTCOMES:
        assert f"{k}: {counts[k]} of 80 (" in summary
    assert f"the plan's chance {expected['plan']['won']:.4f} %" in summary
    bars, exact = graph_data(browser, "batch-chart")
    assert bars["x"][:4] == list(simbatch.OUTCOMES)
    assert [round(y, 9) for y in bars["y"][:4]] == \
        [round(100 * counts[k] / 80, 9) for k in simbatch.OUTCOMES]
    assert abs(exact["y"][0] - expected["plan"]["won"]) < 1e-9
    set_field(browser, "batch-sessions", "0")
    click(browser, "batch-play")
    wait_for(browser, lambda d: text(d, "batch-error").startswith(
        "sessions must be a whole number from 1 to"), what="the batch's own check")


def test_long_work_runs_in_the_background_and_can_be_cancelled(server, browser):
    # Over the exact budget: a long back-test, with its progress shown.
    fill(browser, LONG)
    click(browser, "compute")
    wait_for(browser, lambda d: text(d, "plan-progress").startswith("computing"),
             what="the long solve's progress")
    assert browser.find_element("id", "plan-cancel").is_enabled()
    wait_for(browser, lambda d: any(j["kind"] == "plan" for j in server.status()["running"]),
             what="the job on the server")
    # The page answers meanwhile: a session of the default table is played
    # and drawn while the solve goes on.
    fill(browser, {})
    set_field(browser, "session-seed", 11)
    click(browser, "play-session")
    wait_for(browser, lambda d: text(d, "session-progress").startswith("done")
             and "seed 11" in d.execute_script(
                 "return document.querySelector('#session-chart .gtitle')?.textContent || ''"),
             what="a session while the solve runs")
    assert any(j["kind"] == "plan" for j in server.status()["running"])
    assert text(browser, "plan-progress").startswith("computing")
    click(browser, "plan-cancel")
    wait_for(browser, lambda d: text(d, "plan-progress") == "cancelled", 15, what="cancelled")
    wait_for(browser, lambda d: not [j for j in server.status()["running"] if j["kind"] == "plan"],
             10, what="the job's end on the server")
    assert text(browser, "plan-won") == DASH


def test_an_answer_slower_than_the_poll_is_still_drawn(tmp_path):
    # Each session plays and draws 0.6 s late, four of the poll's ticks: a
    # poll that asked again before its answer came would have the page drop
    # every answer for a newer request and never draw.
    need_browser()
    slowed = Server(tmp_path, slow=0.6)
    d = make_browser()
    try:
        d.get(slowed.url)
        wait_for(d, lambda d: text(d, "plan-won") != DASH, 60, what="the default table")
        for seed in (5, 6):
            set_field(d, "session-seed", seed)
            click(d, "play-session")
            wait_for(d, lambda d: text(d, "session-progress").startswith("done")
                     and f"seed {seed}" in d.execute_script(
                         "return document.querySelector('#session-chart .gtitle')"
                         "?.textContent || ''"), 30, what=f"the slowed session {seed}")
    finally:
        d.quit()
        slowed.stop()
    assert "Traceback" not in slowed.stderr()


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="a sanitized build counts the 5.6-million-state chain and plays its "
                           "back-test several times slower: the page may run into its time budget "
                           "(a back-test then sized by the time left, not the same as the "
                           "command line's) or past the test's wait; the core's over-budget path "
                           "is checked under the sanitizers in tests/test_odds_budget.py")
def test_over_the_budget_the_page_shows_the_back_test_and_says_so(server, browser):
    values = {"base-unit": "1", "balance": "3000", "goal": "500", "max-loss": "1500"}
    expected = cli_json(*cli_args(values))
    assert expected["plan"]["method"] == "back-test"
    compute(browser, values, setting_line(expected["setting"]), timeout=120)
    assert "over the exact budget" in text(browser, "plan-method")
    assert expected["plan"]["method_text"] in text(browser, "plan-method")
    # The same seeded back-test as the command line's.
    assert abs(percent(text(browser, "plan-won")) - expected["plan"]["won"]) < 6e-7


def test_the_page_requests_nothing_but_its_own_address_and_logs_no_error(server, browser):
    origin = urlsplit(server.url)
    browser.get(server.url)
    wait_for(browser, lambda d: text(d, "plan-won") != DASH, what="the page again")
    # Draw every chart kind once more, so their scripts are loaded too.
    click(browser, "play-session")
    wait_for(browser, lambda d: text(d, "session-progress").startswith("done"), what="a session")
    urls = requested_urls(browser)
    assert urls, "the performance log recorded no request"
    foreign = [u for u in urls if urlsplit(u).scheme not in ("data", "blob")
               and (urlsplit(u).scheme, urlsplit(u).netloc) != (origin.scheme, origin.netloc)]
    assert foreign == []
    assert any("/_dash-component-suites/plotly/" in u for u in urls)
    severe = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert severe == []


def test_screenshot_of_the_page(server, browser, tmp_path):
    import pathlib

    values = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    set_field(browser, "session-seed", 2027)
    click(browser, "play-session")
    wait_for(browser, lambda d: text(d, "session-progress").startswith("done"), what="a session")
    click(browser, "units-compute")
    wait_for(browser, lambda d: text(d, "units-progress").startswith("done"), 120,
             what="the curve")
    set_field(browser, "map-goals", "10, 20, 40")
    set_field(browser, "map-losses", "25, 50, 100")
    click(browser, "map-compute")
    set_field(browser, "batch-sessions", 500)
    set_field(browser, "batch-seed", 1)
    click(browser, "batch-play")
    wait_for(browser, lambda d: text(d, "map-progress").startswith("done")
             and text(d, "batch-progress").startswith("done"), 300, what="the map and a batch")
    time.sleep(0.5)     # plotly's transitions
    # The whole page in one picture: the window as tall as the page (measured
    # again once the taller window has laid it out).
    for _ in range(3):
        height = browser.execute_script("return document.documentElement.scrollHeight")
        browser.set_window_size(1300, height + 120)
        time.sleep(0.3)
    browser.execute_script("window.scrollTo(0, 0)")
    shot = pathlib.Path(__file__).resolve().parent.parent / "docs" / "app.png"
    assert browser.save_screenshot(str(shot))
    from PIL import Image

    with Image.open(shot) as im:
        assert im.size[0] >= 1200 and im.size[1] >= 1500


@pytest.mark.parametrize("presses", [1, 3])
def test_ctrl_c_stops_the_server_cleanly(tmp_path, presses):
    need_browser()
    s = Server(tmp_path)
    try:
        d = make_browser(1000, 800)
        try:
            d.get(s.url)
            wait_for(d, lambda d: text(d, "plan-won") != DASH, what="the page")
            # A long job running when the Ctrl-C comes.
            fill(d, LONG)
            click(d, "compute")
            wait_for(d, lambda d: s.status()["running"], what="a running job")
        finally:
            d.quit()
        t0 = time.monotonic()
        status = s.interrupt(times=presses)
        took = time.monotonic() - t0
    finally:
        s.stop()
    err = s.stderr()
    assert status == 130
    assert err.strip().splitlines() == ["corvane-odds app: interrupted"], err
    assert "Traceback" not in err
    assert took < 8
