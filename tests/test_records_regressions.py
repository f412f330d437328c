"""The ways found to lose or damage data, one case each: an export over the
database or the recording, a seed the database cannot hold, a database that
cannot be written or is damaged, a replay that wrote to what it read, inputs
that are no regular file, and a record the table does not agree with."""
import os
import pathlib
import sqlite3
import threading

import pytest

from corvane_workbench import demo as corvane_demo
from corvane_workbench import simstore, simtable
from tests.support.workbench_cli import QUIET, demo

RECORDING = "7\n1, 2, 3\n13\n"


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A data folder holding a few stored sessions, and a recording beside it."""
    folder = tmp_path_factory.mktemp("stored")
    data = folder / "data"
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert corvane_demo.main(["--data-dir", str(data), "--sessions", "20", *QUIET]) == 0
    (folder / "spins.txt").write_text(RECORDING)
    return data


def fresh_copy(stored, tmp_path):
    import shutil
    data = tmp_path / "data"
    shutil.copytree(stored, data)
    return data


def snapshot(*paths):
    return {p: pathlib.Path(p).read_bytes() for p in paths}


# --- 1: no output over an input -----------------------------------------------

@pytest.mark.parametrize("target", ["database", "hard link to the database", "recording",
                                    "the stored session's database"])
def test_an_export_over_an_input_is_refused_and_changes_nothing(stored, tmp_path, capsys,
                                                                target):
    data = fresh_copy(stored, tmp_path)
    db = data / simstore.DB_NAME
    recording = tmp_path / "spins.txt"
    recording.write_text(RECORDING)
    args = ["--data-dir", str(data), *QUIET, "--quiet"]
    if target == "database":
        export = db
    elif target == "hard link to the database":
        export = tmp_path / "other-name.csv"
        os.link(db, export)
    elif target == "recording":
        export = recording
        args += ["--replay", str(recording)]
    else:
        other = tmp_path / "other"
        export = db
        args = ["--data-dir", str(other), *QUIET, "--quiet", "--replay", f"{db}:3"]
    before = snapshot(db, recording)
    status, out, err = demo(capsys, *args, "--export", str(export))
    assert status == 2 and err.count("\n") == 1 and "also an input" in err, err
    assert "Summary" not in out
    assert snapshot(db, recording) == before


def test_a_failed_export_leaves_the_old_file_and_nothing_beside_it(tmp_path, capsys,
                                                                    monkeypatch):
    from corvane_workbench import simtrace
    export = tmp_path / "out.csv"
    export.write_text("the old export\n")

    def fail(self, rows, session=None):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(simtrace.CsvWriter, "write", fail)
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, "--quiet",
                            "--export", str(export))
    assert status == corvane_demo.EXIT_FAILED and err.count("\n") == 1
    assert "No space left on device" in err and "Traceback" not in err
    assert export.read_text() == "the old export\n"
    assert sorted(os.listdir(tmp_path)) == ["data", "out.csv"]


# --- 4: every seed the options take can be stored ------------------------------

@pytest.mark.parametrize("seed, sessions, status", [
    (2 ** 63 - 1, 1, 0),
    (2 ** 63 - 2, 2, 0),
    (2 ** 63, 1, 2),
    (2 ** 63 - 1, 2, 2),
])
def test_seeds_at_the_edge_of_sqlite_integer(tmp_path, capsys, seed, sessions, status):
    data = tmp_path / "data"
    got, out, err = demo(capsys, "--data-dir", str(data), "--sessions", str(sessions),
                         "--seed", str(seed), *QUIET)
    assert got == status, err
    assert "Traceback" not in err
    if status == 0:
        rows = simstore.Store(data).batch_sessions(1)
        assert [r["seed"] for r in rows] == list(range(seed, seed + sessions))
        assert all(type(r["seed"]) is int for r in rows)
    else:
        assert err.count("\n") == 1 and "Sessions:" not in out
        assert not (data / simstore.DB_NAME).exists() or \
            simstore.Store(data).batch_sessions(1) == []


# --- 5: the check before play opens the database as play writes it -------------

def damage(db):
    """Garbage over the data pages; the header page stays intact."""
    size = os.path.getsize(db)
    page = 4096
    assert size >= 4 * page
    with open(db, "r+b") as fh:
        fh.seek(2 * page)
        fh.write(b"\xa5" * (size - 3 * page))


@pytest.mark.parametrize("mode", ["--sessions", "one session"])
def test_a_damaged_database_is_refused_before_play(stored, tmp_path, capsys, mode):
    data = fresh_copy(stored, tmp_path)
    db = data / simstore.DB_NAME
    damage(db)
    before = snapshot(db)
    args = ["--sessions", "3"] if mode == "--sessions" else ["--quiet"]
    status, out, err = demo(capsys, "--data-dir", str(data), *QUIET, *args)
    assert status == 2 and err.count("\n") == 1, err
    assert "damaged" in err or "malformed" in err, err
    assert "Summary" not in out and "Sessions:" not in out
    assert snapshot(db) == before


# --- 6: reading never writes ------------------------------------------------------

FOREIGN = "CREATE TABLE sessions (id INTEGER PRIMARY KEY, name TEXT); " \
          "INSERT INTO sessions VALUES (1, 'someone else''s');"
OTHER = "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'x');"


def make_db(path, script):
    con = sqlite3.connect(path)
    con.executescript(script)
    con.close()


@pytest.mark.parametrize("kind, message", [
    ("foreign tables", "not a database of this host's records"),
    ("foreign sessions table", "has no column"),
    ("empty file", "an empty file"),
    ("text file", "file is not a database"),
    ("empty database", "no tables"),
])
def test_a_replay_never_writes_what_it_reads(tmp_path, capsys, kind, message):
    path = tmp_path / "f.db"
    if kind == "foreign tables":
        make_db(path, OTHER)
    elif kind == "foreign sessions table":
        make_db(path, FOREIGN)
    elif kind == "empty file":
        path.write_bytes(b"")
    elif kind == "text file":
        path.write_text("7\n1\n")
    else:
        make_db(path, "PRAGMA user_version = 0; CREATE TABLE t (x); DROP TABLE t;")
    before = snapshot(path)
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET,
                            "--replay", f"{path}:1")
    assert status == 2 and err.count("\n") == 1 and message in err, err
    assert snapshot(path) == before
    # No journal left beside it, and no data folder made for a run refused this early.
    assert sorted(os.listdir(tmp_path)) == ["f.db"]


def test_a_read_only_old_layout_database_replays_without_writing(tmp_path, capsys):
    from tests.test_simhost_store import FIRST_LAYOUT
    path = tmp_path / "old.sqlite3"
    make_db(path, FIRST_LAYOUT)
    os.chmod(path, 0o444)
    before = snapshot(path)
    status, _, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET,
                          "--replay", f"{path}:1")
    # It is read (its one session has no pockets to deal), not migrated.
    assert status == 2 and "no recorded pockets" in err, err
    assert snapshot(path) == before


@pytest.mark.parametrize("script", [FOREIGN, OTHER], ids=["sessions(id, name)", "other tables"])
def test_a_foreign_database_in_the_data_folder_is_refused_before_any_change(
        tmp_path, capsys, script):
    data = tmp_path / "data"
    data.mkdir()
    db = data / simstore.DB_NAME
    make_db(db, script)
    before = snapshot(db)
    for args in (["--quiet"], ["--sessions", "2"]):
        status, out, err = demo(capsys, "--data-dir", str(data), *QUIET, *args)
        assert status == 2 and err.count("\n") == 1, err
        assert "not a database of this host's records" in err
        assert snapshot(db) == before
        assert "Summary" not in out


# --- 8: only regular files are read -----------------------------------------------

@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("kind, message", [
    ("fifo", "is a named pipe, not a regular file"),
    ("device", "is a device, not a regular file"),
    ("directory", "is a directory"),
    ("too large", "is larger than"),
])
def test_a_replay_reads_only_a_regular_file_of_bounded_size(tmp_path, capsys, monkeypatch,
                                                             kind, message):
    from corvane_workbench import simreplay
    if kind == "fifo":
        path = tmp_path / "spins"
        os.mkfifo(path)
    elif kind == "device":
        path = pathlib.Path("/dev/zero")
    elif kind == "directory":
        path = tmp_path / "folder"
        path.mkdir()
    else:
        monkeypatch.setattr(simreplay, "MAX_RECORDING_BYTES", 100)
        path = tmp_path / "long.txt"
        path.write_text("1\n" * 51)
    done = []
    worker = threading.Thread(target=lambda: done.append(
        demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, "--replay", str(path))))
    worker.start()
    worker.join(20)
    if worker.is_alive():
        # Unblock the reader so the test run can end, then fail.
        with open(path, "w"):
            pass
        worker.join(5)
        pytest.fail(f"--replay {kind} blocked")
    status, out, err = done[0]
    assert status == 2 and err.count("\n") == 1 and message in err and str(path) in err, err


def test_a_recording_with_a_byte_order_mark_is_read(tmp_path, capsys):
    path = tmp_path / "bom.txt"
    path.write_bytes("\ufeff7\n1\n2\n".encode("utf-8"))
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), *QUIET, "--quiet",
                            "--replay", str(path))
    assert status == 3, err       # the recording runs out; it was read
    assert "used 3 of 3 recorded pockets" in out


# --- 9: a record the table disagrees with ------------------------------------------

@pytest.fixture
def one_cent_off(monkeypatch):
    """A table that loses one cent of its bankroll just before the plug-in's record."""
    original = simtable.Table.save_data

    def save_data(self, row):
        if self.bankroll_cents is not None:
            self.bankroll_cents -= 1
        return original(self, row)

    monkeypatch.setattr(simtable.Table, "save_data", save_data)


