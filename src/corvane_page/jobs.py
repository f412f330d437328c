"""Background work for the page: every computation runs as a job the page
polls, with its share done, and can be cancelled.

The core's solves and back-tests run on threads of the server (the core lets
go of the interpreter's lock while it works and asks the job's progress
callable now and then, which stops it by raising). Work on the simulated
table runs in a worker process of its own session (a terminal's Ctrl-C
reaches the server only), ended by cancelling.

Finished results are kept per key (the setting and what was asked of it), so
asking again returns at once.

The work is bounded as a whole: at most `workers` jobs run at once (a worker
process or a thread of the server each, one core's worth; back-tests get
`threads` each), at most IN_SERVER of them on the server's own threads (each
under the exact solve's memory budget), and one of the places is kept for
light work (a setting whose chain is small), so a small setting is answered
while large ones run. The others wait in a queue of at most MAX_WAITING jobs
of each weight; beyond it a job fails at once ("busy"). A job runs for at
most JOB_SECONDS (the exact solve's time budget); a worker process also
under JOB_BYTES of memory. A job nobody has asked about for `abandon`
seconds (its page was closed) is cancelled.
"""
import collections
import itertools
import json
import subprocess
import sys
import tempfile
import threading
import time

from corvane_odds import api, settings


class Cancelled(Exception):
    """The job was cancelled; raised inside its work to stop it."""


class JobFailed(Exception):
    """The work refused its input or failed; the message is for the page."""


RUNNING, DONE, FAILED, CANCELLED = "running", "done", "failed", "cancelled"
KEPT = "kept from before"

# What a job may take: the exact solve's own budget.
JOB_SECONDS = api.DEFAULT_MAX_SECONDS
JOB_BYTES = api.DEFAULT_MAX_BYTES
# A worker process's own interpreter and libraries, besides the job's budget
# and what the process maps at start (address space, which counts every
# mapping: about 0.7 GB measured here at the default setting, 1.5 GB for a
# session of a 4.2-million-state chain).
WORKER_BASE_BYTES = 1_000_000_000
# Jobs on the server's own threads at once (each within JOB_BYTES; one kept for light work).
IN_SERVER = 3
MAX_DEFAULT_WORKERS = 8
MAX_WAITING = 64
# Results kept (the cache and the finished jobs): besides their count, at
# most about this many bytes of the workers' answers (a long session's is
# 4.5 MB, about 13 MB once read); the newest few are always kept.
KEEP_BYTES = 50_000_000
KEEP_NEWEST = 4
# A page asks about its running jobs several times a second (a background tab
# about once a second): one unasked for this long was closed.
ABANDON_SECONDS = 30.0
WAITING_NOTE = "waiting for a free worker"
AFTER_NOTE = "waiting for the work it follows"


