"""Shared pieces of the records tests: the workbench run as a user runs it (its
own process group, SIGINT at its default as in a terminal), and the checks
that a records database is whole."""
import os
import signal
import sqlite3
import subprocess
import sys
import time

from tests.support.demo import demo_env


WORKBENCH = [sys.executable, "-m", "corvane_workbench"]


def jobs(n):
    """`--jobs` for n workers, or as many as the workbench allows here: it
    refuses more than this machine's cores (two on a small CI machine)."""
    from corvane_workbench import demo

    return str(min(n, demo.MAX_JOBS))


def _as_in_a_terminal():
    # A background child of a non-interactive shell starts with SIGINT
    # ignored; a terminal's foreground job has it at its default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(*args, env=None, preexec=None):
    """The workbench in a process group of its own; stdout and stderr piped."""
    def setup():
        _as_in_a_terminal()
        if preexec is not None:
            preexec()

    full_env = dict(demo_env(), **(env or {}))
    return subprocess.Popen(WORKBENCH + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=setup,
                            start_new_session=True, env=full_env)


def group_gone(pgid, within=3.0):
    """Whether every process of the group has ended (zombies reaped or not) in time."""
    deadline = time.monotonic() + within
    while True:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def end_run(proc):
    """Ends a run of `start` whatever state it is in: its whole group killed,
    the process reaped and its pipes closed (a failed test leaves nothing
    for the garbage collector to warn about in a later one)."""
    end_group(proc.pid)
    proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def reopen(db_path):
    """Opens the database once as the next run would (a writing connection),
    so that SQLite rolls back a transaction a killed writer left."""
    con = sqlite3.connect(db_path)
    try:
        con.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    finally:
        con.close()


def check_whole(db_path):
    """Asserts the database, once reopened, is consistent and every stored
    session complete; returns {batch id: (finished_at, [session rows as dicts])}."""
    reopen(db_path)
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert con.execute("PRAGMA foreign_key_check").fetchall() == []
        con.row_factory = sqlite3.Row
        sessions = [dict(r) for r in con.execute("SELECT * FROM sessions ORDER BY id")]
        points = dict(con.execute("SELECT session_id, COUNT(*) FROM points GROUP BY session_id")
                      .fetchall())
        pockets = dict(con.execute("SELECT session_id, COUNT(*) FROM pockets GROUP BY session_id")
                       .fetchall())
        batches = {r["id"]: r["finished_at"] for r in con.execute("SELECT * FROM batches")}
    finally:
        con.close()
    by_batch = {b: (finished, []) for b, finished in batches.items()}
    for s in sessions:
        # Complete: the series and every pocket dealt (the previous result and one a spin).
        assert points.get(s["id"], 0) >= 2, s
        assert pockets.get(s["id"], 0) == s["spins"] + 1, s
        by_batch[s["batch_id"]][1].append(s)
    for finished, rows in by_batch.values():
        seeds = [r["seed"] for r in rows]
        assert len(seeds) == len(set(seeds)), "a session stored twice"
    return by_batch
