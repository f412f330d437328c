"""What a careless user, or another program, could make the tools do, one
group of cases each: an output SQLite takes for a file of its own, an amount
of any length, a back-test past its --max-seconds, batch workers that
outlive their batch, a damaged database told in a hundred lines, and a loss
limit the table cannot cover."""
import contextlib
import io
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from corvane_odds import cli, outputs, settings
from corvane_page import data as page_data
from corvane_workbench import demo as corvane_demo
from corvane_workbench import simstore
from tests.support.demo import demo_env
from tests.support.store import end_run, jobs as jobs_here, start
from tests.support.workbench_cli import QUIET, demo

ODDS = [sys.executable, "-m", "corvane_odds"]
DEMO = [sys.executable, "-m", "corvane_workbench"]
SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))


def odds(capsys, *argv):
    """corvane-odds in this process: (exit status, stdout, stderr)."""
    try:
        status = cli.main(list(argv))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def one_line(err):
    assert err.count("\n") == 1 and err.endswith("\n"), err
    assert "Traceback" not in err and "internal error" not in err, err
    return err


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A data folder holding a batch of stored sessions (a database of many pages)."""
    data = tmp_path_factory.mktemp("stored") / "data"
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert corvane_demo.main(["--data-dir", str(data), "--sessions", "60", *QUIET]) == 0
    return data


def copy_of(stored, tmp_path):
    import shutil
    data = tmp_path / "data"
    shutil.copytree(stored, data)
    return data


def listing(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


# --- an output SQLite would take for its own -------------------------------------

SIDE = ["-journal", "-wal", "-shm", "-JOURNAL"]


@pytest.mark.parametrize("suffix", SIDE)
@pytest.mark.parametrize("where", ["the data folder's database", "the data folder, no database yet",
                                   "the replayed database"])
def test_an_export_named_as_sqlite_names_its_files_is_refused(stored, tmp_path, capsys, suffix,
                                                              where):
    data = copy_of(stored, tmp_path)
    db = data / simstore.DB_NAME
    args = ["--data-dir", str(data), *QUIET, "--quiet"]
    if where == "the data folder, no database yet":
        data = tmp_path / "fresh"
        data.mkdir()
        args = ["--data-dir", str(data), *QUIET, "--quiet"]
        export = data / (simstore.DB_NAME + suffix)
    elif where == "the replayed database":
        other = tmp_path / "elsewhere"
        other.mkdir()
        replayed = other / "kept.db"
        os.replace(db, replayed)
        args += ["--replay", f"{replayed}:3"]
        export = other / ("kept.db" + suffix)
    else:
        export = db.parent / (db.name + suffix)
    before = listing(export.parent)
    status, out, err = demo(capsys, *args, "--export", str(export))
    assert status == corvane_demo.EXIT_USAGE, (status, err)
    assert "SQLite would take the file for its own" in one_line(err)
    assert "Summary" not in out
    assert listing(export.parent) == before and not export.exists()


def test_the_rule_is_the_database_s_own_name_in_its_own_folder(tmp_path):
    folder = tmp_path / "data"
    folder.mkdir()
    db = folder / simstore.DB_NAME
    os.symlink(folder, tmp_path / "alias")
    refused = [folder / (db.name + "-wal"),
               tmp_path / "alias" / (db.name + "-journal"),     # the same folder by another path
               tmp_path / "data" / ".." / "data" / (db.name + "-shm")]
    for path in refused:
        with pytest.raises(outputs.OutputError, match="SQLite"):
            outputs.check_output(str(path), what="--export", databases=[db])
    taken = [tmp_path / (db.name + "-wal"),                    # another folder: no database there
             folder / (db.name + "-wal.csv"),
             folder / (db.name + ".csv"),
             folder / "other.sqlite3-journal",                 # no database of that name there
             folder / "-journal"]
    for path in taken:
        outputs.check_output(str(path), what="--export", databases=[db])
    assert sorted(os.listdir(folder)) == []


def test_a_chart_beside_any_sqlite_database_is_refused(tmp_path, capsys):
    con = sqlite3.connect(tmp_path / "notes.db")
    con.execute("CREATE TABLE t (x)")
    con.commit()
    con.close()
    (tmp_path / "plain.db").write_text("not a database\n")
    status, _, err = odds(capsys, "plan", "--chart", str(tmp_path / "notes.db-wal"))
    assert status == cli.EXIT_USAGE and "write-ahead log" in one_line(err)
    assert not (tmp_path / "notes.db-wal").exists()
    # Beside a file that is no database, the name is only a name.
    assert odds(capsys, "plan", "--chart", str(tmp_path / "plain.db-wal"))[0] == 0
    assert (tmp_path / "plain.db-wal").read_bytes().startswith(b"\x89PNG")


# --- an amount of any length -------------------------------------------------------

HUGE = "1" + "0" * 400
LONGER = "9" * 5000
AMOUNTS = [("--base-unit", HUGE), ("--balance", HUGE), ("--goal", HUGE), ("--max-loss", HUGE),
           ("--goal", "-" + HUGE), ("--dozen-max", HUGE), ("--chips", f"1,{HUGE}"),
           ("--base-unit", "1e400"), ("--balance", "-1e400"), ("--max-loss", LONGER),
           ("--chips", f"{LONGER},1")]


def _amount_ids(v):
    return v if len(v) < 12 else f"{v[:6]}..({len(v)})"


@pytest.mark.parametrize("option, value", AMOUNTS, ids=_amount_ids)
def test_an_amount_of_any_length_is_refused_as_too_large_by_both_tools(tmp_path, capsys,
                                                                        option, value):
    argv = [f"{option}={value}"]
    status, out, err = odds(capsys, "plan", *argv)
    assert (status, out) == (cli.EXIT_USAGE, ""), err
    said = one_line(err)
    assert "too large" in said and len(said) < 200, said
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, *argv)
    assert (status, out) == (corvane_demo.EXIT_USAGE, ""), err
    # The same words after each tool's prefix.
    assert one_line(err).split("error: ", 1)[1] == said.split("error: ", 1)[1]
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("option", ["--max-seconds", "--precision", "--sessions", "--seed",
                                    "--max-states"])
def test_a_budget_of_any_length_is_refused_in_one_short_line(capsys, option):
    status, out, err = odds(capsys, "backtest", f"{option}={HUGE}")
    assert (status, out) == (cli.EXIT_USAGE, ""), err
    assert "too large" in one_line(err) or "at most" in err
    assert len(err) < 200, err


@pytest.mark.parametrize("field, value", [("base-unit", HUGE), ("balance", "1e400"),
                                          ("goal", LONGER), ("dozen-max", HUGE),
                                          ("chips", f"0.1, {HUGE}")])
def test_the_page_tells_an_amount_of_any_length_beside_its_field(field, value):
    values = dict(page_data.DEFAULTS, **{field: value})
    with pytest.raises(page_data.FieldError) as e:
        page_data.read_setting(values)
    assert e.value.field == field and "too large" in str(e.value)
    assert "\n" not in str(e.value) and len(str(e.value)) < 200


@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
@pytest.mark.parametrize("cmd", [ODDS + ["plan"], DEMO + ["--no-install", "--no-estimates"]],
                         ids=["corvane-odds", "workbench"])
def test_the_command_lines_refuse_401_digits_with_status_2(tmp_path, cmd):
    r = subprocess.run(cmd + ["--base-unit", HUGE], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120, env=demo_env())
    assert (r.returncode, r.stdout) == (2, "")
    assert "base unit is too large (at most 1e12 in size), not a number of 401 digits" \
        in one_line(r.stderr)


# --- --max-seconds holds ------------------------------------------------------------

def _backtest(*argv):
    """corvane-odds backtest in a child, so that one that never stops fails the test."""
    try:
        r = subprocess.run(ODDS + ["backtest", "--threads", "2", *argv], capture_output=True,
                           text=True, timeout=60, env=demo_env())
    except subprocess.TimeoutExpired:
        pytest.fail(f"backtest {' '.join(argv)}: still running after 60 s")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return r.stdout


@pytest.mark.skipif(SANITIZED, reason="child interpreters are not run under the sanitizers here")
def test_a_back_test_stops_at_max_seconds_and_reports_what_it_played():
    bt = json.loads(_backtest("--sessions", "10000000000", "--max-seconds", "1",
                              "--json"))["backtest"]
    assert bt["timed_out"] is True and 0 < bt["sessions"] < 10 ** 10
    out = _backtest("--sessions", "1e10", "--max-seconds", "0.5")
    played = int(out.split("back-test: ", 1)[1].split(" sessions", 1)[0])
    assert (f"stopped at the time limit of 0.5 s (--max-seconds): {played} of the 10000000000 "
            f"sessions asked for were played") in out


def test_a_back_test_within_its_time_is_whole(capsys):
    status, out, _ = odds(capsys, "backtest", "--sessions", "2000", "--max-seconds", "600",
                          "--threads", "2", "--json")
    bt = json.loads(out)["backtest"]
    assert status == 0 and bt["sessions"] == 2000 and bt["timed_out"] is False


# A setting whose exact chain is far over any budget: every command falls back
# to back-tests, each bounded by --max-seconds (long enough for a loaded
# machine to finish the back-test's first block of sessions), one unit each.
HEAVY = ["--base-unit", "0.1", "--balance", "100000", "--goal", "50000", "--max-loss", "100000",
         "--chips", "0.1", "--max-seconds", "4", "--threads", "2", "--json"]


@pytest.mark.parametrize("argv, key", [(["plan"], "plan"),
                                       (["compare", "--units", "0.1"], "compare"),
                                       (["sweep", "--units", "0.1"], "cells")])
def test_every_command_over_the_budget_backs_test_within_max_seconds(capsys, argv, key):
    status, out, err = odds(capsys, *argv, *HEAVY)
    assert status == 0, err
    got = json.loads(out)[key]
    if key == "plan":
        assert got["method"] == "back-test" and "over the budget of 4 s" in got["reason"]
        return
    cells = got if key == "cells" else [got]
    for cell in cells:
        for row in cell["units"]:
            if row["base_unit"] == 0.1:
                assert row["plan_method"].startswith("back-test"), row


# --- workers end with their batch --------------------------------------------------

# Sessions of some 20000 spins (about a second each, so a worker's task of 25
# sessions takes many seconds): a worker is in the middle of one when its
# batch ends, and one that finished its task first would not end in time.
LONG_SESSIONS = ["--base-unit", "0.1", "--balance", "100000", "--goal", "50000",
                 "--max-loss", "100000", "--max-rounds", "1000000",
                 "--max-idle-rounds", "1000000"]


def _stat(pid):
    """(state, start time) of a process, None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], fields[19]