def test_a_session_the_table_disagrees_with_is_stored_disputed(tmp_path, capsys, one_cent_off):
    data = tmp_path / "data"
    status, out, _ = demo(capsys, "--data-dir", str(data), *QUIET, "--quiet")
    assert status == 1
    rec = simstore.Store(data).record(1)
    assert rec["disputed"] == (f"the plug-in's final balance {rec['final_balance']!r} is not "
                               f"the table's bankroll {round(rec['final_balance'] - 0.01, 2)}")
    assert "record:          stored marked disputed, not as a " in out


def test_a_batch_counts_its_disputed_sessions(tmp_path, capsys, one_cent_off):
    data = tmp_path / "data"
    status, out, _ = demo(capsys, "--data-dir", str(data), "--sessions", "4", *QUIET)
    assert status == 1
    rows = simstore.Store(data).batch_sessions(1)
    assert len(rows) == 4 and all(r["disputed"] for r in rows)
    assert "disputed:         4 session(s) stored marked disputed" in out


def test_an_agreed_record_is_not_disputed(tmp_path, capsys):
    data = tmp_path / "data"
    status, out, _ = demo(capsys, "--data-dir", str(data), *QUIET, "--quiet")
    assert status == 0 and "disputed" not in out
    assert simstore.Store(data).record(1)["disputed"] is None


