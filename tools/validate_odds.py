"""Exact odds against the plug-in itself, by Monte Carlo (run by hand, not in CI).

1. The live plan: the real `Corvane_Strategy` played on the simulated table
   (fair wheel, virtual clock, lean host) for many seeded sessions per
   setting; every outcome share must fall in the 99 % interval around the
   exact chance of the chain.
2. The estimators' model: the real `Corvane_Simulator` on the interpreter's
   seeded `random`, against the exact chance of its model.
3. The back-test of corvane_odds against the exact chances.
4. The shares of picks of the real `Corvane_Optimal_Base_Unit` (seeded, many
   searches) against the shares computed from the model's exact chances.

    .venv/bin/python -m tools.validate_odds [--sessions N] [--sim-sessions N] [--workers N]
                                            [--sections live,simulator,backtest,search]
"""
import argparse
import json
import math
import multiprocessing as mp
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from tests.support import odds as odds_support  # noqa: E402
from tests.support.odds import rendition  # noqa: E402

Z99 = 2.5758293035489004

# (base unit, balance, goal, max loss, chips, dozen maximum, why)
LIVE_SETTINGS = [
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 1000, "unit 1"),
    (1, 100, 10, 50, (0.1, 0.5, 1, 5), 1000, "unit 1, near goal"),
    (0.5, 100, 20, 50, (0.1, 0.5, 1, 5), 1000, "unit 0.5"),
    (0.1, 50, 10, 20, (0.1, 0.5, 1, 5), 1000, "unit 0.1"),
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 10, "dozen maximum 10 refuses recovery stakes from 11"),
    (0.25, 60, 15, 30, (0.1, 0.5, 1, 5), 1000, "unit 0.25 off the chip grid, snapped to 0.2"),
    (0.75, 80, 20, 40, (0.5, 1, 5), 1000, "smallest chip 0.5, unit 0.75 snapped to 0.5"),
]

# (balance, goal, max loss): settings where two chips are close in the model.
SEARCH_SETTINGS = [(100, 50, 20), (100, 50, 30)]
SEARCH_CHIPS = [0.1, 0.5, 1, 5]

SIM_SETTINGS = [(1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150),
                (1, 100, 50, 50)]


def exact_plan(setting):
    bu, bal, goal, ml, chips, dmax, _ = setting
    try:
        import corvane_odds
        r = corvane_odds.plan_odds(bu, bal, goal, ml, chips=chips, dozen_max=dmax)
        return {k: getattr(r, k) for k in rendition.OUTCOMES}, "corvane_odds"
    except ImportError:
        r = rendition.plan_chain(bu, bal, goal, ml, chips, dmax)
        return {k: r[k] for k in rendition.OUTCOMES}, "rendition"


def _live_chunk(args):
    setting, seeds = args
    bu, bal, goal, ml, chips, dmax, _ = setting
    import Corvane
    counts = dict.fromkeys(rendition.OUTCOMES, 0)
    with odds_support.lean_bindings(Corvane):
        for seed in seeds:
            outcome, _, _ = odds_support.play_real(Corvane, seed, bu, bal, goal, ml, chips, dmax)
            counts[outcome] += 1
    return counts


def _sim_chunk(args):
    setting, seed, n = args
    import Corvane
    Corvane.random.seed(seed)
    sim = Corvane.Corvane_Simulator
    return sum(1 for _ in range(n) if sim(*setting) == "yes")


def _search_chunk(args):
    setting, seeds = args
    import types
    import Corvane
    Corvane.Mardell = types.SimpleNamespace(get_base_units=lambda *a: list(SEARCH_CHIPS))
    Corvane.print = lambda *a, **k: None
    picks = dict.fromkeys(SEARCH_CHIPS, 0)
    for seed in seeds:
        Corvane.random.seed(seed)
        unit, _ = Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", *setting, "u")
        picks[unit] += 1
    return picks


