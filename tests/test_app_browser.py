"""The page in headless Chromium: one server and one browser for the module.

What is checked against what: the plan's chance against `corvane-odds plan
--json`, the host's estimate against `Corvane_Percentage` called here, the
host's pick against `Corvane_Optimal_Base_Unit` called here, the best unit
against the curve's maximum and the odds tool's own solves, N sessions in a
row against a convolution written here, a session's path against the
workbench's export of the same seed, and every request the page makes
against the page's own address."""
import csv
import math
import os
import pathlib
import random
import subprocess
import sys
import time
from urllib.parse import parse_qsl, urlsplit

import pytest

from corvane_page.data import NAMES
from tests.support.browser import (DASH, Server, click, cli_json, graph_data, make_browser,
                                   need_browser, percent, requested_urls, set_field, text,
                                   wait_for)
from tests.support.demo import demo_env

# At the sanitized pace the background work each setting starts (the best unit
# over up to 200 units, the host's pick) holds the page's places past these
# tests' waits, one case or another from run to run. The page's server and its
# data functions are checked under the sanitizers (test_app_server.py,
# test_app_data.py), and so is the core they drive.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("CORVANE_SANITIZED")),
    reason="the page in a real browser is timed for the normal build; its server, data and "
           "core are checked under the sanitizers by the other modules")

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


def typed(v):
    """An amount as a player types it: 100, 0.5 (never 100.0)."""
    v = round(float(v), 2)
    return str(int(v)) if v == int(v) else repr(v)


def setting_line(s):
    plays = "" if s["unit"] == s["base_unit"] else f" (plays {typed(s['unit'])})"
    return (f"base unit {typed(s['base_unit'])}{plays}, balance {typed(s['balance'])}, "
            f"goal {typed(s['goal'])}, max loss {typed(s['max_loss'])}, chips "
            f"{', '.join(typed(c) for c in s['chips'])}, dozen maximum {typed(s['dozen_max'])}")


def title(d, element_id):
    """What an element shows on hover (its title)."""
    return d.find_element("id", element_id).get_attribute("title")


def two_decimals(points):
    """An exact chance in percent as the page shows it."""
    return f"{points:.2f} %"


def shown_chart(d, element_id):
    """Whether a chart stands on the page (it is hidden until it has something to show)."""
    return d.find_element("id", element_id).is_displayed()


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
    assert text(browser, "plan-won") == two_decimals(expected["plan"]["won"])
    assert abs(percent(title(browser, "plan-won")) - expected["plan"]["won"]) < 6e-7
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
    # Two decimals shown, as the host shows its own; six on hover: the command line's number.
    for key, oid in (("won", "plan-won"), ("table_limit", "plan-table-limit"),
                     ("tied", "plan-tied"), ("lost", "plan-lost")):
        assert text(browser, oid) == two_decimals(plan[key]), oid
        assert abs(percent(title(browser, oid)) - plan[key]) < 6e-7, oid
        assert text(browser, f"{oid}-why") != ""
    # Whole spins, and the minutes beside them.
    assert text(browser, "plan-time").startswith(
        f"A session lasts {round(plan['expected_spins'])} spins on average: about ")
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
    assert text(browser, "model-exact") == two_decimals(model["won"])
    lo, hi = model["band95"]
    assert text(browser, "model-band") == f"{lo:.2f} .. {hi:.2f} %"
    inside = "inside" if lo <= host <= hi else "OUTSIDE"
    assert text(browser, "host-note").endswith(f"; {inside} its model's band")
    assert "Please wait while calculating the probability" in text(browser, "host-note")
    # The gap to the plan's chance, in points, and why.
    gap = host - expected["plan"]["won"]
    words = text(browser, "host-gap")
    assert f"{abs(gap):.2f} points too {'optimistic' if gap > 0 else 'pessimistic'}" in words
    assert "models another bet" in words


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


