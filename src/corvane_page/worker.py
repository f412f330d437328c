"""The page's work on the simulated table, in a process of its own.

The host's estimate, the host's pick and the sessions of the real plug-in
run here, never in the server: the plug-in prints to the process's stdout,
draws from the process's `random`, and needs the workbench's stand-ins for
the host's modules on `sys.path`, which would otherwise leak into the server.

Protocol: one JSON request on stdin ({"task": name, "args": {...}}); on the
stream that was stdout at start, progress lines ({"progress": share, "note":
text}) and then one answer line: {"ok": result} or {"error": message}.
Everything the plug-in prints goes elsewhere.
"""
import contextlib
import io
import json
import math
import os
import random
import sys
import tempfile
import time

# Pockets and rows come back as JSON; a float the export keeps must survive
# the trip, which json's repr-based floats do.


def host_estimate(base_unit, balance, goal, max_loss, seed):
    """`Corvane_Percentage` as the host calls it (with its progress line), on
    the interpreter's generator seeded with `seed`."""
    import corvane_workbench

    corvane_workbench.use_simulated_host()
    import Corvane

    random.seed(seed)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        value = Corvane.Corvane_Percentage(base_unit, balance, goal, max_loss, "page", False)
    return {"value": value, "text": str(value), "printed": printed.getvalue(), "seed": seed}


def host_pick(base_unit, balance, goal, max_loss, chips, dozen_max, seed, threads=None):
    """The unit `Corvane_Optimal_Base_Unit` picks at a simulated table with the
    setting's chips, on the interpreter's generator seeded with `seed`, and the
    plan's chance at it (`advice.host_pick`)."""
    from corvane_odds import advice
    from corvane_odds.settings import Setting
    from corvane_workbench import player

    setting = Setting(base_unit, balance, goal, max_loss, list(chips), dozen_max)
    pick = player.optimal_base_unit(chips=list(chips), balance=balance, goal=goal,
                                    max_loss=max_loss, seed=seed, dozen_max=dozen_max)
    report(0.5, "the plan at the host's unit")
    left = None if _deadline is None else max(0.05, _deadline - time.monotonic())
    return advice.host_pick(setting, pick, threads=threads, max_seconds=left)


def load_recording(ref):
    """(pockets, settings the source fixes or None, a name for it) for a
    recording file or DATABASE:SESSION_ID, read by the workbench's own reader
    with its checks (a regular file within its size bound, databases
    read-only, every pocket checked). Refused with LookupError naming the
    place, never quoting the file."""
    from corvane_workbench import simreplay

    try:
        replay = simreplay.load_replay(ref)
    except simreplay.RecordingError as e:
        raise LookupError(e.unquoted) from None
    settings = None
    if replay.setting is not None:
        stored = replay.setting
        settings = {"base_unit": stored["base_unit"], "balance": stored["initial_balance"],
                    "goal": stored["goal"], "max_loss": stored["max_loss"]}
        if any(v is None for v in settings.values()):
            settings = None
    return replay.pockets, settings, replay.source


def play(base_unit, balance, goal, max_loss, chips, dozen_max, seed=None, source=None):
    """One session of the real plug-in on a fresh simulated table, as the
    workbench's demo plays it: seeded, or dealing a recording."""
    import corvane_workbench

    corvane_workbench.use_simulated_host()
    from corvane_workbench import player, simtable

    recording, origin = None, None
    if source is not None:
        pockets, stored, origin = load_recording(source)
        if stored is not None:
            from corvane_odds.settings import Setting, SettingError

            base_unit, balance = stored["base_unit"], stored["balance"]
            goal, max_loss = stored["goal"], stored["max_loss"]
            try:
                Setting(base_unit, balance, goal, max_loss, list(chips), dozen_max)
            except SettingError as e:
                raise LookupError(f"{origin}: its stored setting cannot be played: {e}") \
                    from None
        recording = simtable.Recording(pockets, origin)
    with tempfile.TemporaryDirectory(prefix="corvane-page-") as data_dir:
        played = player.play(seed=seed, chips=list(chips), base_unit=base_unit,
                             balance=balance, goal=goal, max_loss=max_loss,
                             dozen_max=dozen_max, data_dir=data_dir, light=1, out=None,
                             verbose=False, live_stats=False, recording=recording,
                             console="quiet", records="memory", reports=False)
    if played.error is not None and not isinstance(played.error, simtable.TableClosed):
        raise played.error
    end = played.table.stored[-1]["extra"]["end_reason"] if played.table.stored else (
        str(played.error) if played.error is not None else None)
    start, chances, note = live_chance(played, base_unit, balance, goal, max_loss, chips,
                                       dozen_max)
    return {"rows": played.rows, "outcome": played.outcome,
            "final_balance": played.final_balance, "end_reason": end,
            "setting": {"base_unit": base_unit, "balance": balance, "goal": goal,
                        "max_loss": max_loss, "chips": list(chips), "dozen_max": dozen_max},
            "seed": seed, "source": origin,
            "live_start": start, "live": chances, "live_note": note}




def live_chance(played, base_unit, balance, goal, max_loss, chips, dozen_max):
    """The exact chance of reaching the goal at the session's start and after
    each row's spin (the export's chance_won), from the workbench's reading of
    the plug-in's states against the plan's chain: (start, per row, note).

    Where this build's workbench has no live chance, or the chain has no value
    for a spin, there is none (None, None, why): nothing is drawn in its place."""
    from corvane_workbench import livechance

    try:
        chain = livechance.chain(livechance.setting(base_unit, balance, goal, max_loss,
                                                    chips, dozen_max))
        series = livechance.chance_series(played, chain)
        per_row = livechance.session_chances(played, chain)
    except livechance.LiveChanceError as e:
        return None, None, f"no live chance for this session: {e}"
    return series[0][1], per_row, ""


