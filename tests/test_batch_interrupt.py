"""Ctrl-C during a batch, as a terminal sends it (SIGINT to the whole process
group): one line, status 130 within a second or two, no process left over,
and every stored chunk kept whole, the batch marked unfinished."""
import os
import pathlib
import random
import signal
import subprocess
import tempfile
import time

import pytest

from corvane_workbench import simstore
from tests.support.store import check_whole, end_run, group_gone, jobs as jobs_here, start


def interrupt_once(tmp_path, jobs, delay, sessions=12000):
    data = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    jobs = jobs_here(jobs)
    proc = start("--sessions", str(sessions), "--jobs", jobs, "--no-estimates",
                 "--data-dir", str(data))
    try:
        time.sleep(delay)
        sent = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail(f"jobs {jobs}, Ctrl-C after {delay:.2f} s: still running 10 s later")
        took = time.monotonic() - sent
        assert group_gone(proc.pid), f"jobs {jobs}: a process of the run outlived it"
    finally:
        end_run(proc)
    where = f"jobs {jobs}, Ctrl-C after {delay:.2f} s"
    assert (proc.returncode, err) == (130, "corvane_workbench: interrupted\n"), \
        f"{where}: {proc.returncode} {err!r}"
    assert took < 2.5, f"{where}: took {took:.2f} s to end"
    assert "Traceback" not in out
    db = data / simstore.DB_NAME
    batches = check_whole(db)
    assert len(batches) == 1
    (finished, rows), = batches.values()
    # Unfinished, or (a Ctrl-C during the report after play) finished and whole.
    assert finished is None or len(rows) == sessions, where
    # The sessions stored are the first ones, in order, without a gap.
    assert [r["seed"] for r in rows] == list(range(2027, 2027 + len(rows)))
    return len(rows)


@pytest.mark.parametrize("jobs", [1, 4])
def test_ctrl_c_ends_a_batch_at_once(tmp_path, jobs):
    # Late enough that the batch is storing (the first chunks commit within 2 s).
    stored = interrupt_once(tmp_path, jobs, 3.0)
    assert stored > 0


@pytest.mark.slow
def test_ctrl_c_at_random_moments_never_hangs(tmp_path):
    rng = random.Random(18)
    for _ in range(40):
        interrupt_once(tmp_path, rng.choice([1, 2, 4, 8]), rng.uniform(0.6, 3.5))
