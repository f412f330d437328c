"""Replaying recorded spins through the real plug-in, and the per-spin export."""
import csv
import os
import re

import pytest

from corvane_workbench import simreplay
from corvane_workbench import simstore
from tests.support.workbench_cli import QUIET, demo

# A hand-made recording. The first pocket is the table's previous result.
RECORDING = """\
# spins written down at a table
7
20, 22
30

5   # the open dozen again
5
0
14
"""

# What the plan must do with it (base unit 1, balance 100), worked out by hand:
# spin pocket | open dozen, streak, state, level | bet tag, stake each, action, reason | balance, high
EXPECTED = [
    # 7 opened dozen 1: fade it; 20 wins (2 x 1 staked, 3 back).
    (1, 20, 2, 1, 1, "BASE", 1, "BASE", 1.0, "placed", "", 101.0, 101.0),
    # fade dozen 2; 22 repeats it (streak 2): the base bet is lost and recovery armed.
    (2, 22, 2, 2, 1, "BASE", 1, "BASE", 1.0, "placed", "", 99.0, 101.0),
    # streak exactly 2 with recovery armed: RECOVERY(1), 3 each; 30 wins, a new high.
    (3, 30, 3, 2, 2, "RECOVERY", 1, "RECOVERY(1)", 3.0, "placed", "", 102.0, 102.0),
    (4, 5, 1, 3, 1, "BASE", 1, "BASE", 1.0, "placed", "", 103.0, 103.0),
    # 5 again: streak 2, base lost, recovery armed.
    (5, 5, 1, 1, 1, "BASE", 1, "BASE", 1.0, "placed", "", 101.0, 103.0),
    # the recovery is lost on zero: level 2, forced after the wait.
    (6, 0, 0, 1, 2, "RECOVERY", 1, "RECOVERY(1)", 3.0, "placed", "", 95.0, 103.0),
    (7, 14, 2, 1, 2, "RECOVERY", 2, "", 0.0, "sat out", "waiting for a dozen after zero",
     95.0, 103.0),
    # the forced recovery is placed; the recording ends before its result.
    (8, None, None, 2, 1, "RECOVERY", 2, "RECOVERY(2)", 11.0, "placed", "", 73.0, 103.0),
]
COLUMNS = ("spin", "pocket", "dozen", "open_dozen", "streak", "plan_state", "recovery_level",
           "bet_tag", "stake_each", "action", "reason", "balance", "session_high")


def read_export(path):
    with open(path, newline="", encoding="utf-8") as fh:
        return list(csv.DictReader(fh))


def as_text(value):
    return "" if value is None else str(value)


def sessions_rows(db):
    if not db.exists():
        return 0
    con = simstore.Store(db.parent).connect()
    try:
        return con.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
    finally:
        con.close()


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "spins.txt"
    path.write_text(RECORDING)
    return path


def test_hand_made_recording_is_decided_as_worked_out_and_runs_out(tmp_path, capsys, recording):
    data, export = tmp_path / "data", tmp_path / "spins.csv"
    status, out, _ = demo(capsys, "--data-dir", str(data), "--replay", str(recording),
                          "--export", str(export), *QUIET)
    rows = read_export(export)
    assert list(rows[0]) == list(COLUMNS)
    assert len(rows) == len(EXPECTED)
    for row, expected in zip(rows, EXPECTED):
        assert [row[c] for c in COLUMNS] == [as_text(v) for v in expected], row["spin"]

    # The recording ran out with a bet on the layout: the table closed, nothing was stored.
    assert status == 3
    assert f"{recording}: used 8 of 8 recorded pockets" in out
    assert "the recording ran out before the session ended" in out
    assert "22.0 more on the layout, unsettled" in out
    assert sessions_rows(data / "corvane.sqlite3") == 0
    assert not (data / "outbox").exists()
    # The plug-in's own lines agree with the export's decisions.
    placed = re.findall(r"\[Corvane\] BET placed: (\S+) .* each=(\S+)", out)
    assert placed == [(r["bet_tag"], r["stake_each"]) for r in rows if r["action"] == "placed"]


