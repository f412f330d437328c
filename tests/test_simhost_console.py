"""The demo's options, console modes and exit statuses."""
import importlib.metadata
import os
import re
import sqlite3

import pytest

from corvane_workbench import demo as corvane_demo
from corvane_workbench import simtable
from tests.support.workbench_cli import QUIET, demo

def no_session_played(data):
    """Nothing was played: no database row, no report, no chart."""
    db = data / "corvane.sqlite3"
    if db.exists() and db.stat().st_size:
        try:
            con = sqlite3.connect(db)
            try:
                assert con.execute("SELECT COUNT(*) FROM sessions").fetchone() == (0,)
            finally:
                con.close()
        except sqlite3.DatabaseError:
            pass            # the corrupt file itself, left as it was
    assert not (data / "outbox").exists() and not (data / "charts").exists()


def corrupt_db(data):
    data.mkdir()
    (data / "corvane.sqlite3").write_bytes(b"this is not a database, " * 40)
    return []


def data_dir_is_a_file(data):
    data.write_text("a file where the folder should be\n")
    return []


def bad_recording(data):
    rec = data.parent / "spins.txt"
    rec.write_text("# ok so far\n5\n17, 29\n3x\n")
    return ["--replay", str(rec)]


@pytest.mark.parametrize("extra, message", [
    (["--base-unit", "0"], "base unit must be positive, not 0"),
    (["--base-unit", "-0.5"], "base unit must be positive, not -0.5"),
    (["--balance", "0"], "balance must be positive"),
    (["--goal", "-1"], "goal must not be negative, not -1"),
    (["--max-loss", "-0.01"], "max loss must not be negative, not -0.01"),
    (["--sessions", "0"], "argument --sessions: '0' must be from 1 to"),
    (["--sessions", "2", "--jobs", "0"], "argument --jobs: '0' must be from 1 to"),
    (["--sessions", "2", "--replay", "x.txt"], "--sessions cannot be combined with --replay"),
    (["--dozen-max", "10.005"], "not a whole number of cents"),
    (["--quiet", "--compact"], "not allowed with argument"),
    (["--balance", "1e999"], "argument --balance: '1e999' is too large"),
    (["--balance=-inf"], "not a finite number"),
    (corrupt_db, "file is not a database"),
    (data_dir_is_a_file, "not a folder"),
    (bad_recording, "spins.txt, line 4: '3x' is not a pocket 0 to 36"),
], ids=lambda v: getattr(v, "__name__", None) if callable(v) else None)
def test_bad_settings_end_with_one_line_and_status_2_before_anything_is_played(
        tmp_path, capsys, extra, message):
    data = tmp_path / "data"
    if callable(extra):
        extra = extra(data)
    status, out, err = demo(capsys, "--data-dir", str(data), *extra)
    assert status == corvane_demo.EXIT_USAGE
    assert err.count("\n") == 1 and err.startswith("corvane_workbench: error: ")
    assert message in err
    assert "[Corvane]" not in out and "Installer" not in out
    no_session_played(data)


def test_a_session_the_table_closes_counts_its_rounds_and_prints_no_none(tmp_path, capsys):
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--max-rounds", "3", *QUIET)
    assert status == corvane_demo.EXIT_CLOSED
    summary = out[out.index("Summary"):]
    assert "None" not in summary
    assert re.search(r"spins: +3\n", summary)
    assert out.count("[Corvane] RESULT r=") == 3
    assert "the table closed after 3 rounds" in summary
    assert "outcome:         none (the table closed before the session ended)" in summary
    no_session_played(tmp_path)