def batch(base_unit, balance, goal, max_loss, chips, dozen_max, seed, sessions):
    """`sessions` seeded sessions (seeds seed, seed + 1, ...) as the workbench's
    batch plays them; their outcomes and statistics."""
    import corvane_workbench

    corvane_workbench.use_simulated_host()
    from corvane_workbench import simbatch, simtable

    settings = {"seed": seed, "chips": list(chips), "base_unit": base_unit,
                "balance": balance, "goal": goal, "max_loss": max_loss,
                "dozen_max": dozen_max, "max_rounds": simtable.DEFAULT_MAX_ROUNDS,
                "max_idle_rounds": simtable.DEFAULT_MAX_IDLE_ROUNDS}
    done = [0]

    def one_more(k):
        done[0] += k
        report(done[0] / sessions, f"{done[0]} of {sessions} sessions")

    # Played a chunk at a time (session i is seeded seed + i whatever the
    # chunks): a batch the job's time cannot hold stops between two chunks
    # with the sessions played so far, before the server would end it.
    stop_at = None if _deadline is None else \
        time.monotonic() + BATCH_SHARE * (_deadline - time.monotonic())
    results, seconds, stopped = [], 0.0, None
    with tempfile.TemporaryDirectory(prefix="corvane-page-") as data_dir:
        while len(results) < sessions:
            if stop_at is not None and results and time.monotonic() > stop_at:
                stopped = (f"stopped at the page's time budget: {len(results)} of {sessions} "
                           f"sessions played")
                break
            part, took = simbatch.run(dict(settings, seed=seed + len(results)),
                                      min(BATCH_CHUNK, sessions - len(results)), jobs=1,
                                      data_dir=data_dir, progress=one_more)
            results += part
            seconds += took
    stats = simbatch.statistics(results)
    return {"seed": seed, "sessions": len(results), "asked": sessions, "stopped": stopped,
            "seconds": seconds,
            "outcomes": list(simbatch.OUTCOMES), "closed": simbatch.CLOSED,
            "counts": stats["counts"], "shares": stats["shares"],
            "net": stats["net"], "spins": stats["spins"], "drawdown": stats["drawdown"],
            "finals": [r["final"] for r in results],
            "consistent": all(r["consistent"] for r in results)}


TASKS = {"host_estimate": host_estimate, "host_pick": host_pick, "play": play,
         "batch": batch}
_answer = None
# When the server ends this job (monotonic clock), from the request's limits.
_deadline = None
# Sessions of a batch per chunk, and the share of the job's time a batch may
# take (the rest is for the plan's exact chances it is shown beside).
BATCH_CHUNK = 500
BATCH_SHARE = 0.8


def report(share, note=None):
    """A progress line for the server (the share done, 0 to 1)."""
    if _answer is not None:
        message = {"progress": share} if note is None else {"progress": share, "note": note}
        _answer.write(json.dumps(message) + "\n")
        _answer.flush()


def _finite(obj):
    # json writes nan and inf as bare words that are not JSON; none should occur.
    if isinstance(obj, float) and not math.isfinite(obj):
        return None
    if isinstance(obj, dict):
        return {k: _finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite(v) for v in obj]
    return obj


def _limit(limits):
    """The job's budget on this process: its address space and CPU time (where
    the system has such limits); the server also ends it at the job's time."""
    global _deadline
    if limits.get("seconds") is not None:
        _deadline = time.monotonic() + float(limits["seconds"])
    try:
        import resource
    except ImportError:
        return
    for name, key in (("RLIMIT_AS", "bytes"), ("RLIMIT_CPU", "seconds")):
        value = limits.get(key)
        if value is None or not hasattr(resource, name):
            continue
        which = getattr(resource, name)
        soft, hard = resource.getrlimit(which)
        value = int(value)
        if key == "bytes":
            # Counted from what the process maps at start: a sanitizer
            # runtime reserves terabytes of address space before any code runs.
            value += _mapped_bytes()
        if hard != resource.RLIM_INFINITY:
            value = min(value, hard)
        resource.setrlimit(which, (value, hard))


def _mapped_bytes():
    """The address space this process maps now (0 where the system does not say)."""
    try:
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError, AttributeError):
        return 0


def _budget_text(request):
    try:
        return f"{int(request['limits']['bytes']) / 1e9:g} GB"
    except (KeyError, TypeError, ValueError, NameError):
        return "memory"


def main():
    global _answer
    answer = _answer = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8")
    # Whatever else prints from here on lands on stderr, not in the answer.
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    request = None
    try:
        request = json.loads(sys.stdin.readline())
        _limit(request.get("limits") or {})
        result = {"ok": _finite(TASKS[request["task"]](**request["args"]))}
    except MemoryError:
        result = {"error": "not enough memory for this setting (the page's budget of "
                           f"{_budget_text(request)} per job)"}
    except (LookupError, ValueError, TypeError, ArithmeticError, RuntimeError, OSError) as e:
        result = {"error": str(e) or type(e).__name__}
    answer.write(json.dumps(result) + "\n")
    answer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
