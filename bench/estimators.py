"""Corvane_Percentage against the same algorithm in plain Python and against
a lower-bound kernel, side by side.

Each workload runs all three on the same seed and checks that the answers and
the generator states afterwards are identical. Times are medians of several
runs, given per spin (the spin count comes from the bound kernel, whose
answer and final state are checked like the others'). The bound kernel
(bench/native/bound.cpp) is the same draws and session arithmetic with
nothing around them: once the pocket stream alone, once stream and session
loop. Then one Corvane_Optimal_Base_Unit over the host stand-in's chips.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import corvane_workbench  # noqa: E402

corvane_workbench.use_simulated_host()

import Corvane  # noqa: E402
from tests.oracles.simulator import percentage  # noqa: E402  the algorithm in plain Python, as the tests use it

WORKLOADS = [(1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150)]
SEED = 2026
CPP_RUNS = 15
PY_RUNS = 3
BOUND_RUNS = 3  # inside each call of the bound kernel, the median kept


def timed(fn, args):
    random.seed(SEED)
    start = time.perf_counter()
    value = fn(*args)
    elapsed = time.perf_counter() - start
    return value, elapsed, random.getstate()


def build_bound():
    """The lower-bound kernel of bench/native, built with the project's CMake."""
    tools = os.path.dirname(sys.executable)
    cmake = shutil.which("cmake", path=tools) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=tools) or shutil.which("ninja")
    build = os.path.join(ROOT, "build", "bench-native")
    configure = [cmake, "-S", os.path.join(ROOT, "bench", "native"), "-B", build,
                 "-DCMAKE_BUILD_TYPE=Release"]
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", build, "--target", "bound"], check=True, capture_output=True)
    return os.path.join(build, "bound" + (".exe" if os.name == "nt" else ""))


def cents(x):
    c = round(x * 100)
    assert c / 100 == round(x, 2) == x, f"{x} is not on the cent grid"
    return c


def bound(exe, workload, state):
    """Runs the lower-bound kernels from `state`: (yes, spins, state after, stream ns, session ns)."""
    unit, balance, goal, max_loss = workload
    words = state[1]
    text = (f"{BOUND_RUNS}\n{cents(unit)} {cents(balance)} {float(balance + goal)!r} "
            f"{float(balance - max_loss)!r} 10000\n" + " ".join(map(str, words)) + "\n")
    out = subprocess.run([exe], input=text, capture_output=True, text=True, check=True).stdout.split()
    yes, spins, position, stream_ns, session_ns = (int(float(v)) for v in out[:5])
    after = (state[0], tuple(int(v) for v in out[6:6 + 624]) + (position,), state[2])
    return yes, spins, after, stream_ns, session_ns


def main():
    exe = build_bound()
    print(f"Corvane_Percentage, seed {SEED}, 10000 sessions per estimate; "
          f"median of {CPP_RUNS} runs by turns (Corvane, bounds), of {PY_RUNS} (Python)")
    print("bound: the pocket stream alone / stream plus the simplest exact session loop "
          "(bench/native/bound.cpp)")
    head = (f"{'workload':<22}{'spins':>8}{'Corvane':>9}{'stream':>8}{'bound':>8}"
            f"{'x bound':>9}{'Python':>9}{'Py/Corv':>9}  percent")
    print(head)
    print(f"{'':<22}{'':>8}{'ns/spin':>9}{'ns/spin':>8}{'ns/spin':>8}{'':>9}{'ns/spin':>9}")
    for w in WORKLOADS:
        args = w + ("bench", True)
        # Corvane and the bound kernel by turns, so that both see the same
        # machine (it is shared; its speed drifts over seconds).
        random.seed(SEED)
        start_state = random.getstate()
        runs, bounds = [], []
        for _ in range(CPP_RUNS):
            runs.append(timed(Corvane.Corvane_Percentage, args))
            bounds.append(bound(exe, w, start_state))
        c_value, _, c_state = runs[0]
        c_time = statistics.median(r[1] for r in runs)
        yes, spins, b_state = bounds[0][:3]
        stream_ns = statistics.median(b[3] for b in bounds)
        session_ns = statistics.median(b[4] for b in bounds)
        py_runs = [timed(percentage, args) for _ in range(PY_RUNS)]
        py_value, _, py_state = py_runs[0]
        py_time = statistics.median(r[1] for r in py_runs)
        if any(r[0] != py_value or r[2] != py_state for r in runs + py_runs):
            print(f"MISMATCH on {w}: Corvane {c_value}, Python {py_value}")
            return 1
        if (round(yes * 100 / 10000, 2) != py_value or b_state != py_state
                or any(b[:3] != bounds[0][:3] for b in bounds)):
            print(f"MISMATCH on {w}: the bound kernel gives {yes} yes, Python {py_value}")
            return 1
        c_ns = c_time * 1e9 / spins
        print(f"{str(w):<22}{spins:>8}{c_ns:>9.2f}{stream_ns / spins:>8.2f}"
              f"{session_ns / spins:>8.2f}{c_time * 1e9 / session_ns:>9.2f}"
              f"{py_time * 1e9 / spins:>9.0f}{py_time / c_time:>9.0f}  {c_value}")
    print("every answer and generator state identical: Corvane, Python and the bound kernel")

    random.seed(SEED)
    start = time.perf_counter()
    best = Corvane.Corvane_Optimal_Base_Unit("Demo Casino", "Table 1", "EUR", 100, 20, 50, "bench")
    elapsed = time.perf_counter() - start
    print(f"Corvane_Optimal_Base_Unit over chips {Corvane.Mardell.get_base_units('', '', '')}, "
          f"balance 100, goal 20, max loss 50: {best} in {elapsed * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
