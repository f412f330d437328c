"""Many seeded sessions of the real plug-in on the simulated table, and their statistics.

Session i (counting from 0) plays with seed `seed + i`, so any one of them can
be played again alone with `--seed`. With several jobs the sessions are shared
among worker processes, each of which imports the plug-in itself; the results
do not depend on the number of jobs. Results reach the caller one by one in
session order as they are played (`stream`), so the caller can store them as
the batch goes; the statistics (`Tally`) are counts and histograms, so a
batch's memory does not grow with its number of sessions.

Worker processes never see Ctrl-C (they start with SIGINT ignored); the
parent ends them when it is interrupted, so one KeyboardInterrupt reaches
the caller and no worker is left behind. A worker also ends by itself the
moment its parent is gone, however the parent ended (a kill too): a thread
of the worker reads the pipe its tasks come through, whose end the system
closes with the parent, and ends the worker at its end of file even in the
middle of a session (`_Lifeline`).
"""
import collections
import multiprocessing.connection
import os
import queue
import signal
import sys
import threading
import time
import traceback

from corvane_odds import outcomes, outputs
from corvane_odds import stats as shared_stats

OUTCOMES = outcomes.NAMES
CLOSED = "closed by the table"
HOUSE_EDGE = 1 / 37
Z95 = shared_stats.Z95
FAN_PATHS = 50
# Sessions handed to a worker at a time, at most; each worker has two such
# chunks in hand, and results that arrive ahead of their turn wait for at
# most PENDING_PER_JOB chunks a job.
TASK_SESSIONS = 25
PENDING_PER_JOB = 4

wilson = shared_stats.wilson
quantile = shared_stats.quantile


class WorkerFailed(RuntimeError):
    """A worker process failed or ended before handing back its sessions."""


def max_drawdown(balances):
    """The largest fall from a running high to a later balance."""
    high, worst = None, 0
    for b in balances:
        if high is None or b > high:
            high = b
        worst = max(worst, high - b)
    return round(worst, 2)


# --- one session, in whichever process plays it ---------------------------------

_worker = {}


def _init_worker(settings, data_dir, want_rows):
    _worker.update(settings=settings, data_dir=data_dir, want_rows=want_rows)


def play_one(index):
    from corvane_workbench import player

    s = _worker["settings"]
    seed = s["seed"] + index
    played = player.play(
        seed=seed, chips=s["chips"], base_unit=s["base_unit"], balance=s["balance"],
        goal=s["goal"], max_loss=s["max_loss"], dozen_max=s["dozen_max"],
        data_dir=_worker["data_dir"], max_rounds=s["max_rounds"],
        max_idle_rounds=s["max_idle_rounds"], out=None, verbose=False, live_stats=False,
        console="quiet", records="memory", reports=False)
    t = played.table
    record = t.stored[-1] if t.stored else None
    result = {
        "index": index, "seed": seed,
        "outcome": played.outcome if played.row is not None else CLOSED,
        "spins": len(t.rounds),
        "staked_cents": sum(r["staked"] for r in t.rounds),
        "bankroll": t.bankroll,
        "consistent": not t.refused and not t.balance_mismatches
                      and (played.row is None or played.bankroll_matches),
        "disputed": record["extra"].get("disputed") if record else None,
        "record": record,
        "rows": played.rows if _worker["want_rows"] else None,
    }
    start = round(s["balance"], 2)
    final = played.final_balance if played.row is not None else t.bankroll
    result["final"] = final
    result["net"] = round(final - start, 2)
    series = record["balances"] if record else [start]
    result["drawdown"] = max_drawdown(series)
    result["path"] = (record["spins"], series) if index < FAN_PATHS and record else None
    return result


# The status of a worker that ended because its parent was gone.
ORPHANED = 3


class _Lifeline:
    """The tasks of a worker, read from the parent by a thread of their own.

    The thread is always waiting on the pipe, also while the worker plays:
    when the parent is gone (ended, crashed or killed), the system closes
    the parent's end, the read meets the end of the file, and the worker
    ends at once, in the middle of a session too, with nothing of its own to
    keep (it stores nothing; the parent stores what it was handed). After
    None (the parent's "no more") the thread stops reading."""

    def __init__(self, conn):
        self.conn = conn
        self.tasks = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._read, name="corvane-lifeline", daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                task = self.conn.recv()
            except BaseException:  # noqa: BLE001 - EOF, a broken pipe: the parent is gone
                os._exit(ORPHANED)
            self.tasks.put(task)
            if task is None:
                return

    def recv(self):
        return self.tasks.get()

    def send(self, obj):
        self.conn.send(obj)