# --- the previous layout is migrated, its batches counted as finished ---------------

SECOND_LAYOUT = """
CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,
                      sessions INTEGER NOT NULL, settings TEXT);
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT, casino TEXT,
    strategy TEXT, base_unit, initial_balance, goal, final_balance, outcome TEXT, duration TEXT,
    saved_at TEXT NOT NULL, max_loss, seed INTEGER, spins INTEGER, end_reason TEXT,
    batch_id INTEGER REFERENCES batches(id) ON DELETE CASCADE);
CREATE TABLE points (session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL, spin, balance, stake, PRIMARY KEY (session_id, idx));
CREATE TABLE pockets (session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL, pocket INTEGER NOT NULL, PRIMARY KEY (session_id, idx));
CREATE INDEX sessions_batch ON sessions(batch_id);
INSERT INTO batches VALUES (1, '2026-12-20T10:00:00+00:00', 1, '');
INSERT INTO sessions VALUES (1, '20/12/2026', 'Sim Casino', 'Corvane', 1, 100, 20, 120.0, 'Won',
    '0:10:00', '2026-12-20T10:10:00+00:00', 50, 7, 1, 'goal reached', 1);
INSERT INTO points VALUES (1, 0, 0, 100, 1.0), (1, 1, 1, 120.0, NULL);
INSERT INTO pockets VALUES (1, 0, 5), (1, 1, 30);
PRAGMA user_version = 2;
"""


def test_the_previous_layout_is_migrated_and_its_batches_count_as_finished(tmp_path, capsys):
    data = tmp_path / "data"
    data.mkdir()
    make_db(data / simstore.DB_NAME, SECOND_LAYOUT)
    status, out, err = demo(capsys, "--data-dir", str(data), "--sessions", "3", *QUIET)
    assert status == 0, err
    store = simstore.Store(data)
    assert store.batch(1)["finished_at"] == "2026-12-20T10:00:00+00:00"
    assert store.batch(2)["finished_at"] is not None
    assert store.record(1)["disputed"] is None and store.record(1)["pockets"] == [5, 30]
    from tests.support.store import check_whole
    batches = check_whole(data / simstore.DB_NAME)
    assert [len(rows) for _, rows in batches.values()] == [1, 3]


def test_a_replay_of_a_database_a_killed_writer_left_says_so_and_writes_nothing(
        stored, tmp_path, capsys):
    import subprocess
    import sys
    data = fresh_copy(stored, tmp_path)
    db = data / simstore.DB_NAME
    # A writer that dies inside its transaction, after its first changes reached the file.
    code = (f"import os, sqlite3; con = sqlite3.connect({str(db)!r}, isolation_level=None); "
            "con.execute('PRAGMA cache_size = 1'); con.execute('BEGIN'); "
            "con.execute('DELETE FROM points'); os._exit(0)")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    journal = pathlib.Path(str(db) + "-journal")
    assert journal.exists() and journal.stat().st_size > 0
    before = snapshot(db, journal)
    status, _, err = demo(capsys, "--data-dir", str(tmp_path / "other"), *QUIET,
                          "--replay", f"{db}:1")
    assert status == 2 and err.count("\n") == 1 and "cut short" in err, err
    assert snapshot(db, journal) == before
    # The data folder's own run rolls it back and stores on.
    status, _, err = demo(capsys, "--data-dir", str(data), "--sessions", "2", *QUIET)
    assert status == 0, err
    from tests.support.store import check_whole
    assert sum(len(rows) for _, rows in check_whole(db).values()) == 22