def test_every_bad_field_shows_its_message_at_once(server, browser):
    # Each message as the command line gives it for that field alone.
    bad = {"base-unit": "0", "chips": "5, 5", "goal": "abc"}
    messages = {}
    for field, typed_text in bad.items():
        out = subprocess.run([sys.executable, "-m", "corvane_odds",
                              *cli_args({field: typed_text})], capture_output=True, text=True)
        assert out.returncode == 2
        line = out.stderr.strip().splitlines()[-1].split("error: ", 1)[1]
        if line.startswith("argument --"):
            flag, rest = line[len("argument --"):].split(": ", 1)
            line = f"{NAMES[flag]}: {rest}"
        messages[field] = line
    fill(browser, bad)
    click(browser, "compute")
    wait_for(browser, lambda d: all(text(d, f"{f}-error") == m for f, m in messages.items()),
             what="every field's message")
    for f in FIELDS:
        if f not in bad:
            assert text(browser, f"{f}-error") == ""
        marked = browser.execute_script(
            "return document.getElementById(arguments[0]).closest('.bad') !== null", f)
        assert marked == (f in bad), f
    # In page order, one a line.
    assert text(browser, "setting-error").splitlines() == [
        messages[f] for f in FIELDS if f in bad]
    assert text(browser, "plan-won") == DASH


def test_a_shared_link_computes_its_setting_and_a_field_rewrites_it(server):
    d = make_browser()
    values = {"base-unit": "0.5", "balance": "200", "goal": "50", "max-loss": "150",
              "chips": "0.1,0.5,1,5", "dozen-max": "500"}
    expected = cli_json(*cli_args(values))
    try:
        query = "&".join(f"{k}={v}" for k, v in values.items())
        # A parameter the page does not know stays as it is, first (the server's
        # own, its token, is the server's to keep or take away).
        sep = "&" if "?" in server.url else "?"
        d.get(f"{server.url}{sep}from=mail&{query}&batch-sessions=80")
        wait_for(d, lambda d: text(d, "plan-setting") == setting_line(expected["setting"])
                 and text(d, "plan-won") != DASH, 60, what="the link's setting")
        assert text(d, "plan-won") == two_decimals(expected["plan"]["won"])
        for f, v in values.items():
            assert d.find_element("id", f).get_attribute("value") == v
        assert d.find_element("id", "batch-sessions").get_attribute("value") == "80"
        # A field changed: the address follows, in place.
        from selenium.webdriver.common.keys import Keys

        set_field(d, "goal", "40")
        d.find_element("id", "goal").send_keys(Keys.TAB)
        wait_for(d, lambda d: dict(parse_qsl(urlsplit(d.current_url).query)).get("goal")
                 == "40", what="the address")
        pairs = [p for p in parse_qsl(urlsplit(d.current_url).query) if p[0] != "token"]
        assert pairs[0] == ("from", "mail")
        assert dict(pairs) == dict(values, goal="40", **{"from": "mail",
                                                         "batch-sessions": "80"})
        # Opened again, the new address computes the new setting.
        again = cli_json(*cli_args(dict(values, goal="40")))
        d.get(d.current_url)
        wait_for(d, lambda d: text(d, "plan-setting") == setting_line(again["setting"])
                 and text(d, "plan-won") != DASH, 60, what="the rewritten link's setting")
        assert text(d, "plan-won") == two_decimals(again["plan"]["won"])
    finally:
        d.quit()