def _worker_main(conn, settings, data_dir, want_rows):
    """A worker process: plays the ranges of sessions it is sent, until it is
    sent None or its parent is gone."""
    # Started with SIGINT ignored (see _start_workers); make sure of it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _init_worker(settings, data_dir, want_rows)
    lifeline = _Lifeline(conn)
    while True:
        task = lifeline.recv()
        if task is None:
            return
        start, stop = task
        try:
            results = [play_one(i) for i in range(start, stop)]
        except Exception as e:  # noqa: BLE001 - handed to the parent as one line
            tb = traceback.extract_tb(e.__traceback__)
            where = f" ({tb[-1].filename}:{tb[-1].lineno})" if tb else ""
            message = ("error", start, f"session {start + 1}: {type(e).__name__}: {e}{where}")
        else:
            message = ("done", start, results)
        try:
            lifeline.send(message)
        except (BrokenPipeError, EOFError, OSError):
            return


# A worker is a fresh interpreter (it imports the plug-in and the host itself)
# with the parent's sys.path, talking to the parent over two pipes.
_BOOT = ("import sys, json; sys.path[:] = json.loads(sys.argv[1]); "
         "from corvane_workbench import simbatch; simbatch._worker_boot(sys.argv[2:])")


def _worker_boot(argv):
    import pickle
    from multiprocessing.connection import Connection

    read_fd, write_fd = int(argv[0]), int(argv[1])
    incoming = Connection(read_fd, writable=False)
    outgoing = Connection(write_fd, readable=False)
    try:
        settings, data_dir, want_rows = incoming.recv()
    except (EOFError, OSError, pickle.UnpicklingError):
        return
    _worker_main(_Duplex(incoming, outgoing), settings, data_dir, want_rows)


class _Duplex:
    """Two one-way connections as one."""

    def __init__(self, incoming, outgoing):
        self.incoming, self.outgoing = incoming, outgoing

    def recv(self):
        return self.incoming.recv()

    def send(self, obj):
        self.outgoing.send(obj)

    def fileno(self):
        return self.incoming.fileno()

    def close(self):
        self.incoming.close()
        self.outgoing.close()


class _Worker:
    def __init__(self, proc, to_worker, from_worker):
        self.proc = proc
        self.to_worker = to_worker
        self.from_worker = from_worker


def _start_workers(jobs, settings, data_dir, want_rows):
    import json
    import os
    import subprocess
    from multiprocessing.connection import Connection

    # They start with SIGINT ignored (kept through exec), so a Ctrl-C meant for
    # the run reaches the parent only, also while a worker is still starting.
    workers = []
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        for _ in range(jobs):
            down_r, down_w = os.pipe()
            up_r, up_w = os.pipe()
            try:
                proc = subprocess.Popen(
                    [sys.executable, "-c", _BOOT, json.dumps(sys.path), str(down_r), str(up_w)],
                    stdin=subprocess.DEVNULL, pass_fds=(down_r, up_w), close_fds=True)
            except BaseException:
                for fd in (down_r, down_w, up_r, up_w):
                    os.close(fd)
                raise
            os.close(down_r)
            os.close(up_w)
            worker = _Worker(proc, Connection(down_w, readable=False),
                             Connection(up_r, writable=False))
            workers.append(worker)
            worker.to_worker.send((settings, data_dir, want_rows))
    except BaseException:
        _end_workers(workers, at_once=True)
        raise
    finally:
        signal.signal(signal.SIGINT, previous)
    return workers


def _end_workers(workers, *, at_once):
    """Stop the workers: asked to finish (they are idle), or at once (SIGTERM,
    then SIGKILL for one that is still there after a second)."""
    for w in workers:
        if not at_once:
            try:
                w.to_worker.send(None)
            except OSError:
                at_once = True
        if at_once and w.proc.poll() is None:
            w.proc.terminate()
    deadline = time.monotonic() + (1.0 if at_once else 5.0)
    for w in workers:
        try:
            w.proc.wait(max(0.01, deadline - time.monotonic()))
        except Exception:  # noqa: BLE001 - TimeoutExpired: ended the hard way
            w.proc.kill()
            w.proc.wait()
        w.to_worker.close()
        w.from_worker.close()


