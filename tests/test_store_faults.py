"""Faults injected into a batch that stores as it goes, in the spirit of
SQLite's own crash tests: a kill at random points, a lock held longer than a
writer's wait, a second batch on the same database, a disk that fills, a
read-only database. Afterwards the database is consistent, every stored
session is complete, nothing is stored twice, and what the run says it
stored is what the rows hold."""
import os
import pathlib
import random
import re
import resource
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from corvane_workbench import simstore
from tests.support.demo import demo_env
from tests.support.store import check_whole, end_run, group_gone, jobs, reopen, start

QUICK = ["--no-estimates"]
# Finer chunks than a real batch, so a short run commits many of them.
FINE = {"CORVANE_STORE_CHUNK_SESSIONS": "40", "CORVANE_STORE_CHUNK_SECONDS": "0.2"}


def stored_count(db):
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.1)
    except sqlite3.Error:
        return 0
    try:
        return con.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        con.close()


def stored_tables(db):
    reopen(db)
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return [name for (name,) in con.execute("SELECT name FROM sqlite_master")]
    finally:
        con.close()


def wait_for_rows(db, at_least, proc, within=60):
    deadline = time.monotonic() + within
    while stored_count(db) < at_least:
        assert proc.poll() is None, "the batch ended before storing anything"
        assert time.monotonic() < deadline, "no rows stored in time"
        time.sleep(0.05)


def summary_numbers(out):
    """(batch id, sessions the run says it stored, outcome counts) from a batch's output."""
    m = re.search(r"\(batch (\d+), (?:sessions rows (\d+) to (\d+)|(\d+) sessions rows from)", out)
    assert m, out
    stored = int(m.group(4)) if m.group(4) else int(m.group(3)) - int(m.group(2)) + 1
    counts = {k: int(v) for k, v in re.findall(r"^  (Won|Table Limit|Tied|Lost) +(\d+)", out, re.M)}
    return int(m.group(1)), stored, counts


def assert_summary_is_the_rows(out, db, sessions):
    batch_id, stored, counts = summary_numbers(out)
    batches = check_whole(db)
    finished, rows = batches[batch_id]
    assert finished is not None
    assert stored == len(rows) == sessions
    for outcome, k in counts.items():
        assert k == sum(1 for r in rows if r["outcome"] == outcome), outcome
    assert sorted(r["seed"] for r in rows) == sorted(set(r["seed"] for r in rows))


@pytest.mark.parametrize("runs, earliest", [(2, 1.5), pytest.param(10, 0.3, marks=pytest.mark.slow)])
def test_a_kill_at_any_point_keeps_every_stored_chunk_whole(tmp_path, runs, earliest):
    rng = random.Random(7 + runs)
    kept = []
    for k in range(runs):
        data = tmp_path / f"kill{k}"
        proc = start("--sessions", "100000", "--jobs", jobs(rng.choice([1, 3])),
                     "--data-dir", str(data), *QUICK, env=FINE)
        try:
            time.sleep(rng.uniform(earliest, 3.0))
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=10)
            assert group_gone(proc.pid)
        finally:
            end_run(proc)
        db = data / simstore.DB_NAME
        if not db.exists() or not stored_tables(db):
            # Killed before the database was made (or while it was).
            kept.append(0)
            continue
        batches = check_whole(db)
        if not batches:
            kept.append(0)      # killed before the batch's own row was stored
            continue
        (finished, rows), = batches.values()
        assert finished is None
        assert [r["seed"] for r in rows] == list(range(2027, 2027 + len(rows)))
        kept.append(len(rows))
    # Some kills landed after chunks were stored (and the database still opens for more).
    assert any(kept)
    status = subprocess.run([sys.executable, "-m", "corvane_workbench", "--sessions", "30",
                             "--data-dir", str(tmp_path / "kill0"), *QUICK],
                            capture_output=True, text=True, timeout=120, env=demo_env())
    assert status.returncode == 0, status.stderr
    assert_summary_is_the_rows(status.stdout, tmp_path / "kill0" / simstore.DB_NAME, 30)


def hold_the_lock(db, seconds, taken):
    con = sqlite3.connect(db, isolation_level=None)
    try:
        con.execute("BEGIN EXCLUSIVE")
        taken.set()
        time.sleep(seconds)
        con.execute("COMMIT")
    finally:
        con.close()


def test_a_lock_held_longer_than_one_wait_is_waited_out(tmp_path):
    data = tmp_path / "data"
    db = data / simstore.DB_NAME
    # Each try waits 0.3 s, as the old single try waited 5 s: the lock outlasts many tries.
    env = dict(FINE, CORVANE_STORE_BUSY_SECONDS="0.3")
    proc = start("--sessions", "600", "--jobs", jobs(2), "--data-dir", str(data), *QUICK, env=env)
    try:
        wait_for_rows(db, 1, proc)
        taken = threading.Event()
        holder = threading.Thread(target=hold_the_lock, args=(db, 2.5, taken))
        holder.start()
        taken.wait(5)
        out, err = proc.communicate(timeout=120)
        holder.join()
    finally:
        end_run(proc)
    assert proc.returncode == 0, err
    assert_summary_is_the_rows(out, db, 600)