def _children(pid):
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{tid}/children") as fh:
            found += [int(c) for c in fh.read().split()]
    return found


def _ended(pid, started):
    st = _stat(pid)
    return st is None or st[0] in ("Z", "X") or st[1] != started


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads the processes in /proc")
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_workers_end_within_a_second_or_two_of_their_batch(tmp_path, sig):
    jobs = jobs_here(3)
    proc = start("--sessions", "2000", "--jobs", jobs, "--no-estimates", "--data-dir",
                 str(tmp_path / "data"), *LONG_SESSIONS)
    workers = {}
    try:
        deadline = time.monotonic() + 60
        while len(workers) < int(jobs) and time.monotonic() < deadline:
            for pid in _children(proc.pid):
                st = _stat(pid)
                if st is not None:
                    workers.setdefault(pid, st[1])
            time.sleep(0.05)
        assert len(workers) == int(jobs), f"{len(workers)} of {jobs} workers started"
        time.sleep(1.5)             # into their first sessions
        assert not any(_ended(p, s) for p, s in workers.items()), "a worker ended early"
        os.kill(proc.pid, sig)
        proc.wait(timeout=10)
        killed = time.monotonic()
        while time.monotonic() - killed < 2.0 and not all(
                _ended(p, s) for p, s in workers.items()):
            time.sleep(0.02)
        left = [p for p, s in workers.items() if not _ended(p, s)]
    finally:
        for pid, started_at in workers.items():
            if not _ended(pid, started_at):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        end_run(proc)
    assert proc.returncode == -sig
    assert left == [], f"{len(left)} of {len(workers)} workers outlived the batch by 2 s"


