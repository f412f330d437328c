"""The two front doors, the odds tool and the workbench: one setting with one
set of checks and messages, every option refused before any work with one
line and status 2, a closed pipe ending quietly, the test-mode prompt that asks
again, the summary that says why a session ended, and the charts' labels."""
import json
import os
import random
import re
import subprocess
import sys

import pytest

import Corvane
from corvane_odds import charts, cli
from corvane_odds import settings as shared
from corvane_workbench import demo, player, simtable
from tests.support.workbench_cli import QUIET, demo as run_demo_here
from tests.support.demo import demo_env

ODDS = [sys.executable, "-m", "corvane_odds"]
DEMO = [sys.executable, "-m", "corvane_workbench"]
# What a refused demo run would otherwise do, kept short should a check fail.
DEMO_BASE = ["--data-dir", "data", "--no-install", "--no-estimates", "--quiet"]
SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))


# --- one setting --------------------------------------------------------------

def test_the_settings_module_needs_nothing_beyond_the_standard_library():
    # Loaded from its file with numpy made unimportable: the workbench and the
    # plug-in's users load it without the odds tool's libraries.
    code = ("import importlib.util, sys; sys.modules['numpy'] = None; "
            "spec = importlib.util.spec_from_file_location('lone_settings', sys.argv[1]); "
            "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m); "
            "s = m.Setting(0.25, 100, 20, 50, (5, 1, 0.1, 0.5)); print(s.unit, s.chips)")
    r = subprocess.run([sys.executable, "-c", code, shared.__file__], capture_output=True,
                       text=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, "0.2 (0.1, 0.5, 1, 5)\n", "")


def test_both_tools_start_from_the_same_table_and_session():
    odds = cli.parser().parse_args(["plan"])
    bench = demo.parser().parse_args([])
    for name in ("base_unit", "balance", "goal", "max_loss", "chips", "dozen_max"):
        assert getattr(odds, name) == getattr(bench, name), name
    assert (bench.base_unit, bench.balance, bench.goal, bench.max_loss, bench.chips,
            bench.dozen_max) == (1, 100, 20, 50, [0.1, 0.5, 1, 5], 1000)


def test_counts_may_be_written_with_an_exponent_and_stay_exact_ints():
    a = cli.parser().parse_args(["plan", "--max-states", "1e7", "--max-bytes", "2.5e9"])
    assert (a.max_states, a.max_bytes) == (10_000_000, 2_500_000_000)
    assert type(a.max_states) is int and type(a.max_bytes) is int
    # Read as decimals, not floats: 2^53 + 1 survives.
    assert cli.parser().parse_args(["plan", "--max-states", "9007199254740993e0"]
                                   ).max_states == 2 ** 53 + 1
    assert demo.parser().parse_args(["--sessions", "1e3"]).sessions == 1000


@pytest.mark.parametrize("chips, unit, note", [
    ((5, 1, 0.5, 0.1), 0.2, "off the chip grid of 0.1: the plug-in snaps it down to 0.2"),
    ((1, 0.5), 0.5, "below the smallest chip 0.5: the plug-in raises it to 0.5"),
    ((0.25, 0.1), 0.2, "off the chip grid of 0.1: the plug-in snaps it down to 0.2"),
])
def test_chips_in_any_order_give_the_unit_the_plug_in_plays(chips, unit, note):
    s = shared.Setting(0.25, 100, 20, 50, chips)
    assert s.chips == tuple(sorted(chips)) and s.unit == unit
    assert s.snap_note == f"base unit 0.25 is {note}"
    # The real table sorts its chips the same way and the plug-in plays the first.
    table = simtable.Table(seed=1, chips=list(chips), bankroll=100, data_dir=os.devnull,
                           out=None, verbose=False)
    assert table.chips == list(s.chips)
    assert shared.played_unit(0.25, table.chips) == unit


@pytest.mark.parametrize("value, ok", [(1e12, True), (10 ** 12, True), (1e12 + 1, False),
                                       (10 ** 12 + 1, False), (0.01, True), (0.0099, False)])
def test_the_bounds_of_an_amount_are_inclusive(value, ok):
    if ok:
        assert shared.Setting(value, value, 0, 0, (0.01,), value).balance == value
    else:
        with pytest.raises(shared.SettingError):
            shared.Setting(1, value, 0, 0)


