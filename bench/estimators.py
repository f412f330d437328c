"""Corvane_Percentage against the same algorithm in plain Python, side by side.

Each workload runs both on the same seed and checks that the percentages and
the generator states afterwards are identical; the C++ time is the best of a
few runs, the Python time one run. Then one Corvane_Optimal_Base_Unit over
the host stand-in's chips.
"""
import os
import random
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "host"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import Corvane  # noqa: E402
from sim_oracle import percentage  # noqa: E402  the algorithm in plain Python, as the tests use it

WORKLOADS = [(1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150)]
SEED = 2026
CPP_RUNS = 5


def timed(fn, args):
    random.seed(SEED)
    start = time.perf_counter()
    value = fn(*args)
    elapsed = time.perf_counter() - start
    return value, elapsed, random.getstate()


def main():
    ratios = []
    print(f"Corvane_Percentage vs plain Python, seed {SEED}, 10000 sessions each")
    print(f"{'workload (unit, balance, goal, max_loss)':<42}{'C++ ms':>9}{'Python ms':>11}"
          f"{'ratio':>8}  result")
    for w in WORKLOADS:
        args = w + ("bench", True)
        runs = [timed(Corvane.Corvane_Percentage, args) for _ in range(CPP_RUNS)]
        c_value, _, c_state = runs[0]
        c_time = min(r[1] for r in runs)
        py_value, py_time, py_state = timed(percentage, args)
        if any(r[0] != py_value or r[2] != py_state for r in runs):
            print(f"MISMATCH on {w}: C++ {c_value}, Python {py_value}")
            return 1
        ratio = py_time / c_time
        ratios.append(ratio)
        print(f"{str(w):<42}{c_time * 1e3:>9.2f}{py_time * 1e3:>11.1f}{ratio:>8.0f}  "
              f"{c_value} (identical, same generator state)")
    print(f"median ratio: {statistics.median(ratios):.0f} (target >= 100)")

    random.seed(SEED)
    start = time.perf_counter()
    best = Corvane.Corvane_Optimal_Base_Unit("Demo Casino", "Table 1", "EUR", 100, 20, 50, "bench")
    elapsed = time.perf_counter() - start
    print(f"Corvane_Optimal_Base_Unit over chips {Corvane.Mardell.get_base_units('', '', '')}, "
          f"balance 100, goal 20, max loss 50: {best} in {elapsed * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