def test_a_replay_that_reaches_the_goal_stores_the_pockets_it_used(tmp_path, capsys, recording):
    data = tmp_path / "data"
    status, out, _ = demo(capsys, "--data-dir", str(data), "--replay", str(recording),
                          "--goal", "3", *QUIET)
    assert status == 0
    assert re.search(r"outcome: +Won", out) and re.search(r"spins: +4\n", out)
    assert "used 5 of 8 recorded pockets" in out
    assert "ran out" not in out
    row_id = int(re.search(r"sessions row (\d+)", out).group(1))
    store = simstore.Store(data)
    assert store.pockets(row_id) == [7, 20, 22, 30, 5]
    assert store.record(row_id)["final_balance"] == 103.0


def test_a_stored_session_replays_to_the_same_end(tmp_path, capsys):
    first, second = tmp_path / "first", tmp_path / "second"
    status, out, _ = demo(capsys, "--data-dir", str(first), "--seed", "5", "--quiet", *QUIET)
    assert status == 0
    row_id = int(re.search(r"sessions row (\d+)", out).group(1))
    original = simstore.Store(first).record(row_id)

    ref = f"{first / 'corvane.sqlite3'}:{row_id}"
    status, out, _ = demo(capsys, "--data-dir", str(second), "--replay", ref, "--seed", "99",
                          "--quiet", *QUIET)
    assert status == 0
    n = len(original["pockets"])
    assert f"used {n} of {n} recorded pockets" in out
    replayed = simstore.Store(second).record(int(re.search(r"sessions row (\d+)", out).group(1)))
    for key in ("outcome", "final_balance", "spins", "end_reason"):
        assert replayed[key] == original[key], key
    assert replayed["pockets"] == original["pockets"]
    assert replayed["points"] == original["points"]


@pytest.mark.parametrize("text, message", [
    ("5\n17\nx\n", ", line 3: 'x' is not a pocket 0 to 36"),
    ("5, 17,, 3\n", ", line 1: an empty value between commas"),
    ("# head\n\n5\n37\n", ", line 4: '37' is not a pocket 0 to 36"),
    ("5\n-1\n", ", line 2: '-1' is not a pocket 0 to 36"),
    ("5\n12.0\n", ", line 2: '12.0' is not a pocket 0 to 36"),
    ("pocket\n5\n", ", line 1: 'pocket' is not a pocket 0 to 36"),
    ("5,\n", ", line 1: an empty value between commas"),
    ("# nothing but comments\n\n   \n", ": no pockets in the recording"),
])
def test_malformed_recordings_are_refused_with_their_line(tmp_path, text, message):
    path = tmp_path / "spins.txt"
    path.write_text(text)
    with pytest.raises(simreplay.RecordingError) as e:
        simreplay.load(str(path))
    assert str(e.value) == f"{path}{message}"


@pytest.mark.parametrize("make, message", [
    (lambda d: f"{d / 'missing.sqlite3'}:1", "no such database"),
    (lambda d: f"{d / 'missing.txt'}", "No such file or directory"),
    (lambda d: (d / "bin.txt").write_bytes(b"\xff\xfe\x00") and f"{d / 'bin.txt'}",
     "not a text file"),
])
def test_unreadable_recordings_are_refused(tmp_path, make, message):
    with pytest.raises(simreplay.RecordingError, match=message):
        simreplay.load(make(tmp_path))


def test_a_stored_session_that_does_not_exist_is_refused(tmp_path, capsys):
    status, _, _ = demo(capsys, "--data-dir", str(tmp_path), "--seed", "5", "--quiet", *QUIET)
    assert status == 0
    with pytest.raises(simreplay.RecordingError, match="no session 99"):
        simreplay.load(f"{tmp_path / 'corvane.sqlite3'}:99")


@pytest.fixture(scope="module")
def stored_db(tmp_path_factory):
    """A database of one stored session (seed 5), played once for the module."""
    from corvane_workbench import demo as corvane_demo

    folder = tmp_path_factory.mktemp("stored")
    assert corvane_demo.main(["--data-dir", str(folder), "--seed", "5", "--quiet", *QUIET]) == 0
    return folder / "corvane.sqlite3"


def tampered(stored_db, tmp_path, sql, *params):
    """A copy of the stored session's database with one statement applied."""
    import shutil
    import sqlite3

    db = tmp_path / "tampered.sqlite3"
    shutil.copyfile(stored_db, db)
    con = sqlite3.connect(db)
    with con:
        con.execute(sql, params)
    con.close()
    return db