# --- bad options: one line, status 2, nothing done -------------------------------

BOTH = [
    (["--base-unit", "0"], "base unit must be positive, not 0"),
    (["--base-unit", "-0.5"], "base unit must be positive, not -0.5"),
    (["--base-unit", "1e-300"], "base unit must be at least 0.01 (one cent), not 1e-300"),
    (["--balance", "1e308"], "balance is too large (at most 1e12 in size), not 1e+308"),
    (["--balance", "1e16"], "balance is too large (at most 1e12 in size), not 1e+16"),
    (["--balance", "12345678901234567891"], "balance is too large (at most 1e12 in size), "
                                            "not 12345678901234567891"),
    (["--balance", "abc"], "argument --balance: 'abc' is not a number"),
    (["--goal", "nan"], "argument --goal: 'nan' is not a finite number"),
    (["--goal", "-1"], "goal must not be negative, not -1"),
    (["--max-loss", "-0.01"], "max loss must not be negative, not -0.01"),
    (["--chips", "0.001,1"], "argument --chips: chip value must be at least 0.01 (one cent), "
                             "not 0.001"),
    (["--chips", "0.015,1"], "argument --chips: chip value 0.015 is not a whole number of cents"),
    (["--chips", "1,1.0"], "argument --chips: chip value 1.0 is given twice (as 1 too)"),
    (["--chips", ""], "argument --chips: '' holds no number"),
    (["--chips", "0,1"], "argument --chips: chip value must be positive, not 0"),
    (["--dozen-max", "0"], "dozen maximum must be positive, not 0"),
    (["--dozen-max", "10.005"], "dozen maximum 10.005 is not a whole number of cents"),
    (["--seed", "-7"], "seed must not be negative, not -7"),
    (["--bogus"], "unrecognized arguments: --bogus"),
]

ODDS_ONLY = [
    (["plan", "--base-unit", "0.1", "--precision", "0"], "precision must be a positive number, not 0"),
    (["plan", "--precision", "-1"], "precision must be a positive number, not -1"),
    (["plan", "--max-seconds", "0"], "max seconds must be a positive number, not 0"),
    (["backtest", "--sessions", "10000000000000"], "sessions must be a whole number from 1 to 1e12"),
    (["backtest", "--sessions", "0"], "argument --sessions: '0' must be at least 1"),
    (["backtest", "--threads", "2000"], "threads must be a whole number from 1 to 256"),
    (["plan", "--max-states", "1e-3"], "argument --max-states: '1e-3' is not a whole number"),
    (["plan", "--max-bytes", "2.5e0"], "argument --max-bytes: '2.5e0' is not a whole number"),
    (["plan", "--max-bytes", "1e999999999"], "argument --max-bytes: '1e999999999' is too large"),
    (["backtest", "--seed", str(2 ** 64)], "seed must be at most 2^64 - 1"),
    (["sweep", "--goals", ""], "argument --goals: '' holds no number"),
    (["sweep", "--goals", " , "], "argument --goals: ' , ' holds no number"),
    (["sweep", "--max-losses", "10,-1"], "max loss must not be negative, not -1"),
    (["compare", "--units", "0.5,0"], "base unit must be positive, not 0"),
    (["plan", "--chart", "/nonexistent/x.png"], "the folder '/nonexistent' does not exist"),
    (["plan", "--chart", "/dev/full"], "'/dev/full' is not a regular file"),
    (["backtest", "--chart", "adir"], "'adir' is a directory"),
    (["plan", "--chart", "/proc/x.png"], "the folder '/proc' is not writable"),
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
]

