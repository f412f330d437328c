"""Timings of corvane_odds._core: the live plan's chain (whole and by zones), the estimators' chain, the back-test.

    python -m bench.odds_core   (from the project root)

The large chain runs in a child process so that its peak memory is its own.
"""
import os
import resource
import subprocess
import sys
import time

from corvane_odds import _core

CHIPS = (0.1, 0.5, 1, 5)
LARGE = (1, 1000, 200, 500)
WORKLOADS = [(1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150)]

CHILD = """
import resource, sys, time
from corvane_odds import _core
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
d = _core.plan_chain({args}, {chips!r}, 1000)
dt = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(dt, d["states"], d["won"], base, peak)
"""


def best(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    print("live plan chain, base unit 1, balance 1000, goal 200, max loss 500:")
    for _ in range(3):
        code = CHILD.format(args=", ".join(map(str, LARGE)), chips=CHIPS)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True).stdout.split()
        dt, states, won, base, peak = float(out[0]), int(out[1]), float(out[2]), int(out[3]), int(out[4])
        print(f"  {dt:.3f} s, {states} states, P(Won) {won:.6f}, peak RSS {peak / 1024:.0f} MB "
              f"({(peak - base) / 1024:.0f} MB above the interpreter with the module loaded)")

    print("the same setting by the zone solve (the chain never held; best of 5):")
    t = best(lambda: _core.plan_zone(*LARGE, CHIPS, 1000), 5)
    z = _core.plan_zone(*LARGE, CHIPS, 1000)
    print(f"  {t:.3f} s, {z['ordinary_states']} ordinary states and {z['zone_entries']} zone "
          f"entries held, {z['work']} states visited, P(Won) {z['won']:.6f}")

    print("estimator chain (best of 20):")
    for args in WORKLOADS:
        t = best(lambda: _core.estimator_chain(*args), 20)
        d = _core.estimator_chain(*args)
        print(f"  {args}: {t * 1000:.3f} ms, {d['states']} states, P(yes) {d['won']:.6f}")

    print("back-test of the live plan:")
    cores = os.cpu_count() or 1
    for args, sessions in (((1, 100, 50, 50), 50000), (LARGE, 20000), ((0.1, 100, 20, 50), 5000)):
        for threads in (1, 0):
            n = sessions * (cores if threads == 0 else 1)
            t = time.perf_counter()
            d = _core.backtest(*args, CHIPS, 1000, n, 1, threads)
            dt = time.perf_counter() - t
            used = cores if threads == 0 else 1
            print(f"  {args}, {n} sessions, {used} thread(s): {d['spins'] / dt / 1e6:.1f} M spins/s, "
                  f"{d['spins'] / dt / used / 1e6:.1f} M spins/s per core")


if __name__ == "__main__":
    main()
