"""The page's work on the simulated table, in a process of its own.

The host's estimate and the sessions of the real plug-in run here, never in
the server: the plug-in prints to the process's stdout, draws from the
process's `random`, and needs the workbench's stand-ins for the host's
modules on `sys.path`, which would otherwise leak into the server.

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
import sqlite3
import sys
import tempfile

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


def _read_stored(path, session_id):
    """A stored session's settings and pockets, read without writing the file
    (opening it through the records store would migrate an old one in place)."""
    if not os.path.isfile(path):
        raise LookupError(f"{path}: no such database")
    try:
        con = sqlite3.connect(f"file:{os.path.abspath(path)}?mode=ro", uri=True)
    except sqlite3.Error as e:
        raise LookupError(f"{path}: {e}") from None
    try:
        cols = {r[1] for r in con.execute("PRAGMA table_info(sessions)")}
        if not cols:
            raise LookupError(f"{path}: not a database of the workbench's records")
        want = [c for c in ("base_unit", "initial_balance", "goal", "max_loss", "seed",
                            "outcome") if c in cols]
        row = con.execute(f"SELECT {', '.join(want)} FROM sessions WHERE id = ?",
                          (session_id,)).fetchone()
        if row is None:
            raise LookupError(f"no session {session_id} in {path}")
        stored = dict(zip(want, row))
        has_pockets = con.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                  "name = 'pockets'").fetchone() is not None
        pockets = [p for (p,) in con.execute(
            "SELECT pocket FROM pockets WHERE session_id = ? ORDER BY idx",
            (session_id,))] if has_pockets else []
    except sqlite3.DatabaseError as e:
        raise LookupError(f"{path}: {e}") from None
    finally:
        con.close()
    if not pockets:
        raise LookupError(f"{path}: session {session_id} has no recorded pockets "
                          f"(stored by an earlier version of the host)")
    return stored, pockets


def load_recording(ref):
    """(pockets, settings the source fixes or None, a name for it) for a
    recording file or DATABASE:SESSION_ID."""
    from corvane_workbench import simreplay

    db_ref = simreplay.split_session_ref(ref)
    if db_ref is not None:
        stored, pockets = _read_stored(*db_ref)
        settings = {"base_unit": stored.get("base_unit"),
                    "balance": stored.get("initial_balance"),
                    "goal": stored.get("goal"), "max_loss": stored.get("max_loss")}
        if any(v is None for v in settings.values()):
            settings = None
        return pockets, settings, f"{db_ref[0]} session {db_ref[1]}"
    try:
        with open(ref, encoding="utf-8") as fh:
            text = fh.read()
    except UnicodeDecodeError:
        raise LookupError(f"{ref}: not a text file") from None
    except OSError as e:
        raise LookupError(f"{ref}: {e.strerror or e}") from None
    try:
        return simreplay.parse_pockets(text, ref), None, ref
    except simreplay.RecordingError as e:
        raise LookupError(str(e)) from None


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
            base_unit, balance = stored["base_unit"], stored["balance"]
            goal, max_loss = stored["goal"], stored["max_loss"]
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

    with tempfile.TemporaryDirectory(prefix="corvane-page-") as data_dir:
        results, seconds = simbatch.run(settings, sessions, jobs=1, data_dir=data_dir,
                                        progress=one_more)
    stats = simbatch.statistics(results)
    return {"seed": seed, "sessions": sessions, "seconds": seconds,
            "outcomes": list(simbatch.OUTCOMES), "closed": simbatch.CLOSED,
            "counts": stats["counts"], "shares": stats["shares"],
            "net": stats["net"], "spins": stats["spins"], "drawdown": stats["drawdown"],
            "finals": [r["final"] for r in results],
            "consistent": all(r["consistent"] for r in results)}


TASKS = {"host_estimate": host_estimate, "play": play, "batch": batch}
_answer = None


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


def main():
    global _answer
    answer = _answer = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8")
    # Whatever else prints from here on lands on stderr, not in the answer.
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    try:
        request = json.loads(sys.stdin.readline())
        result = {"ok": _finite(TASKS[request["task"]](**request["args"]))}
    except (LookupError, ValueError, TypeError, ArithmeticError, RuntimeError, OSError) as e:
        result = {"error": str(e) or type(e).__name__}
    answer.write(json.dumps(result) + "\n")
    answer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