DEMO_ONLY = [
    (["--seed", str(2 ** 63)], "seed must be at most 2^63 - 1, not 9223372036854775808"),
    (["--seed", str(2 ** 63 - 5), "--sessions", "10"], "with 10 sessions goes past 2^63 - 1"),
    (["--window", "inf"], "argument --window: 'inf' is not a finite number"),
    (["--window", "0"], "argument --window: '0' must be above 0"),
    (["--spin-time", "-1"], "argument --spin-time: '-1' must be above 0"),
    (["--light", "-1"], "argument --light: '-1' must be from 0 to"),
    (["--max-rounds", "0"], "argument --max-rounds: '0' must be at least 1"),
    (["--sessions", "0"], "argument --sessions: '0' must be from 1 to 100000"),
    (["--sessions", "1000000"], "argument --sessions: '1000000' must be from 1 to 100000"),
    (["--sessions", "200", "--jobs", "100000"], "(the cores of this machine)"),
    (["--sessions", "2", "--replay", "rec.txt"], "--sessions cannot be combined with --replay"),
    (["--replay", "db:99999999999999999999999"], "session ids are below 2^63"),
    (["--replay", "missing.txt"], "--replay 'missing.txt': No such file or directory"),
    (["--replay", "file"], "file, line 1: 'a file' is not a pocket 0 to 36"),
    (["--export", "/dev/full"], "'/dev/full' is not a regular file"),
    (["--export", "/nonexistent/x.csv"], "the folder '/nonexistent' does not exist"),
    (["--export", "adir"], "'adir' is a directory"),
    (["--replay", "rec.txt", "--export", "rec.txt"], "is also an input of this run"),
    (["--data-dir", "kept", "--export", "kept/corvane.sqlite3"], "is also an input of this run"),
    (["--data-dir", "file"], "data folder"),
    (["--data-dir", "nowhere/data"], "does not exist"),
    (["--data-dir", "/proc/corvane-data"], "/proc is not writable"),
    (["--chips", "0.01,10,100"], "are too far apart for the simulated table"),
    (["--test-mode"], "--test-mode needs a display"),
    (["--compact"], "not allowed with argument --quiet"),
]


@pytest.fixture
def place(tmp_path):
    """A working folder with a recording, a folder, a plain file and a data
    folder holding a database; returns it and its contents, to compare after."""
    (tmp_path / "rec.txt").write_text("5\n17\n29\n")
    (tmp_path / "adir").mkdir()
    (tmp_path / "file").write_text("a file\n")
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "corvane.sqlite3").write_bytes(b"")
    return tmp_path, _contents(tmp_path)