def test_quiet_and_compact_show_the_same_session(tmp_path, capsys):
    args = ["--data-dir", str(tmp_path), "--seed", "11", *QUIET]
    _, full, _ = demo(capsys, *args)
    _, quiet, _ = demo(capsys, *args, "--quiet")
    _, compact, _ = demo(capsys, *args, "--compact")
    spins = int(re.search(r"spins: +(\d+)", full).group(1))
    final = re.search(r"final balance: +(\S+)", full).group(1)

    assert "[Corvane]" not in quiet and "[table]" not in quiet and "spin " not in quiet
    assert quiet.lstrip().startswith("Summary")
    for out in (quiet, compact):
        assert re.search(r"spins: +(\d+)", out).group(1) == str(spins)
        assert re.search(r"final balance: +(\S+)", out).group(1) == final

    lines = [ln for ln in compact.splitlines() if ln.startswith("spin ")]
    assert "[Corvane]" not in compact and len(lines) == spins
    # Each compact line agrees with the full run's result and bet for its spin.
    results = re.findall(r"\[Corvane\] RESULT r=(-?\d+)", full)
    bets = re.findall(r"\[Corvane\] (?:BET placed: (\S+) .* each=(\S+)|(SIT OUT))", full)
    for line, pocket, (tag, each, sat) in zip(lines, results, bets):
        m = re.fullmatch(r"spin +\d+  pocket +(\d+)  (.*)  balance (\S+)", line)
        assert m and m.group(1) == pocket
        if sat:
            assert m.group(2).startswith("sat out (")
        else:
            assert m.group(2) == f"{tag} {each} x2"
    assert lines[-1].endswith(f"balance {final}")


def test_a_unit_off_the_chip_grid_is_played_snapped_and_said_so(tmp_path, capsys):
    export = tmp_path / "spins.csv"
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--base-unit", "0.25",
                          "--export", str(export), "--quiet", *QUIET)
    assert status == 0
    assert ("base unit:       0.25 is off the chip grid of 0.1: the plug-in snaps it down "
            "to 0.2") in out
    text = export.read_text()
    assert ",BASE,0.2,placed," in text and ",BASE,0.25," not in text


def test_the_default_unit_is_not_called_snapped(tmp_path, capsys):
    _, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--quiet", *QUIET)
    assert "chip grid" not in out


def test_version_is_the_installed_distribution_version(capsys):
    status, out, _ = demo(capsys, "--version")
    assert status == 0
    assert out.strip() == f"corvane_workbench {importlib.metadata.version('corvane')}"


def test_a_database_of_another_layout_stops_the_run_before_it_plays(tmp_path, capsys):
    data = tmp_path / "data"
    data.mkdir()
    con = sqlite3.connect(data / "corvane.sqlite3")
    con.execute("CREATE TABLE sessions (id INTEGER PRIMARY KEY, oops)")
    con.execute("PRAGMA user_version = 2")    # claims the current layout but lacks it
    con.commit()
    con.close()
    status, out, err = demo(capsys, "--data-dir", str(data), *QUIET)
    assert status == corvane_demo.EXIT_USAGE
    assert "sessions has no column date" in err
    assert "[Corvane]" not in out


def short_change(monkeypatch):
    """A table whose chip maker hands out one chip too few for 3.0, the first
    recovery stake: the plug-in pays 3.0 a dozen, the table takes 2.0."""
    real = simtable.ChipMaker.combination

    def combination(self, amount):
        chips = real(self, amount)
        return {1: 2} if amount == 3.0 else chips

    monkeypatch.setattr(simtable.ChipMaker, "combination", combination)


@pytest.mark.parametrize("extra", [[], ["--sessions", "3"]], ids=["one session", "a batch"])
def test_a_table_that_disagrees_with_the_plug_in_ends_with_status_1(tmp_path, capsys,
                                                                   monkeypatch, extra):
    short_change(monkeypatch)
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--quiet", *QUIET, *extra)
    assert status == corvane_demo.EXIT_MISMATCH
    if extra:
        assert re.search(r"sessions where the table disagreed with the plug-in: [1-3]$", out, re.M)
    else:
        assert "DOES NOT MATCH" in out
        assert "rounds where the plug-in's balance differed from the table's" in out
