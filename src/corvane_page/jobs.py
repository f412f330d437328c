"""Background work for the page: every computation runs as a job the page
polls, with its share done, and can be cancelled.

The core's solves and back-tests run on threads of the server (the core lets
go of the interpreter's lock while it works and asks the job's progress
callable now and then, which stops it by raising). Work on the simulated
table runs in a worker process of its own session (a terminal's Ctrl-C
reaches the server only), ended by cancelling.

Finished results are kept per key (the setting and what was asked of it), so
asking again returns at once.
"""
import collections
import itertools
import json
import subprocess
import sys
import tempfile
import threading
import time


class Cancelled(Exception):
    """The job was cancelled; raised inside its work to stop it."""


class JobFailed(Exception):
    """The work refused its input or failed; the message is for the page."""


RUNNING, DONE, FAILED, CANCELLED = "running", "done", "failed", "cancelled"
KEPT = "kept from before"


class Job:
    def __init__(self, job_id, kind, key):
        self.id = job_id
        self.kind = kind
        self.key = key
        self.state = RUNNING
        self.share = 0.0
        self.note = ""
        self.result = None
        self.error = None
        self.started = time.monotonic()
        self.finished = None
        self._cancel = threading.Event()
        self._done = threading.Event()
        self._proc = None
        self._lock = threading.Lock()

    def progress(self, share=None, note=None):
        """For the work: records the share done (0 to 1); raises Cancelled once cancelled."""
        if self._cancel.is_set():
            raise Cancelled()
        if share is not None:
            self.share = min(1.0, max(0.0, float(share)))
        if note is not None:
            self.note = note

    @property
    def cancelled(self):
        return self._cancel.is_set()

    def cancel(self):
        self._cancel.set()
        with self._lock:
            proc = self._proc
        if proc is not None and proc.poll() is None:
            proc.kill()

    def wait(self, timeout=None):
        return self._done.wait(timeout)

    def status(self):
        out = {"id": self.id, "kind": self.kind, "state": self.state, "share": self.share,
               "note": self.note, "seconds": round((self.finished or time.monotonic())
                                                   - self.started, 3)}
        if self.error is not None:
            out["error"] = self.error
        return out

    def _finish(self, state, result=None, error=None):
        self.result, self.error = result, error
        self.finished = time.monotonic()
        self.state = state
        self._done.set()


class Jobs:
    """The server's jobs and the results kept per key."""

    def __init__(self, keep=64):
        self._jobs = {}
        self._cache = collections.OrderedDict()
        self._keep = keep
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self.started = 0            # jobs whose work was started, for the status page

    def start(self, kind, key, work):
        """A job for `work(job)`; a finished result for the same key, or a
        running job for it, is reused."""
        full = (kind, key)
        with self._lock:
            if full in self._cache:
                self._cache.move_to_end(full)
                job = Job(next(self._ids), kind, key)
                job.share = 1.0
                job.note = KEPT
                job._finish(DONE, result=self._cache[full])
                self._jobs[job.id] = job
                self._prune()
                return job
            for job in self._jobs.values():
                if job.kind == kind and job.key == key and job.state == RUNNING \
                        and not job.cancelled:
                    return job
            job = Job(next(self._ids), kind, key)
            self._jobs[job.id] = job
            self.started += 1
            self._prune()
        threading.Thread(target=self._run, args=(job, work), daemon=True,
                         name=f"page-job-{job.id}").start()
        return job

    def _prune(self):
        # Finished jobs the page no longer asks about, oldest first.
        done = [j for j in self._jobs.values() if j.state != RUNNING]
        for j in done[:max(0, len(done) - 200)]:
            del self._jobs[j.id]

    def _run(self, job, work):
        try:
            result = work(job)
        except Cancelled:
            job._finish(CANCELLED, error="cancelled")
            return
        except JobFailed as e:
            job._finish(FAILED, error=str(e))
            return
        except KeyboardInterrupt:
            # The core reports a stop it was asked for this way.
            job._finish(CANCELLED if job.cancelled else FAILED, error="cancelled"
                        if job.cancelled else "interrupted")
            return
        except MemoryError:
            job._finish(FAILED, error="not enough memory for this setting")
            return
        except Exception as e:  # noqa: BLE001 -- any failure becomes the job's one line
            if job.cancelled:
                job._finish(CANCELLED, error="cancelled")
            else:
                job._finish(FAILED, error=f"{type(e).__name__}: {e}")
            return
        if job.cancelled:
            job._finish(CANCELLED, error="cancelled")
            return
        job.share = 1.0
        with self._lock:
            self._cache[(job.kind, job.key)] = result
            while len(self._cache) > self._keep:
                self._cache.popitem(last=False)
        job._finish(DONE, result=result)

    def get(self, job_id):
        with self._lock:
            return self._jobs.get(job_id)

    def cancel(self, job_id):
        job = self.get(job_id)
        if job is not None:
            job.cancel()
        return job

    def cancel_all(self):
        with self._lock:
            jobs = list(self._jobs.values())
        for j in jobs:
            if j.state == RUNNING:
                j.cancel()

    def join(self, timeout):
        """Waits for the running jobs to end; whether they all did."""
        deadline = time.monotonic() + timeout
        for j in self.running():
            if not j.wait(max(0.0, deadline - time.monotonic())):
                return False
        return True

    def running(self):
        with self._lock:
            return [j for j in self._jobs.values() if j.state == RUNNING]


def in_worker(job, task, **args):
    """`task` of the worker module in a fresh process; its result, or JobFailed
    with the worker's message. The worker's progress lines move the job's
    share; cancelling the job kills the process."""
    cmd = [sys.executable, "-m", "corvane_page.worker"]
    job.progress()
    with tempfile.TemporaryFile(mode="w+", encoding="utf-8") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err, start_new_session=True, text=True,
                                encoding="utf-8")
        with job._lock:
            job._proc = proc
        answer = None
        try:
            if job.cancelled:
                proc.kill()
            try:
                proc.stdin.write(json.dumps({"task": task, "args": args}) + "\n")
                proc.stdin.close()
            except OSError:
                pass                # killed before it read its request
            for line in proc.stdout:
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if "progress" in message:
                    if not job.cancelled:
                        job.share = min(1.0, max(0.0, float(message["progress"])))
                        job.note = message.get("note", job.note)
                    continue
                answer = message
            proc.wait()
        finally:
            with job._lock:
                job._proc = None
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        if job.cancelled:
            raise Cancelled()
        if answer is None:
            err.seek(0)
            last = (err.read().strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
            raise JobFailed(f"the table's worker failed: {last}")
    if "error" in answer:
        raise JobFailed(answer["error"])
    return answer["ok"]