# A stored pocket the table cannot deal: what the refusal says in its place.
BAD_POCKETS = [(99, "99"), (37, "37"), (-1, "-1"), (2 ** 62, str(2 ** 62)), ("abc", "text"),
               ("17", None), (b"\x05", "a blob"), (5.5, "a real number"), (5.0, None)]


@pytest.mark.parametrize("value, shown", BAD_POCKETS)
def test_a_stored_pocket_that_is_not_a_pocket_is_refused_before_anything_is_dealt(
        stored_db, tmp_path, capsys, value, shown):
    """Refused with its session and index (status 2), or, where SQLite's
    integer column makes it a whole number (text '17', the real 5.0), dealt."""
    db = tampered(stored_db, tmp_path, "UPDATE pockets SET pocket = ? WHERE session_id = 1 "
                                       "AND idx = 3", value)
    status, out, err = demo(capsys, "--data-dir", str(tmp_path / "data"), "--replay",
                            f"{db}:1", "--quiet", *QUIET)
    if shown is None:
        assert status != 2 and "used " in out, err
        return
    assert status == 2
    assert err.strip().splitlines() == [
        f"corvane_workbench: error: --replay {db}: session 1, pocket 3: {shown} is "
        f"not a pocket 0 to 36"]
    assert "used " not in out and not (tmp_path / "data" / "corvane.sqlite3").exists()


@pytest.mark.parametrize("column, value, shown", [
    ("base_unit", "abc", "text"), ("goal", b"\x00", "a blob"), ("max_loss", None, None),
])
def test_a_stored_setting_that_is_not_an_amount_is_refused_by_the_reader(
        stored_db, tmp_path, column, value, shown):
    db = tampered(stored_db, tmp_path, f"UPDATE sessions SET {column} = ? WHERE id = 1", value)
    if shown is None:
        assert simreplay.load_replay(f"{db}:1").setting[column] is None
        return
    with pytest.raises(simreplay.RecordingError) as e:
        simreplay.load_replay(f"{db}:1")
    assert str(e.value) == f"{db}: session 1, {column}: {shown} is not an amount"


def test_a_stored_session_replays_with_its_own_setting(stored_db):
    replay = simreplay.load_replay(f"{stored_db}:1")
    assert replay.setting == {"base_unit": 1, "initial_balance": 100, "goal": 20,
                              "max_loss": 50}
    assert replay.pockets == simstore.Store(stored_db.parent).record(1)["pockets"]
    assert replay.source == f"{stored_db} session 1"


def test_a_line_that_is_not_a_pocket_has_a_message_that_quotes_nothing(tmp_path):
    path = tmp_path / "secrets"
    path.write_text("5\nroot:$6$salt$hash:19000:0:99999:7:::\n")
    with pytest.raises(simreplay.RecordingError) as e:
        simreplay.load(str(path))
    assert "root:$6$salt" in str(e.value)          # the command line shows its user's own line
    assert e.value.unquoted == f"{path}, line 2: not a pocket 0 to 36 (one pocket a value, " \
                               f"values separated by commas)"


@pytest.mark.parametrize("make, message", [
    (lambda d: os.mkfifo(d / "pipe") or d / "pipe", "is a named pipe, not a regular file"),
    (lambda d: "/dev/zero", "is a device, not a regular file"),
    (lambda d: d, "is a directory"),
    (lambda d: (d / "big.txt").write_bytes(b"") == 0
     and os.truncate(d / "big.txt", simreplay.MAX_RECORDING_BYTES + 1) or d / "big.txt",
     f"is larger than {simreplay.MAX_RECORDING_BYTES} bytes"),
])
def test_only_a_regular_file_within_the_bound_is_read(tmp_path, make, message):
    with pytest.raises(simreplay.RecordingError, match=message):
        simreplay.load(str(make(tmp_path)))


def test_a_byte_order_mark_is_taken(tmp_path):
    path = tmp_path / "bom.txt"
    path.write_bytes(b"\xef\xbb\xbf7\n20, 22\n")
    assert simreplay.load(str(path)) == ([7, 20, 22], str(path))
