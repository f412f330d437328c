"""Many seeded sessions of the real plug-in on the simulated table, and their statistics.

Session i (counting from 0) plays with seed `seed + i`, so any one of them can
be played again alone with `--seed`. With several jobs the sessions are shared
among worker processes, each of which imports the plug-in itself; the results
do not depend on the number of jobs. Sessions keep their records in memory and
the parent stores them all in one transaction at the end (one `batches` row,
one `sessions` row per finished session); no report is written for a batch.
"""
import math
import os
import sys
import time

OUTCOMES = ("Won", "Table Limit", "Tied", "Lost")
CLOSED = "closed by the table"
HOUSE_EDGE = 1 / 37
Z95 = 1.959963984540054
FAN_PATHS = 50


def wilson(k, n, z=Z95):
    """The Wilson score interval of a share k/n, as (low, high) fractions."""
    if n == 0:
        return (0.0, 1.0)
    p = k / n
    denom = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / denom
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denom
    return (max(0.0, centre - half), min(1.0, centre + half))


def quantile(values, q):
    """The q-quantile (0..1) of the values, interpolated linearly between order statistics."""
    s = sorted(values)
    if not s:
        return None
    pos = (len(s) - 1) * q
    lo = math.floor(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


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
    result = {
        "index": index, "seed": seed,
        "outcome": played.outcome if played.row is not None else CLOSED,
        "spins": len(t.rounds),
        "staked_cents": sum(r["staked"] for r in t.rounds),
        "bankroll": t.bankroll,
        "consistent": not t.refused and not t.balance_mismatches
                      and (played.row is None or played.bankroll_matches),
        "record": t.stored[-1] if t.stored else None,
        "rows": played.rows if _worker["want_rows"] else None,
    }
    start = round(s["balance"], 2)
    final = played.final_balance if played.row is not None else t.bankroll
    result["final"] = final
    result["net"] = round(final - start, 2)
    series = result["record"]["balances"] if result["record"] else [start]
    result["drawdown"] = max_drawdown(series)
    result["path"] = (result["record"]["spins"], series) if index < FAN_PATHS else None
    return result


def run(settings, n, *, jobs=1, data_dir, want_rows=False, progress=None):
    """Play n sessions; returns their results in session order and the seconds taken.
    `progress` is called with the number of sessions finished so far."""
    start = time.perf_counter()
    results = []
    if jobs <= 1:
        _init_worker(settings, data_dir, want_rows)
        for i in range(n):
            results.append(play_one(i))
            if progress:
                progress(1)
    else:
        import multiprocessing

        # Fresh interpreters: each imports the plug-in and the host itself.
        ctx = multiprocessing.get_context("spawn")
        chunk = max(1, min(50, n // (jobs * 8)))
        with ctx.Pool(jobs, initializer=_init_worker,
                      initargs=(settings, data_dir, want_rows)) as pool:
            for r in pool.imap_unordered(play_one, range(n), chunksize=chunk):
                results.append(r)
                if progress:
                    progress(1)
        results.sort(key=lambda r: r["index"])
    return results, time.perf_counter() - start


# --- what a batch shows ------------------------------------------------------------

def statistics(results):
    n = len(results)
    counts = {k: 0 for k in OUTCOMES + (CLOSED,)}
    for r in results:
        counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
    staked = sum(r["staked_cents"] for r in results) / 100
    net = sum(r["net"] for r in results)
    stats = {
        "n": n,
        "counts": counts,
        "shares": {k: counts[k] / n for k in counts} if n else {},
        "intervals": {k: wilson(counts[k], n) for k in counts},
        "staked": round(staked, 2),
        "net_total": round(net, 2),
        "loss_per_staked": (-net / staked) if staked else None,
    }
    for key in ("net", "drawdown", "spins"):
        values = [r[key] for r in results]
        stats[key] = {"mean": sum(values) / n if n else None,
                      **{f"q{int(q * 100)}": quantile(values, q) for q in (0.05, 0.5, 0.95)}}
    return stats


def _fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def report_lines(stats, odds=None):
    """The batch's table of outcomes and statistics. `odds` is the plan's odds
    object from the odds tool, or a string saying why there is none."""
    n = stats["n"]
    exact = {}
    if odds is not None and not isinstance(odds, str):
        exact = {"Won": odds.won, "Table Limit": odds.table_limit, "Tied": odds.tied,
                 "Lost": odds.lost}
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
    for key, label, unit in (("net", "net result", ""), ("drawdown", "max drawdown", ""),
                             ("spins", "session length", " spins")):
        s = stats[key]
        lines.append(f"  {label + ':':<17} mean {_fmt(s['mean'])}{unit}, 5 % {_fmt(s['q5'])}, "
                     f"median {_fmt(s['q50'])}, 95 % {_fmt(s['q95'])}")
    lps = stats["loss_per_staked"]
    lines.append(f"  {'total staked:':<17} {stats['staked']}; net loss per unit staked "
                 f"{_fmt(lps, 4)} (house edge 1/37 = {HOUSE_EDGE:.4f})")
    return lines


def chart(path, results, settings):
    """A histogram of the final balances beside a fan of the first bankroll paths,
    with the goal and loss-limit lines."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    balance = settings["balance"]
    top = balance + round(settings["goal"], 2)
    bottom = balance - round(settings["max_loss"], 2)
    fig = Figure(figsize=(11, 4.5), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    ax_hist, ax_fan = fig.subplots(1, 2, width_ratios=[1, 1.4])
    finals = [r["final"] for r in results]
    bins = min(60, max(10, len(set(finals))))
    ax_hist.hist(finals, bins=bins, color="C0")
    ax_hist.set_xlabel("Final balance")
    ax_hist.set_ylabel("Sessions")
    for level, colour, name in ((top, "tab:green", "goal"), (bottom, "tab:red", "loss limit"),
                                (balance, "0.5", "start")):
        ax_hist.axvline(level, color=colour, linestyle=":", linewidth=1.2, label=f"{name} {level}")
        ax_fan.axhline(level, color=colour, linestyle=":", linewidth=1.2, label=f"{name} {level}")
    ax_hist.legend(fontsize="small")
    paths = [r["path"] for r in results if r["path"] is not None][:FAN_PATHS]
    for xs, ys in paths:
        ax_fan.plot(xs, ys, linewidth=0.8, alpha=0.6)
    ax_fan.set_xlabel("Spin")
    ax_fan.set_ylabel("Balance")
    ax_fan.set_title(f"the first {len(paths)} sessions", fontsize="small")
    ax_fan.legend(fontsize="small", loc="lower left")
    n = len(results)
    won = sum(1 for r in results if r["outcome"] == "Won")
    fig.suptitle(f"Corvane, {n} sessions: Won {100 * won / n:.1f} %  "
                 f"(base unit {settings['base_unit']}, balance {balance}, goal "
                 f"{settings['goal']}, max loss {settings['max_loss']}, chips "
                 f"{settings['chips']}, dozen max {settings['dozen_max']})", fontsize="medium")
    fig.savefig(path, format="png")
    return path