def default_workers():
    """Half the cores this process may use, at most MAX_DEFAULT_WORKERS, and two
    where there are two cores or more: with one place there is none kept for
    light work, and a small setting would wait behind a large one."""
    cores = settings.cores()
    return min(cores, max(2, min(MAX_DEFAULT_WORKERS, cores // 2)))


class Weight:
    """What the scheduler knows of a job before it runs: whether it is light
    (answered in well under a second) and whether it runs in a worker process."""

    def __init__(self, light=False, process=False):
        self.light, self.process = light, process


HEAVY = Weight()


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
        self.weight = HEAVY
        self.size = 0               # bytes of a worker's answer (its result's weight)
        self.threads = None         # for a back-test: the threads it may use (None: all)
        self.seen = time.monotonic()
        self.deadline = None
        self.overtime = False
        self.waiting = True         # until the scheduler lets it run
        self.wanted = 1             # the pages that asked for it and still wait
        self._cancel = threading.Event()
        self._done = threading.Event()
        self._proc = None
        self._lock = threading.Lock()

    def progress(self, share=None, note=None):
        """For the work: records the share done (0 to 1); raises Cancelled once
        cancelled or past the job's time."""
        if self.deadline is not None and not self._cancel.is_set() \
                and time.monotonic() > self.deadline:
            self.overtime = True
            self._cancel.set()
        if self._cancel.is_set():
            raise Cancelled()
        if share is not None:
            self.share = min(1.0, max(0.0, float(share)))
        if note is not None:
            self.note = note

    def seconds_left(self):
        """What is left of the job's time (the exact solve's budget when it has none)."""
        if self.deadline is None:
            return JOB_SECONDS
        return max(0.05, min(JOB_SECONDS, self.deadline - time.monotonic()))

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
        seconds = (self.finished or time.monotonic()) - self.started
        out = {"id": self.id, "kind": self.kind, "state": self.state, "share": self.share,
               "note": self.note, "waiting": self.waiting, "seconds": round(seconds, 3)}
        if self.error is not None:
            out["error"] = self.error
        return out

    def _finish(self, state, result=None, error=None):
        self.result, self.error = result, error
        self.waiting = False
        self.finished = time.monotonic()
        self.state = state
        self._done.set()


def overtime():
    return f"stopped: over the page's time budget of {JOB_SECONDS:g} s for one job"


class Jobs:
    """The server's jobs and the results kept per key.

    `workers`: jobs run at once (default `default_workers()`); `weigh(kind,
    key)`: a job's Weight (default: heavy, on a thread); `abandon`: seconds
    after which a job nobody asks about is cancelled (None: never)."""

    def __init__(self, keep=64, workers=None, weigh=None, abandon=None):
        self._jobs = {}
        self._cache = collections.OrderedDict()
        self._keep = keep
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._turn = threading.Condition(self._lock)
        self._waiting = []
        self._running = set()
        self.workers = default_workers() if workers is None else max(1, int(workers))
        self.threads = max(1, settings.cores() // self.workers)
        self._weigh = weigh or (lambda kind, key: HEAVY)
        self._abandon = abandon
        self._reaper = None
        self._closed = False        # cancel_all was called: the server is stopping
        self.started = 0            # jobs whose work was started, for the status page
        self.refused = 0            # jobs refused because the queue was full

    # --- the scheduler ----------------------------------------------------------

    def _room(self, job, running):
        """Whether `job` fits beside the jobs `running`."""
        in_server = [j for j in running if not j.weight.process]
        limit_server = min(self.workers, IN_SERVER)
        if len(running) >= self.workers:
            return False
        if not job.weight.process and len(in_server) >= limit_server:
            return False
        if job.weight.light:
            return True
        # One place of each kind stays free for light work.
        heavy = [j for j in running if not j.weight.light]
        if len(heavy) >= self.workers - (1 if self.workers >= 2 else 0):
            return False
        if not job.weight.process:
            heavy_server = [j for j in heavy if not j.weight.process]
            if len(heavy_server) >= limit_server - (1 if limit_server >= 2 else 0):
                return False
        return True

    def _my_turn(self, job):
        # First come, first served among the jobs that fit, light work first.
        if not self._room(job, self._running):
            return False
        for other in self._waiting:
            if other is job:
                return True
            if (other.weight.light or not job.weight.light) and not other.cancelled \
                    and self._room(other, self._running):
                return False
        return True

    def _admit(self, job):
        """Waits for the job's turn; raises Cancelled if it is cancelled meanwhile
        and JobFailed if the queue is full."""
        with self._turn:
            if not self._room(job, self._running):
                same = sum(1 for j in self._waiting if j.weight.light == job.weight.light)
                if same >= MAX_WAITING:
                    self.refused += 1
                    raise JobFailed(f"the page's server is busy ({len(self._waiting)} jobs "
                                    f"wait for one of its {self.workers} workers): try again "
                                    f"in a moment")
            self._waiting.append(job)
            job.waiting = True
            try:
                while not self._my_turn(job):
                    if job.cancelled:
                        raise Cancelled()
                    job.note = WAITING_NOTE
                    self._turn.wait(0.25)
            finally:
                self._waiting.remove(job)
                job.waiting = False
            if job.cancelled:
                self._turn.notify_all()
                raise Cancelled()
            if job.note == WAITING_NOTE:
                job.note = ""
            self._running.add(job)
            job.threads = self.threads
            job.deadline = time.monotonic() + JOB_SECONDS

    def _release(self, job):
        with self._turn:
            self._running.discard(job)
            self._turn.notify_all()

    def _reap(self):
        # Cancels the jobs nobody has asked about for `abandon` seconds; ends
        # when no job runs (the next job starts it again).
        while True:
            time.sleep(min(1.0, self._abandon / 4))
            with self._lock:
                if not any(j.state == RUNNING for j in self._jobs.values()):
                    self._reaper = None
                    return
            now = time.monotonic()
            for j in self.running():
                if now - j.seen > self._abandon and not j.cancelled:
                    j.note = "nobody asks for it any more"
                    j.cancel()

    def queue(self):
        """(jobs running, jobs waiting) now."""
        with self._lock:
            return len(self._running), len(self._waiting)

    def start(self, kind, key, work, after=None):
        """A job for `work(job)`; a finished result for the same key, or a
        running job for it, is reused. `after`: a job this one waits for before
        it asks for its turn (it holds no place and its time does not run
        meanwhile)."""
        full = (kind, key)
        with self._lock:
            if self._closed:
                # A request that came in while the server stops starts nothing.
                job = Job(next(self._ids), kind, key)
                job._finish(CANCELLED, error="cancelled")
                return job
            if full in self._cache:
                self._cache.move_to_end(full)
                job = Job(next(self._ids), kind, key)
                job.share = 1.0
                job.note = KEPT
                result, job.size = self._cache[full]
                job._finish(DONE, result=result)
                self._jobs[job.id] = job
                self._prune()
                return job
            for job in self._jobs.values():
                if job.kind == kind and job.key == key and job.state == RUNNING \
                        and not job.cancelled:
                    job.seen = time.monotonic()
                    job.wanted += 1
                    return job
            job = Job(next(self._ids), kind, key)
            self._jobs[job.id] = job
            self.started += 1
            self._prune()
            if self._abandon is not None and self._reaper is None:
                self._reaper = threading.Thread(target=self._reap, daemon=True,
                                                name="page-jobs-reaper")
                self._reaper.start()
        try:
            job.weight = self._weigh(kind, key)
        except Exception:  # noqa: BLE001 -- a key it cannot weigh is heavy work
            job.weight = HEAVY
        threading.Thread(target=self._run, args=(job, work, after), daemon=True,
                         name=f"page-job-{job.id}").start()
        return job

    def _prune(self):
        # Finished jobs the page no longer asks about, oldest first: past 200
        # of them, or past KEEP_BYTES of their results.
        done = sorted((j for j in self._jobs.values() if j.state != RUNNING),
                      key=lambda j: j.finished)
        weight = sum(j.size for j in done)
        for j in done[:max(0, len(done) - KEEP_NEWEST)]:
            if len(done) <= 200 and weight <= KEEP_BYTES:
                break
            del self._jobs[j.id]
            done.remove(j)
            weight -= j.size

    def _run(self, job, work, after=None):
        if after is not None:
            job.note = AFTER_NOTE
            while not after.wait(0.05):
                if job.cancelled:
                    job._finish(CANCELLED, error="cancelled")
                    return
            if job.note == AFTER_NOTE:
                job.note = ""
        try:
            self._admit(job)
        except Cancelled:
            job._finish(CANCELLED, error="cancelled")
            return
        except JobFailed as e:
            job._finish(FAILED, error=str(e))
            return
        try:
            self._work(job, work)
        finally:
            self._release(job)

    def _work(self, job, work):
        try:
            result = work(job)
        except Cancelled:
            if job.overtime:
                job._finish(FAILED, error=overtime())
            else:
                job._finish(CANCELLED, error="cancelled")
            return
        except JobFailed as e:
            job._finish(FAILED, error=str(e))
            return
        except KeyboardInterrupt:
            # The core reports a stop it was asked for this way.
            if job.overtime:
                job._finish(FAILED, error=overtime())
            else:
                job._finish(CANCELLED if job.cancelled else FAILED, error="cancelled"
                            if job.cancelled else "interrupted")
            return
        except MemoryError:
            job._finish(FAILED, error="not enough memory for this setting")
            return
        except Exception as e:  # noqa: BLE001 -- any failure becomes the job's one line
            if job.overtime:
                job._finish(FAILED, error=overtime())
            elif job.cancelled:
                job._finish(CANCELLED, error="cancelled")
            elif isinstance(e, settings.SettingError):
                job._finish(FAILED, error=str(e))       # written for the player already
            else:
                job._finish(FAILED, error=f"{type(e).__name__}: {e}")
            return
        if job.cancelled:
            if job.overtime:
                job._finish(FAILED, error=overtime())
            else:
                job._finish(CANCELLED, error="cancelled")
            return
        job.share = 1.0
        with self._lock:
            self._cache[(job.kind, job.key)] = (result, job.size)
            weight = sum(size for _, size in self._cache.values())
            while len(self._cache) > self._keep or (weight > KEEP_BYTES and len(self._cache) > 1):
                _, (_, size) = self._cache.popitem(last=False)
                weight -= size
            job._finish(DONE, result=result)
            self._prune()

    def get(self, job_id):
        """The job (None if unknown); asking counts as someone waiting for it."""
        with self._lock:
            job = self._jobs.get(job_id) if isinstance(job_id, int) else None
        if job is not None:
            job.seen = time.monotonic()
        return job

    def cancel(self, job_id):
        job = self.get(job_id)
        if job is not None:
            job.cancel()
        return job

    def release(self, job_id):
        """One page no longer waits for the job (it asked for other work): the
        job is cancelled once nobody who asked for it still waits."""
        with self._lock:
            job = self._jobs.get(job_id) if isinstance(job_id, int) else None
            if job is None or job.state != RUNNING:
                return
            job.wanted -= 1
            last = job.wanted <= 0
        if last:
            job.cancel()

    def cancel_all(self):
        """Cancels every job, and every job started from now on."""
        with self._lock:
            self._closed = True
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
        left = None if job.deadline is None else job.deadline - time.monotonic()
        limits = {"bytes": JOB_BYTES + WORKER_BASE_BYTES,
                  "seconds": JOB_SECONDS if left is None else max(1.0, left) + 1}

        def over_time():
            job.overtime = True
            job.cancel()

        timer = threading.Timer(max(0.0, left if left is not None else JOB_SECONDS), over_time)
        timer.daemon = True
        timer.start()
        try:
            if job.cancelled:
                proc.kill()
            try:
                proc.stdin.write(json.dumps({"task": task, "args": args,
                                             "limits": limits}) + "\n")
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
                job.size = len(line)
            proc.wait()
        finally:
            timer.cancel()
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