def _contents(root):
    """Every entry under root, with each file's size and time of change (a
    folder's own time changes when a check asks it to take a file)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(folder, name), root)] = "folder"
        for name in files:
            st = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), root)] = (st.st_size,
                                                                        st.st_mtime_ns)
    return found


def _refused(cmd, cwd):
    env = demo_env()
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 2, (r.returncode, r.stdout[-1500:], r.stderr[-1500:])
    assert "Traceback" not in r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.endswith("\n"), r.stderr
    assert r.stdout == ""                  # nothing computed, nothing played
    return re.sub(r"^\S+( \S+)?: error: ", "", r.stderr.rstrip("\n"))


@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
@pytest.mark.parametrize("argv, says", BOTH, ids=lambda v: " ".join(v) if isinstance(v, list)
                         else None)
def test_both_tools_refuse_a_bad_setting_with_the_same_line(place, argv, says):
    root, before = place
    odds = _refused(ODDS + ["plan", *argv], root)
    bench = _refused(DEMO + DEMO_BASE + argv, root)
    assert odds == bench
    assert says in odds
    assert _contents(root) == before


@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
@pytest.mark.parametrize("tool, argv, says",
                         [("odds", a, s) for a, s in ODDS_ONLY]
                         + [("demo", a, s) for a, s in DEMO_ONLY],
                         ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_a_bad_option_is_refused_before_any_work(place, tool, argv, says):
    root, before = place
    cmd = ODDS + argv if tool == "odds" else DEMO + DEMO_BASE + argv
    assert says in _refused(cmd, root)
    assert _contents(root) == before


# --- errors after the work -----------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
@pytest.mark.parametrize("cmd, status", [
    (ODDS + ["plan", "--json"], cli.EXIT_PIPE),
    (DEMO + ["--data-dir", "data", "--no-install", "--no-estimates"], demo.EXIT_PIPE),
], ids=["odds plan", "demo session"])
def test_a_closed_output_pipe_ends_quietly(tmp_path, cmd, status):
    with subprocess.Popen(cmd, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=demo_env()) as proc:
        proc.stdout.close()                 # the reader is gone (`... | true`)
        err = proc.stderr.read().decode()
        assert proc.wait(timeout=120) == status
    assert err == ""


def test_a_chart_that_cannot_be_written_after_the_work_still_shows_the_results(
        tmp_path, capsys, monkeypatch):
    def full(fig, out):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(charts, "_save", full)
    path = tmp_path / "plan.png"
    assert cli.main(["plan", "--chart", str(path)]) == cli.EXIT_FAILED
    out, err = capsys.readouterr()
    assert "live plan: exact" in out and "Won" in out and "chart:" not in out
    assert err == f"corvane-odds: error: --chart {path}: No space left on device\n"
    assert os.listdir(tmp_path) == []       # nothing half-written left behind


@pytest.mark.parametrize("argv, key, low, high", [
    # Lost never happens here, and with a goal of 0 every session is Won at once.
    (["--goal", "20"], "lost", 0.0, None),
    (["--goal", "0"], "won", None, 100.0),
])
def test_a_back_test_interval_is_exact_at_its_ends(capsys, argv, key, low, high):
    assert cli.main(["backtest", "--sessions", "3000", "--threads", "2", *argv, "--json"]) == 0
    bt = json.loads(capsys.readouterr().out)["backtest"]
    lo, hi = bt[key + "_ci95"]
    if low is not None:
        assert bt[key] == 0.0 and lo == low and 0 < hi < 0.2
    if high is not None:
        assert bt[key] == 100.0 and hi == high and 99.8 < lo < 100
    # Lengths are whole spins, each one of the sessions' lengths.
    assert all(type(bt["length"][q]) is int for q in ("q50", "q90", "q99"))


# --- the workbench's session ---------------------------------------------------------

def test_every_summary_says_why_the_session_ended(tmp_path, capsys):
    status, out, _ = run_demo_here(capsys, "--data-dir", str(tmp_path), "--quiet", *QUIET)
    assert status == demo.EXIT_OK
    ended = re.search(r"^  ended: +(\S.*)$", out, re.M)
    outcome = re.search(r"^  outcome: +(\S+)", out, re.M).group(1)
    assert ended and {"Won": "goal reached", "Lost": "loss limit passed"}.get(
        outcome, "") in ended.group(1)
    status, out, _ = run_demo_here(capsys, "--data-dir", str(tmp_path), "--quiet",
                                   "--max-rounds", "2", *QUIET)
    assert status == demo.EXIT_CLOSED
    assert re.search(r"^  ended: +the table closed after 2 rounds; nothing was stored$", out,
                     re.M)


def test_a_unit_below_the_smallest_chip_is_said_to_be_raised(tmp_path, capsys):
    status, out, _ = run_demo_here(capsys, "--data-dir", str(tmp_path), "--quiet",
                                   "--base-unit", "0.05", "--no-install")
    assert status == demo.EXIT_OK
    assert ("base unit:       0.05 is below the smallest chip 0.1: the plug-in raises it to "
            "0.1") in out
    assert "(base unit 0.05 is below the smallest chip 0.1: the plug-in raises it to 0.1)" in out
    assert "snapped down" not in out


class Typist:
    """The Tk prompt of test mode, answered from a script: now and then a slip
    (empty, a word, out of range, a float), otherwise a pocket from a seeded wheel."""

    SLIPS = ["", "   ", "seven", "37", "-1", "17.0", "1e1", "٣"]

    def __init__(self, seed, cancel_after=None):
        self.rng = random.Random(seed)
        self.asked = []
        self.typed = []          # the pockets given, in order
        self.cancel_after = cancel_after

    def askstring(self, title, prompt, **kwargs):
        self.asked.append(prompt)
        if self.cancel_after is not None and len(self.typed) >= self.cancel_after:
            return None
        if self.rng.random() < 0.3:
            return self.rng.choice(self.SLIPS)
        pocket = self.rng.randrange(37)
        self.typed.append(pocket)
        return f" {pocket} " if self.rng.random() < 0.2 else str(pocket)


class HiddenRoot:
    def withdraw(self):
        pass

    def destroy(self):
        pass


def _play_typed(monkeypatch, tmp_path, typist, **kw):
    monkeypatch.setattr(Corvane, "tk", type("tk", (), {"Tk": HiddenRoot}))
    monkeypatch.setattr(Corvane, "simpledialog", typist)
    return player.play(seed=4, chips=[0.1, 0.5, 1, 5], base_unit=1, balance=100, goal=10,
                       max_loss=30, data_dir=str(tmp_path), test_mode=True, out=None,
                       console="quiet", live_stats=False, max_rounds=400, **kw)


def test_the_test_mode_prompt_asks_again_until_it_gets_a_pocket(monkeypatch, tmp_path):
    typist = Typist(8)
    played = _play_typed(monkeypatch, tmp_path, typist)
    assert played.row is not None and played.bankroll_matches
    # The table settled exactly the pockets typed, in order, and each slip was asked again.
    assert [r["pocket"] for r in played.table.rounds] == typist.typed[:len(played.table.rounds)]
    slips = [p for p in typist.asked if p.endswith("is not a pocket 0 to 36.\nEnter the result:")]
    assert len(slips) == len(typist.asked) - len(typist.typed) > 0
    assert all(p == "Enter the result:" or "is not a pocket" in p for p in typist.asked)


def test_a_cancelled_test_mode_prompt_stops_the_session_and_stores_nothing(monkeypatch,
                                                                          tmp_path):
    played = _play_typed(monkeypatch, tmp_path, Typist(2, cancel_after=3))
    assert isinstance(played.error, simtable.PromptCancelled)
    assert played.row is None and not played.table.stored


def test_the_prompt_relay_hands_the_plug_in_a_pocket_literal():
    answers = iter(["", "x", "36", "40", " 0 "])
    announced = []
    dialog = type("dialog", (), {"askstring": staticmethod(lambda *a, **k: next(answers))})
    table = type("table", (), {"announce": lambda self, p: announced.append(p)})()
    relay = simtable.PromptRelay(dialog, table)
    assert [relay.askstring("Input", "Enter the result:") for _ in range(2)] == ["36", "0"]
    assert announced == [36, 0]


# --- charts --------------------------------------------------------------------------

@pytest.fixture
def drawn(monkeypatch):
    """The figures the odds tool saves, kept open for a look."""
    figs = []
    real = charts._save

    def keep(fig, out):
        figs.append(fig)
        return real(fig, out)

    monkeypatch.setattr(charts, "_save", keep)
    import matplotlib.pyplot as plt
    monkeypatch.setattr(plt, "close", lambda fig=None: None)
    yield figs
    for fig in figs:
        fig.clf()


def _texts(fig):
    out = [t.get_text() for t in fig.texts]
    for ax in fig.axes:
        out.append(ax.get_title())
        legend = ax.get_legend()
        if legend is not None:
            out += [t.get_text() for t in legend.get_texts()]
    return out


def test_charts_name_their_setting_and_what_is_drawn(tmp_path, capsys, drawn):
    assert cli.main(["compare", "--base-unit", "0.25", "--chart", str(tmp_path / "c.png")]) == 0
    ax = drawn[-1].axes[0]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert labels == ["0.1", "0.25\nplays 0.2", "0.5", "1", "5"]
    assert list(ax.get_xticks()) == list(range(5))      # evenly spaced categories

    assert cli.main(["backtest", "--sessions", "2000", "--threads", "2",
                     "--chart", str(tmp_path / "b.png")]) == 0
    assert any("unit 1.0, balance 100, goal 20, max loss 50: 2000 sessions, seed 1" in t
               for t in _texts(drawn[-1]))

    assert cli.main(["plan", "--chart", str(tmp_path / "p.png")]) == 0
    assert "initial balance 100" in _texts(drawn[-1])
    assert any("live plan: unit 1.0, balance 100, goal 20, max loss 50" in t
               for t in _texts(drawn[-1]))
    capsys.readouterr()
    assert sorted(os.listdir(tmp_path)) == ["b.png", "c.png", "p.png"]


def test_the_estimators_lines_do_not_depend_on_chip_order(capsys):
    runs = []
    for chips in ("0.1,0.5,1,5", "5,1,0.5,0.1"):
        assert cli.main(["compare", "--chips", chips, "--json"]) == 0
        runs.append(json.loads(capsys.readouterr().out))
    assert runs[0] == runs[1]