def test_the_hosts_pick_is_corvane_optimal_base_unit_at_the_settings_table(server, browser):
    import Corvane
    import Mardell
    from corvane_odds import api

    values = {"base-unit": "1", "balance": "100", "goal": "30", "max-loss": "60",
              "chips": "0.5, 1, 2, 5"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    wait_for(browser, lambda d: text(d, "host-pick") != "", 120, what="the host's pick")
    # The host's search over this table's chips, as the host calls it (random seeded 1).
    saved = list(Mardell.BASE_UNITS)
    Mardell.BASE_UNITS[:] = [0.5, 1, 2, 5]
    try:
        random.seed(1)
        unit, _ = Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", 100, 30, 60, "test")
    finally:
        Mardell.BASE_UNITS[:] = saved
    won = api.plan_odds(unit, 100, 30, 60, [0.5, 1, 2, 5]).won
    assert text(browser, "host-pick") == (
        f"The host's own pick (Corvane_Optimal_Base_Unit): {typed(unit)}, where the plan "
        f"played reaches the goal {two_decimals(100 * won)} of the time (exact).")


def convolved(one, n):
    """The total of n independent sessions, each with the distribution `one`
    ({net in cents: chance}), added up one session at a time."""
    total = {0: 1.0}
    for _ in range(n):
        nxt = {}
        for a, pa in total.items():
            for b, pb in one.items():
                nxt[a + b] = nxt.get(a + b, 0.0) + pa * pb
        total = nxt
    return total


def quantile(dist, q):
    """The least total whose chance of not being passed is at least q."""
    acc = 0.0
    for v in sorted(dist):
        acc += dist[v]
        if acc >= q - 1e-12:
            return v
    return max(dist)


@pytest.mark.parametrize("count", [None, "3"])
def test_sessions_in_a_row_are_one_sessions_exact_result_added_up(server, browser, count):
    from corvane_odds import api

    values = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    if count is not None:
        set_field(browser, "sessions-count", count)
        click(browser, "plan-setting")      # leaves the field, which sends its value
    n = 10 if count is None else int(count)
    wait_for(browser, lambda d: text(d, "sessions-ahead").startswith(f"{n} sessions in a row"),
             what="N sessions in a row")
    r = api.plan_odds(1, 100, 20, 50)
    one = {}
    for b, p in zip(r.final_balance, r.final_prob):
        k = round((b - 100) * 100)
        one[k] = one.get(k, 0.0) + p
    total = convolved(one, n)
    ahead = sum(p for v, p in total.items() if v > 0)
    q05, q50, q95 = (typed(quantile(total, q) / 100) for q in (0.05, 0.5, 0.95))
    sign = lambda t: t if t.startswith("-") or t == "0" else "+" + t  # noqa: E731
    assert text(browser, "sessions-ahead") == (
        f"{n} sessions in a row, each starting at 100: ahead in total with "
        f"{two_decimals(100 * ahead)} chance (exact). Their total result: {sign(q05)} or "
        f"less 1 time in 20 (5 %), {sign(q50)} or less half the time (the median), "
        f"{sign(q95)} or less 19 times in 20 (95 %).")
    set_field(browser, "sessions-count", "10")
    click(browser, "plan-setting")


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="at the sanitized pace the first setting's curve (200 units solved "
                           "one by one) is still running when the second setting is computed, "
                           "and the second waits for its place past the test's wait; what is "
                           "drawn is the same page code as in the normal run")
def test_a_new_setting_leaves_no_result_of_the_old_one(server, browser):
    a = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50"}
    b = {"base-unit": "0.5", "balance": "100", "goal": "10", "max-loss": "40"}
    first, second = cli_json(*cli_args(a)), cli_json(*cli_args(b))
    compute(browser, a, setting_line(first["setting"]))
    set_field(browser, "session-seed", 7)
    click(browser, "play-session")
    click(browser, "units-compute")
    set_field(browser, "batch-sessions", 40)
    click(browser, "batch-play")
    wait_for(browser, lambda d: all(text(d, f"{p}-progress").startswith("done")
                                    for p in ("session", "units", "batch")), 120,
             what="the first setting's results")
    old = "for " + setting_line(first["setting"])
    for section in ("session", "units", "batch"):
        assert text(browser, f"{section}-setting") == old
    # The new setting computed: every result of the old one goes at once.
    compute(browser, b, setting_line(second["setting"]))
    for section, chart in (("session", "session-chart"), ("units", "units-chart"),
                           ("batch", "batch-chart")):
        assert text(browser, f"{section}-setting") == "", section
        assert not shown_chart(browser, chart), chart
    assert text(browser, "session-summary") == "" and text(browser, "batch-summary") == ""
    # The curve computed again: nothing is shown until it is the new setting's.
    seen = []
    click(browser, "units-compute")
    deadline = time.monotonic() + 120
    while not text(browser, "units-progress").startswith("done"):
        seen.append((shown_chart(browser, "units-chart"), text(browser, "units-setting")))
        assert time.monotonic() < deadline, "the second curve"
    assert all(line in ("", "for " + setting_line(second["setting"])) for _, line in seen)
    assert all(not shown or line for shown, line in seen)
    assert text(browser, "units-setting") == "for " + setting_line(second["setting"])
    assert shown_chart(browser, "units-chart")
    # Another setting typed and played straight away: the session is the new one's.
    c = {"base-unit": "1", "balance": "100", "goal": "30", "max-loss": "50"}
    third = cli_json(*cli_args(c))
    fill(browser, c)
    click(browser, "play-session")
    wait_for(browser, lambda d: text(d, "session-progress").startswith("done")
             and text(d, "plan-setting") == setting_line(third["setting"]), 60,
             what="the third setting's session")
    assert text(browser, "session-setting") == "for " + setting_line(third["setting"])
    assert text(browser, "units-setting") == "" and not shown_chart(browser, "units-chart")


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
    assert levels == {f"goal {typed(balance + goal)}": [balance + goal] * 2,
                      f"loss limit {typed(balance - loss)}": [balance - loss] * 2}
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


