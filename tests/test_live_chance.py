"""The live chance: the chain's chance of winning from the state after each spin
of the real plug-in, checked against what the sessions then did."""
import csv
import math

import pytest

pytest.importorskip("numpy")
pytest.importorskip("corvane_odds._core")

from corvane_workbench import livechance, player, simtrace  # noqa: E402

import Live_Graph  # noqa: E402

CHIPS = (0.1, 0.5, 1, 5)
DEFAULT = (1, 100, 20, 50)
# Floats: 1.9 < 10 - 8.1, so some sessions end Lost, below the loss limit.
FLOATS = (0.1, 10, 2, 8.1)
Z = 3.29      # two-sided 99.9 %


def play(seed, args, tmp, **kw):
    base_unit, balance, goal, max_loss = args
    kw.setdefault("live_stats", False)
    kw.setdefault("records", None)
    kw.setdefault("reports", False)
    return player.play(seed=seed, chips=list(CHIPS), base_unit=base_unit, balance=balance,
                       goal=goal, max_loss=max_loss, dozen_max=1000, data_dir=tmp, out=None,
                       console="quiet", **kw)


def setting(args):
    return livechance.setting(*args, CHIPS, 1000)


@pytest.fixture(scope="module")
def sessions(tmp_path_factory):
    """2000 seeded sessions of the default table: outcome and chance series of each."""
    tmp = tmp_path_factory.mktemp("live")
    chain = livechance.chain(setting(DEFAULT))
    out = []
    for seed in range(1, 2001):
        p = play(seed, DEFAULT, tmp)
        out.append((p.outcome, livechance.chance_series(p, chain)))
    return chain, out


def at_spin(series, outcome, k):
    """X_k: the chance after k results, or the session's end once it has ended."""
    return series[k][1] if k < len(series) else float(outcome == "Won")


@pytest.mark.parametrize("k", [0, 5, 20, 50])
def test_the_mean_chance_at_each_spin_is_the_chance_of_the_whole_session(sessions, k):
    chain, played = sessions
    xs = [at_spin(series, outcome, k) for outcome, series in played]
    n = len(xs)
    mean = sum(xs) / n
    # A chance is a bounded martingale: its spread never passes that of the end.
    sd = max(math.sqrt(sum((x - mean) ** 2 for x in xs) / (n - 1)), 1e-3)
    assert abs(mean - chain.won) <= Z * sd / math.sqrt(n), (k, mean, chain.won)
    if k > 0:
        # Not a constant: the chance moves with the session.
        assert sd > 0.05


@pytest.mark.parametrize("k", [5, 15])
def test_a_chance_says_how_often_sessions_from_there_are_won(sessions, k):
    """Calibration: the sessions in each fifth of the chances after k spins
    are won as often as their chances say, fifth by fifth."""
    _, played = sessions
    # By the chance alone (ties keep the seeds' order): sorting on the outcome
    # as well would split tied chances by how their sessions ended.
    pairs = sorted(((at_spin(series, outcome, k), outcome == "Won") for outcome, series in played),
                   key=lambda pair: pair[0])
    fifth = len(pairs) // 5
    means = []
    for g in range(5):
        group = pairs[g * fifth:(g + 1) * fifth]
        expected = sum(x for x, _ in group)
        spread = math.sqrt(sum(x * (1 - x) for x, _ in group)) or 1.0
        won = sum(1 for _, w in group if w)
        assert abs(won - expected) <= Z * spread, (g, won, expected, len(group))
        means.append(expected / len(group))
    # The fifths tell sessions apart: the test has something to check.
    assert means[-1] - means[0] > 0.15


def test_the_first_window_holds_the_chance_of_the_whole_session(sessions):
    # Before the first dozen and after it the session has the same future: the
    # two start states' chances are the session's, whatever the previous result.
    chain, played = sessions
    for _, series in played:
        assert series[0][0] == 0
        assert series[0][1] == pytest.approx(chain.won, rel=1e-14, abs=0)


