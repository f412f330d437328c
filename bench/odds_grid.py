"""The share of a player's grid of settings the plan's odds answer exactly under
the default options, and how long each took.

The grid (360 settings, the same every run): balances 50, 100, 200, 500, 1000;
base units 0.1, 0.25, 0.5, 1, 2, 5; goals 10, 25, 50, 100 % and max losses 25,
50, 100 % of the balance; the workbench's table (chips 0.1, 0.5, 1, 5, dozen
maximum 1000). Each setting runs in a worker process of its own (its solve on
one thread), `--jobs` at a time.

    python -m bench.odds_grid [--jobs 4] [--solve auto|chain]   (from the project root)
"""
import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

BALANCES = (50, 100, 200, 500, 1000)
UNITS = (0.1, 0.25, 0.5, 1, 2, 5)
GOALS = (10, 25, 50, 100)
LOSSES = (25, 50, 100)

CHILD = r"""
import json, sys, time
from corvane_odds import api
u, b, g, m, solve = json.loads(sys.argv[1])
t = time.perf_counter()
r = api.plan_odds(u, b, g, m, solve=solve, distributions=False, threads=1)
print(json.dumps({"method": r.method, "seconds": time.perf_counter() - t, "won": r.won,
                  "reason": r.reason}))
"""


def grid():
    """The 360 settings, in a fixed order."""
    out = []
    for b in BALANCES:
        for u in UNITS:
            for g in GOALS:
                for m in LOSSES:
                    out.append((u, b, round(b * g / 100, 2), round(b * m / 100, 2)))
    return out


def run(setting, solve):
    r = subprocess.run([sys.executable, "-c", CHILD, json.dumps([*setting, solve])],
                       capture_output=True, text=True, check=True)
    return setting, json.loads(r.stdout)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--solve", default="auto", choices=("auto", "chain"))
    args = ap.parse_args(argv)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; solve={args.solve}")
    started = time.monotonic()
    settings = grid()
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda s: run(s, args.solve), settings))
    exact = [r for r in results if r[1]["method"] == "exact"]
    slowest = sorted(results, key=lambda r: -r[1]["seconds"])[:5]
    print(f"exact: {len(exact)} of {len(results)} ({100 * len(exact) / len(results):.1f} %), "
          f"{time.monotonic() - started:.0f} s in all")
    for s, r in slowest:
        print(f"  slowest {s}: {r['seconds']:.1f} s, {r['method']}")
    for s, r in results:
        if r["method"] != "exact":
            print(f"  not exact {s}: {r['reason']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