def test_a_lock_held_past_the_whole_wait_ends_the_batch_with_its_chunks_kept(tmp_path):
    data = tmp_path / "data"
    db = data / simstore.DB_NAME
    env = dict(FINE, CORVANE_STORE_BUSY_SECONDS="0.2", CORVANE_STORE_WAIT_SECONDS="1")
    proc = start("--sessions", "100000", "--jobs", jobs(2), "--data-dir", str(data), *QUICK,
                 env=env)
    try:
        wait_for_rows(db, 1, proc)
        taken = threading.Event()
        holder = threading.Thread(target=hold_the_lock, args=(db, 6, taken))
        holder.start()
        taken.wait(5)
        out, err = proc.communicate(timeout=60)
        holder.join()
        assert group_gone(proc.pid)
    finally:
        end_run(proc)
    assert proc.returncode == 4     # it played: a failure on its way, not a refusal
    assert len(err.splitlines()) == 1 and "database is locked" in err, err
    stored = int(re.search(r"; (\d+) of 100000 sessions stored \(batch 1, left unfinished\)",
                           err).group(1))
    batches = check_whole(db)
    (finished, rows), = batches.values()
    assert finished is None and stored == len(rows) > 0


def test_two_batches_on_one_database_both_keep_every_session(tmp_path):
    data = tmp_path / "data"
    db = data / simstore.DB_NAME
    # The database exists before both start, as when one user runs two at once.
    first = subprocess.run([sys.executable, "-m", "corvane_workbench", "--sessions", "1",
                            "--data-dir", str(data), *QUICK], capture_output=True, timeout=60,
                           env=demo_env())
    assert first.returncode == 0
    procs = [start("--sessions", "900", "--jobs", jobs(2), "--seed", str(seed),
                   "--data-dir", str(data), *QUICK, env=FINE) for seed in (10, 5000)]
    try:
        outs = [p.communicate(timeout=300) for p in procs]
    finally:
        for p in procs:
            end_run(p)
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
        assert_summary_is_the_rows(out, db, 900)
    ids = {summary_numbers(out)[0] for out, _ in outs}
    assert len(ids) == 2
    # The two really wrote at the same time: their rows interleave.
    batches = check_whole(db)
    a, b = (sorted(r["id"] for r in batches[i][1]) for i in sorted(ids))
    assert a[0] < b[-1] and b[0] < a[-1]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as on Linux")
def test_a_disk_that_fills_ends_the_batch_with_its_chunks_kept(tmp_path):
    data = tmp_path / "data"
    db = data / simstore.DB_NAME
    made = subprocess.run([sys.executable, "-m", "corvane_workbench", "--sessions", "1",
                           "--data-dir", str(data), *QUICK], capture_output=True, timeout=60,
                           env=demo_env())
    assert made.returncode == 0
    limit = os.path.getsize(db) + 400_000

    def small_disk():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    proc = start("--sessions", "5000", "--jobs", jobs(2), "--data-dir", str(data), *QUICK,
                 env=FINE, preexec=small_disk)
    try:
        out, err = proc.communicate(timeout=300)
        assert group_gone(proc.pid)
    finally:
        end_run(proc)
    assert proc.returncode == 4, (out, err)
    assert len(err.splitlines()) == 1 and ("full" in err or "disk I/O error" in err), err
    stored = int(re.search(r"; (\d+) of 5000 sessions stored \(batch 2, left unfinished\)",
                           err).group(1))
    batches = check_whole(db)
    finished, rows = batches[2]
    assert finished is None and stored == len(rows) > 0
    assert [r["seed"] for r in rows] == list(range(2027, 2027 + len(rows)))


NOBODY = 65534


@pytest.mark.skipif(os.name != "posix", reason="POSIX users")
def test_a_read_only_database_is_refused_before_play(tmp_path):
    import shutil
    import tempfile

    shared = tempfile.mkdtemp(prefix="corvane-ro-db-")
    try:
        os.chmod(shared, 0o777)
        made = subprocess.run([sys.executable, "-m", "corvane_workbench", "--sessions", "2",
                               "--data-dir", shared, *QUICK], capture_output=True, timeout=60,
                           env=demo_env())
        assert made.returncode == 0
        db = os.path.join(shared, simstore.DB_NAME)
        os.chmod(db, 0o444)
        before = pathlib.Path(db).read_bytes()
        drop = (f"os.setgroups([]); os.setgid({NOBODY}); os.setuid({NOBODY})"
                if os.geteuid() == 0 else "pass")
        # Everything is imported before the privileges go.
        code = textwrap.dedent(f"""
            import importlib.metadata, os, sys
            from corvane_workbench import demo
            demo.parser()
            {drop}
            sys.exit(demo.main(["--sessions", "3", "--data-dir", {shared!r}, "--no-estimates"]))
            """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 2, proc.stderr
        assert proc.stderr.count("\n") == 1 and "read-only" in proc.stderr, proc.stderr
        assert "Sessions:" not in proc.stdout
        assert pathlib.Path(db).read_bytes() == before
    finally:
        shutil.rmtree(shared)