@pytest.mark.parametrize("args, sessions_played", [(DEFAULT, 400), (FLOATS, 1200)])
def test_the_chance_is_exactly_one_at_a_won_end_and_zero_at_any_other(tmp_path, args,
                                                                        sessions_played):
    chain = livechance.chain(setting(args))
    ends = set()
    for seed in range(1, sessions_played + 1):
        p = play(seed, args, tmp_path)
        series = livechance.chance_series(p, chain)
        chances = livechance.session_chances(p, chain)
        assert len(chances) == len(p.rows)
        assert [j for j, _ in series] == list(range(len(series)))
        ends.add(p.outcome)
        last = series[-1][1]
        assert last == (1.0 if p.outcome == "Won" else 0.0), (seed, p.outcome)
        assert chances[-1] == last
        assert all(0.0 <= c <= 1.0 for _, c in series)
        # Before its end a session is never sure to be won.
        assert all(c < 1.0 for _, c in series[:-1]), seed
        if p.trace.stalled:
            # The window that says no stake can be placed has no chance left.
            assert p.rows[-1]["action"] == "sat out" and p.rows[-1]["pocket"] is None
            assert chances[-1] == 0.0
        if p.outcome == "Lost":
            assert p.rows[-1]["balance"] < args[1] - args[3]
    assert {"Won", "Table Limit"} <= ends
    if args == FLOATS:
        assert "Lost" in ends


@pytest.mark.parametrize("args", [DEFAULT, FLOATS], ids=["default", "floats"])
def test_every_window_s_chance_is_that_of_an_independent_unmerged_chain(tmp_path, args):
    """The Python rendition of the plan chain keeps every state apart (no
    merges) and solves with scipy: each window's chance must be its value of
    the plug-in's own state, stalls included (0 there)."""
    from tests.oracles import odds_chain

    ref = odds_chain.plan_chain(*args, chips=CHIPS, dozen_max=1000)
    fields = [ref["state_" + f] for f in odds_chain.FIELDS]
    value = {}
    for i in range(ref["states"]):
        b, h, level, pending, forced, w0, wt, streak = (f[i] for f in fields)
        key = (round(b * 100), round(h * 100), int(level), bool(pending), bool(forced),
               bool(w0), bool(wt), int(streak))
        value[key] = float(ref["state_won"][i])
    chain = livechance.chain(setting(args))
    assert chain.won == pytest.approx(ref["won"], abs=1e-12)
    compared = 0
    for seed in range(1, 201):
        p = play(seed, args, tmp_path)
        series = dict(livechance.chance_series(p, chain))
        for spin, st in simtrace.plan_states(p.trace.rows):
            key = (round(float(st.balance) * 100), round(float(st.high) * 100), st.level,
                   st.pending, st.forced, st.wait_zero, st.wait_triple,
                   min(st.streak, 3) if st.open else 0)
            assert key in value, (seed, spin, st)
            assert series[spin - 1] == pytest.approx(value[key], abs=1e-12), (seed, spin, st)
            compared += 1
    assert compared > 2000


def test_a_session_not_ended_has_no_chance_past_its_last_window_line(tmp_path):
    chain = livechance.chain(setting(DEFAULT))
    p = play(3, DEFAULT, tmp_path, max_rounds=6)
    assert p.error is not None and p.outcome is None
    # The table closed at the window after its sixth result: that window's state is known.
    series = livechance.chance_series(p, chain)
    assert [j for j, _ in series] == list(range(7))
    assert all(c is not None and 0 < c < 1 for _, c in series)
    # Between a result and the next window line (a session still playing) the
    # newest chance is not known yet: None, not a guess.
    rows = p.trace.rows[:-1]
    assert rows[-1]["pocket"] is not None
    partial = livechance.chance_series(rows, chain, outcome=None)
    assert partial[:-1] == series[:-1] and partial[-1] == (6, None)
    assert livechance.session_chances(rows, chain)[-1] is None


def tampered(p, spin, **change):
    rows = [dict(r) for r in p.trace.rows]
    for r in rows:
        if r["spin"] == spin:
            r["_state"] = r["_state"]._replace(**change)
    return rows