def chip_multiples(chip, top):
    """Every multiple of the smallest chip from it up to `top`: the units a
    session can play up to the goal."""
    k = max(1, int(round(top * 100)) // int(round(chip * 100)))
    return [round(i * chip, 2) for i in range(1, k + 1)]


def best_of(units, won):
    """The unit with the highest chance, ties to the smaller."""
    top = max(won)
    return min(u for u, w in zip(units, won) if w == top), top


def test_the_curve_the_best_unit_and_the_map_match_the_odds_tool(server, browser):
    from corvane_odds import api

    values = {"base-unit": "1", "balance": "60", "goal": "10", "max-loss": "20"}
    expected = cli_json(*cli_args(values))
    compute(browser, values, setting_line(expected["setting"]))
    click(browser, "units-compute")
    wait_for(browser, lambda d: text(d, "units-progress").startswith("done"), 120,
             what="the curve")
    assert text(browser, "units-setting") == "for " + setting_line(expected["setting"])
    plan_trace, model_trace, best_trace = graph_data(browser, "units-chart")[:3]
    units = chip_multiples(0.1, 10)
    assert [round(u, 2) for u in plan_trace["x"]] == units
    won = [api.plan_odds(u, 60, 10, 20).won for u in units]
    for u, y, w in zip(units, plan_trace["y"], won):
        assert abs(y - 100 * w) < 1e-9, u
    for u, y in zip(model_trace["x"], model_trace["y"]):
        assert abs(y - 100 * api.estimator_odds(u, 60, 10, 20).won) < 1e-9, u
    # In percent, as the command line gives them.
    cli_model = cli_json("estimator", "--base-unit", "1", "--balance", "60", "--goal", "10",
                         "--max-loss", "20")["estimator"]["won"]
    assert abs(model_trace["y"][model_trace["x"].index(1)] - cli_model) < 1e-9
    assert abs(plan_trace["y"][plan_trace["x"].index(1)] - expected["plan"]["won"]) < 1e-9
    # The best unit is the curve's maximum, marked on it and named beside the unit asked for.
    unit, top = best_of(units, won)
    assert best_trace["name"] == "best unit"
    assert (round(best_trace["x"][0], 2), best_trace["y"][0]) == (unit, 100 * top)
    words = text(browser, "best-unit")
    assert words.startswith(f"Best base unit: {typed(unit)} with {two_decimals(100 * top)} "
                            f"to reach the goal (exact), of the {len(units)} units")
    assert f"The unit asked for, 1: {two_decimals(expected['plan']['won'])}." in words
    # The log axis's ticks are labelled as amounts are typed.
    layout = browser.execute_script(
        "return document.querySelector('#units-chart .js-plotly-plot').layout.xaxis;")
    assert layout["type"] == "log" and layout["ticktext"] == [typed(v) for v in layout["tickvals"]]

    set_field(browser, "map-goals", "5, 10")
    set_field(browser, "map-losses", "10, 20")
    click(browser, "map-compute")
    wait_for(browser, lambda d: text(d, "map-progress").startswith("done"), 120, what="the map")
    assert text(browser, "map-setting") == "for " + setting_line(expected["setting"])
    (heat,) = graph_data(browser, "map-chart")
    for gi, g in enumerate((5, 10)):
        for li, ml in enumerate((10, 20)):
            cell_units = chip_multiples(0.1, g)
            unit, top = best_of(cell_units, [api.plan_odds(u, 60, g, ml).won
                                             for u in cell_units])
            # Each cell shows its best unit and that unit's chance as a number.
            assert heat["text"][gi][li] == f"{typed(unit)}<br>{100 * top:.2f} %"
            assert abs(heat["z"][gi][li] - 100 * top) < 1e-9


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
    assert f"the plan's chance {two_decimals(expected['plan']['won'])}" in summary
    # How far the batch is from the exact chance, and how often that happens by chance.
    won, p = counts["Won"], expected["plan"]["won"] / 100
    z = (won / 80 - p) / math.sqrt(p * (1 - p) / 80)
    check = text(browser, "batch-check")
    assert f"{abs(z):.2f} standard errors {'above' if z > 0 else 'below'}" in check
    assert "about 1 batch in 20" in check
    assert text(browser, "batch-setting") == "for " + setting_line(expected["setting"])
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
    # The server answers meanwhile: on a second page (a page of its own
    # computes one setting at a time, and another setting there would stop
    # this one's work), a session of the default table is played and drawn
    # while the solve goes on.
    other = make_browser(1000, 1000)
    try:
        other.get(server.url)
        wait_for(other, lambda d: text(d, "plan-won") != DASH, 60, what="the second page")
        set_field(other, "session-seed", 11)
        click(other, "play-session")
        wait_for(other, lambda d: text(d, "session-progress").startswith("done")
                 and "seed 11" in d.execute_script(
                     "return document.querySelector('#session-chart .gtitle')?.textContent"
                     " || ''"), what="a session while the solve runs")
    finally:
        other.quit()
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
def test_over_the_budget_the_page_shows_what_is_exact_and_what_a_back_test(server, browser):
    # Past the whole chain's budget the zone solve and the forward pass over the
    # highs give every figure but the length exactly, a back-test the length;
    # the page says so.
    values = {"base-unit": "1", "balance": "3000", "goal": "500", "max-loss": "1500"}
    expected = cli_json(*cli_args(values))
    assert expected["plan"]["method"] == "exact"
    assert expected["plan"]["methods"]["length"] == "back-test"
    compute(browser, values, setting_line(expected["setting"]), timeout=120)
    assert "session lengths by back-test" in text(browser, "plan-method")
    assert "zone solve" in text(browser, "plan-method")
    # The same exact figure as the command line's: two decimals, more on hover.
    assert text(browser, "plan-won") == two_decimals(expected["plan"]["won"])
    assert abs(percent(title(browser, "plan-won")) - expected["plan"]["won"]) < 6e-7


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


def shots_folder(tmp_path):
    """Where the screenshots go: CORVANE_SHOTS if set (a folder outside the
    project), else the test's own temporary folder; never the project's tree."""
    folder = pathlib.Path(os.environ.get("CORVANE_SHOTS") or tmp_path)
    folder.mkdir(parents=True, exist_ok=True)
    root = pathlib.Path(__file__).resolve().parent.parent
    assert root not in folder.resolve().parents and folder.resolve() != root
    return folder


def shoot(d, folder, name, element_id=None):
    """The window, or one element scrolled into view, as a PNG."""
    path = folder / f"{name}.png"
    if element_id is None:
        d.execute_script("window.scrollTo(0, 0)")
        assert d.save_screenshot(str(path))
    else:
        el = d.find_element("id", element_id)
        d.execute_script("arguments[0].scrollIntoView()", el)
        time.sleep(0.2)
        assert el.screenshot(str(path))
    from PIL import Image

    with Image.open(path) as im:
        assert im.size[0] > 100 and im.size[1] > 100, name
    return path


def sideways(d):
    """How far the page scrolls sideways (0: not at all), and what sticks out."""
    return d.execute_script("""
        const w = document.documentElement.clientWidth;
        const out = [];
        for (const el of document.querySelectorAll('body *')) {
          const r = el.getBoundingClientRect();
          if (r.width && r.right > w + 0.5 && getComputedStyle(el).display !== 'none')
            out.push((el.id || el.className || el.tagName) + ' ' + Math.round(r.right));
        }
        return [document.documentElement.scrollWidth - w, out.slice(0, 8)];""")


@pytest.mark.parametrize("size", ["desktop", "phone"])
def test_screenshots_of_the_page_and_a_phone_scrolls_nothing_sideways(tmp_path, size):
    need_browser()
    folder = shots_folder(tmp_path)
    s = Server(tmp_path)
    phone = size == "phone"
    d = make_browser(390, 844, phone=True) if phone else make_browser(1300, 1000)
    try:
        d.get(s.url)
        wait_for(d, lambda d: text(d, "plan-won") != DASH, 60, what="the default table")
        wait_for(d, lambda d: text(d, "best-unit") != "" and text(d, "host-pick") != ""
                 and text(d, "host-estimate") != DASH, 120, what="the setting's figures")
        shoot(d, folder, f"{size}-first-view")
        if phone:
            assert d.execute_script("return window.innerWidth") == 390
            # Every field is on the screen's width and can be typed in.
            for f in FIELDS + ("sessions-count", "map-goals", "map-losses", "session-seed",
                               "session-source", "batch-sessions", "batch-seed"):
                right = d.execute_script(
                    "return document.getElementById(arguments[0]).getBoundingClientRect().right",
                    f)
                assert 0 < right <= 390, f
        values = {"base-unit": "0.5", "balance": "200", "goal": "30", "max-loss": "60"}
        expected = cli_json(*cli_args(values))
        compute(d, values, setting_line(expected["setting"]))
        shoot(d, folder, f"{size}-a-computed-setting", "plan-setting" if phone else None)
        click(d, "units-compute")
        wait_for(d, lambda d: text(d, "units-progress").startswith("done"), 120,
                 what="the curve")
        shoot(d, folder, f"{size}-the-curve", "units-chart")
        set_field(d, "map-goals", "10, 20, 30")
        set_field(d, "map-losses", "30, 60")
        click(d, "map-compute")
        wait_for(d, lambda d: text(d, "map-progress").startswith("done"), 300, what="the map")
        shoot(d, folder, f"{size}-the-map", "map-chart")
        click(d, "play-session")
        wait_for(d, lambda d: text(d, "session-progress").startswith("done"), 60,
                 what="a session")
        shoot(d, folder, f"{size}-a-session", "session-chart")
        set_field(d, "batch-sessions", "500")
        click(d, "batch-play")
        wait_for(d, lambda d: text(d, "batch-progress").startswith("done"), 120,
                 what="a batch")
        shoot(d, folder, f"{size}-a-batch", "batch-chart")
        time.sleep(0.5)     # plotly's transitions
        if phone:
            # Nothing scrolls sideways with every section drawn, and each chart fits.
            assert sideways(d) == [0, []]
            for chart in ("length-chart", "final-chart", "units-chart", "map-chart",
                          "session-chart", "batch-chart"):
                width = d.execute_script(
                    "return document.querySelector('#' + arguments[0] + ' .main-svg')"
                    ".getBoundingClientRect().width", chart)
                assert 200 < width <= 390, chart
        # The whole page, as tall as it is.
        height = d.execute_script("return document.documentElement.scrollHeight")
        if not phone:
            d.set_window_size(1300, height + 120)
            time.sleep(0.5)
        shoot(d, folder, f"{size}-whole-page")
        severe = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        assert severe == []
    finally:
        d.quit()
        s.stop()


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
