"""Ctrl-C in a terminal: the tool prints one line, exits with 130 within a
second or two and leaves no process behind.

A terminal sends SIGINT to the whole foreground process group, so each run
here gets a process group of its own and the signal goes to all of it. A child
started from a background job inherits SIGINT ignored (and Python then installs
no KeyboardInterrupt handler), so the child puts SIGINT back to the default
before it starts. Each workload is repeated with the signal at a few moments
of its work: a hang or a race shows only now and then.
"""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from tests.support.demo import demo_env

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="process groups and /proc as on Linux")

ODDS = [sys.executable, "-m", "corvane_odds"]
DEMO = [sys.executable, "-m", "corvane_workbench"]
# How long an interrupted run may take to end (the core looks for a signal
# ten times a second; the rest is the interpreter's exit, on a loaded machine).
PROMPT = 2.5
# More for a stress run: CORVANE_INTERRUPT_REPEATS=50.
REPEATS = int(os.environ.get("CORVANE_INTERRUPT_REPEATS", "3"))

WORKLOADS = {
    # An exact solve of about 3 million states (several seconds).
    "solve": ODDS + ["plan", "--balance", "2000", "--goal", "300", "--max-loss", "800",
                     "--max-states", "20000000", "--max-seconds", "600"],
    "backtest": ODDS + ["backtest", "--sessions", "50000000", "--threads", "2"],
    "sweep": ODDS + ["sweep", "--balance", "150", "--goals", "10,20,30,40,50,60",
                     "--max-losses", "50,100,150",
                     "--threads", "2"],
    # One live session on real time: the plug-in waits in the table's windows.
    "session": DEMO + ["--realtime", "--window", "0.5", "--spin-time", "0.5", "--light", "0",
                       "--no-install", "--no-estimates", "--quiet-table"],
}


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _started(proc, name):
    """Whether the run is at its work: the odds tool has loaded its core, the
    session has printed the plug-in's first line."""
    if name == "session":
        return True        # the caller reads the first line
    try:
        with open(f"/proc/{proc.pid}/maps", encoding="utf-8", errors="replace") as fh:
            return "corvane_odds/_core" in fh.read()
    except OSError:
        return False


def _group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.parametrize("name", sorted(WORKLOADS))
def test_ctrl_c_ends_the_run_with_one_line_and_130(tmp_path, name):
    rng = random.Random(name)
    for attempt in range(REPEATS):
        proc = subprocess.Popen(WORKLOADS[name] + (["--data-dir", str(tmp_path / "data")]
                                                   if name == "session" else []),
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=demo_env(),
                                preexec_fn=_default_sigint, start_new_session=True)
        pgid = proc.pid
        try:
            deadline = time.monotonic() + 60
            if name == "session":
                line = proc.stdout.readline()
                while line and "[Corvane]" not in line:
                    line = proc.stdout.readline()
                assert line, "the session printed nothing of the plug-in"
            else:
                while not _started(proc, name):
                    assert proc.poll() is None, proc.communicate()
                    assert time.monotonic() < deadline, "the core was never loaded"
                    time.sleep(0.02)
            # Some way into the work: a different moment each time.
            time.sleep(rng.uniform(0.05, 0.6))
            assert proc.poll() is None, f"{name} ended before the Ctrl-C: make it longer"
            os.killpg(pgid, signal.SIGINT)
            sent = time.monotonic()
            out, err = proc.communicate(timeout=30)
            took = time.monotonic() - sent
        finally:
            if proc.poll() is None:
                os.killpg(pgid, signal.SIGKILL)
                proc.wait()
        prog = "corvane_workbench" if name == "session" else "corvane-odds"
        assert proc.returncode == 130, (attempt, proc.returncode, err[-2000:])
        assert err == f"{prog}: interrupted\n", (attempt, err[-2000:])
        assert took < PROMPT, (attempt, took)
        time.sleep(0.05)
        assert _group_gone(pgid), f"attempt {attempt}: a process of the run is still alive"