@pytest.mark.parametrize("change", [
    {"balance": 100.37},          # off the grid of the stakes
    {"high": 95},                 # a high below the balance
    {"high": 125.0},              # a high past the goal: that session has ended
    {"level": 11, "forced": True, "pending": True, "streak": 1},
], ids=["off-grid", "high-below-balance", "high-past-goal", "level-out-of-reach"])
def test_a_state_the_chain_lacks_fails_with_its_spin_and_state(tmp_path, change):
    chain = livechance.chain(setting(DEFAULT))
    p = play(6, DEFAULT, tmp_path)
    assert p.outcome == "Won"
    rows = tampered(p, 4, **change)
    with pytest.raises(livechance.LiveChanceError) as e:
        livechance.chance_series(rows, chain, outcome=p.outcome)
    text = str(e.value)
    assert text.startswith("spin 4's window: the chain has no state at balance ")
    assert "the session and the chain disagree" in text
    # Everything untouched still maps.
    assert len(livechance.chance_series(p, chain)) == len(p.rows) + 1


def test_export_rows_and_a_wrong_setting_are_refused(tmp_path):
    p = play(6, DEFAULT, tmp_path)
    chain = livechance.chain(setting(DEFAULT))
    with pytest.raises(livechance.LiveChanceError, match="hold no plan state"):
        livechance.chance_series(p.rows, chain, outcome=p.outcome)
    with pytest.raises(livechance.LiveChanceError, match="started at 100, the setting at 90"):
        livechance.chance_series(p, setting((1, 90, 20, 50)))
    with pytest.raises(livechance.LiveChanceError, match="ended Won at balance 120.0"):
        livechance.chance_series(p, setting((1, 100, 30, 50)))


def test_a_setting_without_an_exact_chain_says_why():
    with pytest.raises(livechance.LiveChanceError, match="over the budget"):
        livechance.chain(setting((0.1, 100000, 10000, 10000)))
    with pytest.raises(livechance.LiveChanceError, match="chip value 0.5 is given twice"):
        livechance.setting(1, 100, 20, 50, (0.5, 0.5, 1), 1000)


def test_the_exact_odds_of_the_tool_serve_without_a_second_solve(tmp_path):
    import corvane_odds

    odds = corvane_odds.plan_odds(*DEFAULT, chips=CHIPS, dozen_max=1000)
    p = play(11, DEFAULT, tmp_path)
    assert livechance.chance_series(p, odds) == livechance.chance_series(p, setting(DEFAULT))


# --- the export and the demo ------------------------------------------------

def test_the_demo_exports_the_chance_of_every_spin(tmp_path, capsys):
    from corvane_workbench import demo

    export = tmp_path / "spins.csv"
    status = demo.main(["--data-dir", str(tmp_path / "d"), "--seed", "6", "--live-chance",
                        "--export", str(export), "--quiet", "--no-estimates", "--no-install"])
    assert status == 0, capsys.readouterr()
    with open(export, newline="", encoding="utf-8") as fh:
        rows = list(csv.DictReader(fh))
    assert list(rows[0])[-1] == simtrace.CHANCE_COLUMN
    assert list(rows[0])[:-1] == list(simtrace.EXPORT_COLUMNS[1:])
    p = play(6, DEFAULT, tmp_path)
    expected = livechance.session_chances(p, setting(DEFAULT))
    assert [float(r["chance_won"]) for r in rows] == expected
    assert rows[-1]["chance_won"] == "1.0"
    # Without the option the export is as it was.
    status = demo.main(["--data-dir", str(tmp_path / "d"), "--seed", "6",
                        "--export", str(export), "--quiet", "--no-estimates", "--no-install"])
    assert status == 0
    assert simtrace.CHANCE_COLUMN not in export.read_text()
    assert Live_Graph.settings["chance"] is None