# --- one line for a damaged database -----------------------------------------------

def _scattered(fh, size):
    """Garbage in the cells of every other page: SQLite's check finds a hundred problems."""
    for page in range(3, size // 4096, 2):
        fh.seek(page * 4096 + 100)
        fh.write(b"\xa5\x5a" * 25)


def _pointers(fh, size):
    """Every page's first cell pointer aimed past its page."""
    for page in range(2, size // 4096):
        fh.seek(page * 4096 + 8)
        fh.write(b"\x0f\xff")


def _overwritten(fh, size):
    """Garbage over the data pages; the header page intact."""
    fh.seek(2 * 4096)
    fh.write(b"\xa5" * (size - 3 * 4096))


@pytest.mark.parametrize("damage", [_scattered, _pointers, _overwritten],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("mode", [["--sessions", "3"], ["--quiet"]], ids=["batch", "session"])
def test_a_damaged_database_is_refused_in_one_line(stored, tmp_path, capsys, damage, mode):
    data = copy_of(stored, tmp_path)
    db = data / simstore.DB_NAME
    with open(db, "r+b") as fh:
        damage(fh, os.path.getsize(db))
    before = listing(data)
    status, out, err = demo(capsys, "--data-dir", str(data), *QUIET, *mode)
    assert status == corvane_demo.EXIT_USAGE
    said = one_line(err)
    assert "damaged" in said and len(said) < 600, said
    if damage is not _overwritten:
        assert re.search(r"check found \d+ (or more )?problems, the first: On tree page \d+",
                         said), said
        assert "'PRAGMA integrity_check' lists them all" in said
    assert "Summary" not in out and "Sessions:" not in out
    # Nothing changed and nothing kept beside it.
    assert listing(data) == before


@pytest.mark.parametrize("found, says", [
    (["*** in database main ***\nOn tree page 5 cell 2: bad\n" + "Page 9: never used\n" * 99],
     "100 or more problems, the first: On tree page 5 cell 2: bad;"),
    (["row 3 missing from index i", "row 4 missing from index i"],
     "2 problems, the first: row 3 missing from index i;"),
    (["wrong # of entries in index x\x1b[2J\ny"], "2 problems, the first: wrong # of entries "
                                                   "in index x?[2J;"),
    (["x" * 5000], "1 problem, the first: " + "x" * 200 + "...;"),
    ([""], "1 problem, the first: no detail given;"),
])
def test_the_integrity_line_is_one_line_whatever_sqlite_says(found, says):
    line = simstore.integrity_line("/d/corvane.sqlite3", found)
    assert "\n" not in line and line.isprintable()
    assert says in line


def test_a_table_named_with_a_line_break_is_refused_in_one_line(tmp_path, capsys):
    data = tmp_path / "data"
    data.mkdir()
    con = sqlite3.connect(data / simstore.DB_NAME)
    con.execute('CREATE TABLE "notes\nsecond line" (x)')
    con.commit()
    con.close()
    status, _, err = demo(capsys, "--data-dir", str(data), *QUIET, "--quiet")
    assert status == corvane_demo.EXIT_USAGE
    assert "not one of this host's records" in one_line(err)


# --- a max loss above the balance --------------------------------------------------

ABOVE = "max loss 100 is above the balance 50: the table cannot cover stakes beyond the " \
        "balance; choose a max loss of at most 50"


@pytest.mark.parametrize("tool, argv", [
    ("odds", ["plan", "--balance", "50", "--goal", "20", "--max-loss", "100"]),
    ("odds", ["backtest", "--balance", "50", "--goal", "20", "--max-loss", "100"]),
    ("odds", ["sweep", "--balance", "50", "--max-losses", "25,100"]),
    ("odds", ["compare", "--balance", "50", "--max-loss", "100", "--units", "1"]),
    ("demo", ["--balance", "50", "--goal", "20", "--max-loss", "100"]),
    ("demo", ["--sessions", "10", "--balance", "50", "--goal", "20", "--max-loss", "100"]),
])
def test_a_max_loss_above_the_balance_is_refused_by_both_tools(tmp_path, capsys, tool, argv):
    if tool == "odds":
        status, out, err = odds(capsys, *argv)
    else:
        status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, *argv)
    assert (status, out) == (2, ""), err
    assert ABOVE in one_line(err)
    assert not (tmp_path / "data").exists()


def test_the_page_says_so_beside_the_max_loss_field():
    values = dict(page_data.DEFAULTS, balance="50", goal="20", **{"max-loss": "100"})
    with pytest.raises(page_data.FieldError) as e:
        page_data.read_setting(values)
    assert e.value.field == "max-loss" and str(e.value) == ABOVE
    # A max loss above the default balance but within the one typed is a
    # setting of its own, not an error (each field is first checked alone,
    # beside the others' defaults).
    s = page_data.read_setting(dict(page_data.DEFAULTS, balance="1000", **{"max-loss": "500"}))
    assert (s.balance, s.max_loss) == (1000, 500)
    # Its map's default loss limits stay within the balance.
    s = page_data.read_setting(dict(page_data.DEFAULTS, **{"max-loss": "60"}))
    assert max(page_data.default_map_axes(s)[1]) <= s.balance


def test_a_max_loss_of_the_whole_balance_is_played_as_the_table_agrees(tmp_path, capsys):
    assert settings.Setting(1, 50, 20, 50).max_loss == 50
    with pytest.raises(settings.SettingError, match="above the balance"):
        settings.Setting(1, 50, 20, 50.01)
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, "--sessions",
                            "200", "--balance", "50", "--goal", "20", "--max-loss", "50")
    # Status 0: no chips refused, every bankroll the plug-in's.
    assert status == 0, err
    assert "disagreed" not in out