def inside(share, p, n):
    half = Z99 * math.sqrt(p * (1 - p) / n)
    return abs(share - p) <= half, half


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sessions", type=int, default=100000)
    ap.add_argument("--sim-sessions", type=int, default=1000000)
    ap.add_argument("--backtest-sessions", type=int, default=2000000)
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    ap.add_argument("--searches", type=int, default=20000)
    ap.add_argument("--sections", default="live,simulator,backtest,search")
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args(argv)
    sections = set(args.sections.split(","))
    report = {"live": [], "simulator": [], "backtest": [], "search": []}
    ok_all = True
    chunk = 500
    with mp.Pool(args.workers) as pool:
        for si, setting in enumerate(LIVE_SETTINGS if "live" in sections else ()):
            exact, source = exact_plan(setting)
            t0 = time.time()
            jobs = [(setting, range(si * 10**7 + a, si * 10**7 + min(a + chunk, args.sessions)))
                    for a in range(0, args.sessions, chunk)]
            counts = dict.fromkeys(rendition.OUTCOMES, 0)
            for c in pool.imap_unordered(_live_chunk, jobs):
                for k, v in c.items():
                    counts[k] += v
            row = {"setting": setting[:6], "why": setting[6], "sessions": args.sessions,
                   "exact_source": source, "seconds": round(time.time() - t0, 1), "outcomes": {}}
            for k in rendition.OUTCOMES:
                share = counts[k] / args.sessions
                ok, half = inside(share, exact[k], args.sessions)
                ok_all &= ok
                row["outcomes"][k] = {"exact": exact[k], "share": share, "half99": half,
                                      "inside": ok}
            report["live"].append(row)
            print(json.dumps(row), flush=True)
        for si, setting in enumerate(SIM_SETTINGS if "simulator" in sections else ()):
            p = rendition.estimator_chain(*setting)["won"]
            per = -(-args.sim_sessions // args.workers)
            jobs = [(setting, 1000 * si + w, per) for w in range(args.workers)]
            n = per * args.workers
            yes = sum(pool.map(_sim_chunk, jobs))
            ok, half = inside(yes / n, p, n)
            ok_all &= ok
            row = {"setting": setting, "sessions": n, "exact": p, "share": yes / n,
                   "half99": half, "inside": ok}
            report["simulator"].append(row)
            print(json.dumps(row), flush=True)
        for si, setting in enumerate(SEARCH_SETTINGS if "search" in sections else ()):
            import corvane_odds
            from corvane_odds import sweeps
            chances = [corvane_odds.estimator_odds(u, *setting).won for u in SEARCH_CHIPS]
            ok = [sweeps.eligible(u, *setting) for u in SEARCH_CHIPS]
            want = sweeps.pick_shares(chances, ok)
            n = args.searches
            jobs = [(setting, range(10**8 * (si + 1) + a, 10**8 * (si + 1) + min(a + 200, n)))
                    for a in range(0, n, 200)]
            picks = dict.fromkeys(SEARCH_CHIPS, 0)
            for c in pool.imap_unordered(_search_chunk, jobs):
                for k, v in c.items():
                    picks[k] += v
            row = {"setting": setting, "searches": n, "units": {}}
            for u, p in zip(SEARCH_CHIPS, want):
                good, half = inside(picks[u] / n, p, n)
                ok_all &= good
                row["units"][str(u)] = {"exact": p, "share": picks[u] / n, "half99": half,
                                        "inside": good}
            report["search"].append(row)
            print(json.dumps(row), flush=True)
    try:
        import corvane_odds
    except ImportError:
        corvane_odds = None
    if corvane_odds is not None and "backtest" in sections:
        for setting in LIVE_SETTINGS:
            bu, bal, goal, ml, chips, dmax, _ = setting
            exact, _ = exact_plan(setting)
            bt = corvane_odds.backtest(bu, bal, goal, ml, chips=chips, dozen_max=dmax,
                                       sessions=args.backtest_sessions, seed=7)
            row = {"setting": setting[:6], "sessions": bt.sessions, "outcomes": {}}
            for k in rendition.OUTCOMES:
                share = getattr(bt, k)
                ok, half = inside(share, exact[k], bt.sessions)
                ok_all &= ok
                row["outcomes"][k] = {"exact": exact[k], "share": share, "half99": half,
                                      "inside": ok}
            report["backtest"].append(row)
            print(json.dumps(row), flush=True)
    report["all_inside"] = bool(ok_all)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    print("all inside the 99 % intervals" if ok_all else "SOME OUTSIDE the 99 % intervals")
    return 0 if ok_all else 1


if __name__ == "__main__":
    sys.exit(main())