@pytest.mark.parametrize("argv, message", [
    (["--base-unit", "0.1", "--balance", "100000", "--goal", "10000", "--max-loss", "10000"],
     "--live-chance: the live chance needs the plan's exact odds, and this setting is over "
     "the budget"),
    (["--sessions", "3"], "--sessions cannot be combined with --live-chance"),
])
def test_the_demo_refuses_a_live_chance_it_cannot_give_before_playing(tmp_path, capsys, argv,
                                                                       message):
    from corvane_workbench import demo

    export = tmp_path / "spins.csv"
    data = tmp_path / "d"
    try:
        status = demo.main(["--data-dir", str(data), "--live-chance", "--export", str(export),
                            "--quiet", *argv])
    except SystemExit as e:     # the parser's own refusal
        status = e.code
    out, err = capsys.readouterr()
    assert status == 2
    assert len(err.splitlines()) == 1 and message in err
    assert "Traceback" not in out + err
    assert not export.exists() or export.stat().st_size == 0
    # Nothing played: no summary, no chart, no report.
    assert out == ""
    assert not (data / "charts").exists() and not (data / "outbox").exists()


# --- the session chart ------------------------------------------------------

def test_the_session_chart_draws_the_chance_in_its_own_panel(tmp_path, monkeypatch):
    chain = livechance.chain(setting(DEFAULT))
    monkeypatch.setitem(Live_Graph.settings, "chance", livechance.graph_feed(chain))
    p = play(5, DEFAULT, tmp_path, live_stats=True)
    graph = Live_Graph.windows[-1]
    assert graph.chance_error is None
    expected = dict(livechance.chance_series(p, chain))
    chances = graph.chances()
    assert chances == [expected.get(x) for x in graph.xs]
    assert chances[-1] == (1.0 if p.outcome == "Won" else 0.0)
    fig = Live_Graph.chart_figure("Live Stats", "Corvane", 100, graph.xs, graph.ys,
                                  graph.stakes, chances=chances)
    ax, ax_chance, ax_stake = fig.axes
    (line,) = ax_chance.get_lines()
    assert list(line.get_xdata()) == list(graph.xs)
    assert list(line.get_ydata()) == chances
    assert "Chance" in ax_chance.get_ylabel()


def test_a_failing_chance_source_is_said_once_and_nothing_is_drawn(tmp_path, monkeypatch):
    said = []

    def broken(xs):
        raise livechance.LiveChanceError("the plan's chain has no state balance 1")

    monkeypatch.setitem(Live_Graph.settings, "chance", broken)
    monkeypatch.setitem(Live_Graph.settings, "out", said.append)
    g = Live_Graph.LiveGraph("Live Stats", "Corvane", "assets/Mardell_logo.ico", 100)
    g.update_graph("Corvane", [0, 1], [100, 101], 2)
    assert g.chances() is None and g.chances() is None
    assert said == ["[graph] no live chance: the plan's chain has no state balance 1"]
    path = g.render(str(tmp_path / "c.png"))
    assert path.endswith("c.png")


@pytest.mark.parametrize("with_chance", [False, True])
def test_the_legend_and_the_note_never_cover_the_path(with_chance):
    # A path through every corner of the balance axes, where a legend or a note
    # inside them would sit.
    xs = list(range(60))
    ys = [150 if i % 2 else 50 for i in xs]
    chances = [0.5] * len(xs) if with_chance else None
    fig = Live_Graph.chart_figure(
        "Live Stats", "Corvane", 100, xs, ys, [2] * len(xs),
        session={"goal_line": 150, "loss_line": 50, "settings": "base unit 1"},
        outcome="Lost", chances=chances)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    ax = fig.axes[0]
    legend = ax.get_legend().get_window_extent(renderer)
    note = fig.axes[-1].texts[0].get_window_extent(renderer) if fig.axes[-1].texts else None
    assert note is not None and "spin 59: balance 150" in fig.axes[-1].texts[0].get_text()
    axes_box = ax.get_window_extent(renderer)
    assert legend.y0 >= axes_box.y1 - 0.5      # above the balance axes
    assert legend.x1 <= fig.bbox.x1 + 0.5 and legend.y1 <= fig.bbox.y1 + 0.5
    for a in fig.axes:
        assert not note.overlaps(a.bbox) and not legend.overlaps(a.bbox)
    title = fig._suptitle.get_window_extent(renderer)
    assert not legend.overlaps(title)
    points = ax.transData.transform(list(zip(xs, ys)))
    for box in (legend, note):
        assert not any(box.x0 <= px <= box.x1 and box.y0 <= py <= box.y1 for px, py in points)