def stream(settings, n, consume, *, jobs=1, data_dir, want_rows=False, progress=None):
    """Play n sessions, calling consume(result) for each in session order as
    soon as it and every session before it are played; returns the seconds
    taken. `progress` is called with the number of sessions just finished.
    At most a few chunks of results wait in this process at any time."""
    start = time.perf_counter()
    if jobs <= 1 or n <= 1:
        _init_worker(settings, data_dir, want_rows)
        for i in range(n):
            consume(play_one(i))
            if progress:
                progress(1)
        return time.perf_counter() - start

    jobs = min(jobs, n)
    size = max(1, min(TASK_SESSIONS, n // (jobs * 8)))
    tasks = iter(range(0, n, size))
    workers = _start_workers(jobs, settings, data_dir, want_rows)
    by_conn = {w.from_worker: w for w in workers}
    in_hand = {w.from_worker: 0 for w in workers}
    waiting = {}            # first index of a chunk -> its results, ahead of their turn
    next_index = 0
    try:
        def feed(conn):
            if len(waiting) >= PENDING_PER_JOB * jobs:
                return
            first = next(tasks, None)
            if first is not None:
                by_conn[conn].to_worker.send((first, min(first + size, n)))
                in_hand[conn] += 1

        for conn in in_hand:
            feed(conn)
            feed(conn)
        while next_index < n:
            busy = [conn for conn, k in in_hand.items() if k]
            if not busy:
                for conn in in_hand:
                    feed(conn)
                busy = [conn for conn, k in in_hand.items() if k]
                if not busy:
                    raise WorkerFailed(f"no worker has session {next_index + 1}")
            for conn in multiprocessing.connection.wait(busy):
                try:
                    kind, first, payload = conn.recv()
                except (EOFError, OSError):
                    raise WorkerFailed("a worker process ended before handing back "
                                       "its sessions") from None
                in_hand[conn] -= 1
                if kind == "error":
                    raise WorkerFailed(payload)
                waiting[first] = payload
                if progress:
                    progress(len(payload))
            while next_index in waiting:
                chunk = waiting.pop(next_index)
                next_index += len(chunk)
                for r in chunk:
                    consume(r)
                del chunk
            for conn in in_hand:
                while in_hand[conn] < 2 and len(waiting) < PENDING_PER_JOB * jobs:
                    before = in_hand[conn]
                    feed(conn)
                    if in_hand[conn] == before:
                        break
    except BaseException:
        _end_workers(workers, at_once=True)
        raise
    _end_workers(workers, at_once=False)
    return time.perf_counter() - start


def run(settings, n, *, jobs=1, data_dir, want_rows=False, progress=None):
    """Play n sessions; returns all their results in session order and the
    seconds taken (for a few sessions: a large batch goes through `stream`)."""
    results = []
    seconds = stream(settings, n, results.append, jobs=jobs, data_dir=data_dir,
                     want_rows=want_rows, progress=progress)
    return results, seconds


# --- what a batch shows ------------------------------------------------------------

def _cents(x):
    return round(x * 100)


class Tally:
    """The statistics of a batch, added to one session at a time: counts, sums
    and exact histograms (net result and drawdown in cents, length in spins),
    so quantiles are exact and memory is that of the histograms, whatever
    the number of sessions. Keeps the first FAN_PATHS paths for the chart."""

    def __init__(self):
        self.n = 0
        self.counts = {k: 0 for k in OUTCOMES + (CLOSED,)}
        self.staked_cents = 0
        self.net_cents = 0
        self.histograms = {"net": collections.Counter(), "drawdown": collections.Counter(),
                           "spins": collections.Counter()}
        self.finals = collections.Counter()     # final balance in cents
        self.paths = []
        self.inconsistent = 0
        self.disputed = 0

    def add(self, r):
        self.n += 1
        self.counts[r["outcome"]] = self.counts.get(r["outcome"], 0) + 1
        self.staked_cents += r["staked_cents"]
        net = _cents(r["net"])
        self.net_cents += net
        self.histograms["net"][net] += 1
        self.histograms["drawdown"][_cents(r["drawdown"])] += 1
        self.histograms["spins"][r["spins"]] += 1
        if r["final"] is not None:
            self.finals[_cents(r["final"])] += 1
        if r.get("path") is not None and len(self.paths) < FAN_PATHS:
            self.paths.append(r["path"])
        if not r["consistent"]:
            self.inconsistent += 1
        if r.get("disputed"):
            self.disputed += 1

    def statistics(self):
        n = self.n
        counts = dict(self.counts)
        staked = self.staked_cents / 100
        net = self.net_cents / 100
        result = {
            "n": n,
            "counts": counts,
            "shares": {k: counts[k] / n for k in counts} if n else {},
            "intervals": {k: wilson(counts[k], n) for k in counts},
            "staked": round(staked, 2),
            "net_total": round(net, 2),
            "loss_per_staked": (-net / staked) if staked else None,
            "inconsistent": self.inconsistent,
            "disputed": self.disputed,
        }
        for key, scale in (("net", 100), ("drawdown", 100), ("spins", 1)):
            h = self.histograms[key]
            total = sum(v * c for v, c in h.items())
            qs = {}
            for q in (0.05, 0.5, 0.95):
                v = shared_stats.quantile_of_counts(h, q)
                qs[f"q{int(q * 100)}"] = None if v is None else (v / scale if scale != 1 else v)
            result[key] = {"mean": total / scale / n if n else None, **qs}
        return result


def statistics(results):
    """The statistics of a list of results (see Tally)."""
    return _tally_of(results).statistics()


def _fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def report_lines(stats, odds=None):
    """The batch's table of outcomes and statistics. `odds` is the plan's odds
    object from the odds tool, or a string saying why there is none."""
    exact = {}
    if odds is not None and not isinstance(odds, str):
        exact = {name: getattr(odds, key) for name, key in outcomes.KEY.items()}
    head = f"  {'outcome':<20} {'sessions':>8}  {'share':>7}  {'95 % interval':<17}"
    if exact:
        head += "  exact    inside?"
    lines = [head.rstrip()]
    shown = OUTCOMES + ((CLOSED,) if stats["counts"].get(CLOSED) else ())
    for k in shown:
        low, high = stats["intervals"][k]
        line = (f"  {k:<20} {stats['counts'][k]:>8}  {100 * stats['shares'][k]:>6.2f}%  "
                f"{100 * low:>6.2f} to {100 * high:<6.2f}")
        if k in exact:
            inside = "yes" if low <= exact[k] <= high else "NO"
            line += f"  {100 * exact[k]:>6.2f}%  {inside}"
        lines.append(line.rstrip())
    if isinstance(odds, str):
        lines.append(f"  exact chance of the plan: {odds}")
    elif odds is not None and getattr(odds, "method", "exact") != "exact":
        lines.append(f"  exact column: {odds.method}, ±{100 * (odds.margin or 0):.2f} points")
    for key, label, unit, digits in (("net", "net result", "", 2),
                                     ("drawdown", "max drawdown", "", 2),
                                     ("spins", "session length", " spins", 0)):
        s = stats[key]
        # Lengths are whole spins, and so are their quantiles.
        lines.append(f"  {label + ':':<17} mean {_fmt(s['mean'])}{unit}, "
                     f"5 % {_fmt(s['q5'], digits)}, median {_fmt(s['q50'], digits)}, "
                     f"95 % {_fmt(s['q95'], digits)}")
    lps = stats["loss_per_staked"]
    lines.append(f"  {'total staked:':<17} {stats['staked']}; net loss per unit staked "
                 f"{_fmt(lps, 4)} (house edge 1/37 = {HOUSE_EDGE:.4f})")
    return lines


def chart(path, tally, settings):
    """A histogram of the final balances beside a fan of the first bankroll paths,
    with the goal and loss-limit lines. `tally`: a Tally (or a list of results).
    Written beside `path` and swapped in when complete."""
    if not isinstance(tally, Tally):
        tally = _tally_of(tally)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    balance = settings["balance"]
    top = balance + round(settings["goal"], 2)
    bottom = balance - round(settings["max_loss"], 2)
    fig = Figure(figsize=(11, 4.5), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    ax_hist, ax_fan = fig.subplots(1, 2, width_ratios=[1, 1.4])
    finals = sorted(tally.finals)
    bins = min(60, max(10, len(finals)))
    ax_hist.hist([c / 100 for c in finals], bins=bins, weights=[tally.finals[c] for c in finals],
                 color="C0")
    ax_hist.set_xlabel("Final balance")
    ax_hist.set_ylabel("Sessions")
    for level, colour, name in ((top, "tab:green", "goal"), (bottom, "tab:red", "loss limit"),
                                (balance, "0.5", "start")):
        ax_hist.axvline(level, color=colour, linestyle=":", linewidth=1.2, label=f"{name} {level}")
        ax_fan.axhline(level, color=colour, linestyle=":", linewidth=1.2, label=f"{name} {level}")
    ax_hist.legend(fontsize="small")
    paths = tally.paths[:FAN_PATHS]
    for xs, ys in paths:
        ax_fan.plot(xs, ys, linewidth=0.8, alpha=0.6)
    ax_fan.set_xlabel("Spin")
    ax_fan.set_ylabel("Balance")
    ax_fan.set_title(f"the first {len(paths)} sessions", fontsize="small")
    ax_fan.legend(fontsize="small", loc="lower left")
    n = tally.n
    won = tally.counts["Won"]
    fig.suptitle(f"Corvane, {n} sessions: Won {100 * won / max(n, 1):.1f} %  "
                 f"(base unit {settings['base_unit']}, balance {balance}, goal "
                 f"{settings['goal']}, max loss {settings['max_loss']}, chips "
                 f"{settings['chips']}, dozen max {settings['dozen_max']})", fontsize="medium")
    with outputs.replacing(path, "wb") as fh:
        fig.savefig(fh, format="png")
    return path


def _tally_of(results):
    tally = Tally()
    for r in results:
        tally.add(r)
    return tally