def test_the_live_window_draws_the_chance_while_the_session_plays(tmp_path, xserver):
    import subprocess
    import sys
    import time

    from tests.support.xserver import CURVE_BLUE, colour_count
    from tests.support.demo import DEMO, demo_env

    purple = (0x94, 0x67, 0xBD)      # matplotlib's tab:purple, the chance's line
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--data-dir", str(tmp_path), "--seed", "6", "--live-chance",
         "--live-graph", "--quiet", "--no-estimates", "--no-install"],
        env=demo_env(xserver.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wid = xserver.wait_window("Live Stats", proc=proc)
        deadline = time.monotonic() + 60
        while not (tmp_path / "charts").exists() or not list((tmp_path / "charts").iterdir()):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        # The window redraws on its own time (slower on a loaded or sanitized
        # build): look again until both lines are on screen or the time is up.
        deadline = time.monotonic() + 30
        while True:
            shot = xserver.screenshot(wid)
            drawn = colour_count(shot, CURVE_BLUE), colour_count(shot, purple)
            if (drawn[0] > 300 and drawn[1] > 100) or time.monotonic() > deadline:
                break
            time.sleep(0.25)
        assert drawn[0] > 300 and drawn[1] > 100, drawn
        xserver.xdo("windowfocus", "--sync", str(wid))
        xserver.xdo("key", "Escape")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "no live chance" not in out + err
    from PIL import Image
    (chart,) = (tmp_path / "charts").iterdir()
    with Image.open(chart) as im:
        assert colour_count(im.convert("RGB"), purple) > 100


# --- the live chance from the zone solve ---------------------------------------

@pytest.mark.parametrize("args, seeds", [(DEFAULT, range(1, 41)), (FLOATS, range(1, 41)),
                                         ((0.25, 30, 7.3, 12.35), range(1, 21))])
def test_the_zone_solves_chance_is_the_whole_chains_on_real_sessions(tmp_path, args, seeds):
    """Every window state of real sessions of the plug-in, asked of the zone solve
    (ordinary states and zone states alike, blocks solved again on demand) and of
    the whole chain's states."""
    from corvane_odds import api, live

    s = setting(args)
    whole = api.plan_odds(setting=s)
    zoned = api.plan_odds(setting=s, solve="zone", distributions=False)
    assert whole.distributions == "exact" and zoned.distributions is None
    by_chain, by_zone = live.LiveChance.of(whole), live.LiveChance.of(zoned)
    assert isinstance(by_zone, live.ZoneChance)
    asked = 0
    for seed in seeds:
        p = play(seed, args, tmp_path)
        for _, st in simtrace.plan_states(p.trace.rows):
            kw = dict(balance=st.balance, high=st.high, level=st.level, pending=st.pending,
                      forced=st.forced, wait_zero=st.wait_zero, wait_triple=st.wait_triple,
                      streak=st.streak, open_dozen=st.open)
            try:
                want = by_chain.chance(**kw)
            except live.StateMissing:
                # A window where the session ends (a stake it can never place):
                # neither solve holds it.
                with pytest.raises(live.StateMissing):
                    by_zone.chance(**kw)
                continue
            assert by_zone.chance(**kw) == pytest.approx(want, abs=1e-12)
            asked += 1
    assert asked > 100
    with pytest.raises(live.StateMissing):
        by_zone.chance(balance=10 ** 6, high=10 ** 6)


def test_past_the_whole_chain_the_zone_solve_gives_the_same_chances(tmp_path):
    """The workbench's live chance of a setting answered by the zone solve (the
    whole chain kept out by a small state budget) is the whole chain's, spin
    by spin, on sessions of the real plug-in."""
    from corvane_odds import api

    s = setting(DEFAULT)
    zoned = api.exact_plan(setting=s, max_states=1000)
    assert zoned.states is None and zoned.held is not None
    for seed in (3, 11, 19):
        p = play(seed, DEFAULT, tmp_path)
        whole = livechance.chance_series(p, s)
        by_zone = livechance.chance_series(p, zoned)
        assert [spin for spin, _ in by_zone] == [spin for spin, _ in whole] and whole
        assert [c for _, c in by_zone] == pytest.approx([c for _, c in whole], abs=1e-12)
