"""The final-balance distribution: today's whole chain (pushed forward result by
result, its tail cut at 1e-5) beside the forward pass over the session highs
(exact, no tail cut), on a ladder of settings. Each measurement runs in a child
interpreter of its own, so its peak resident memory is its own.

    python -m bench.forward [--quick] [--full]   (from the project root)

--quick: the small rungs only; --full: up to (0.1, 1000, 1000, 1000), about a
minute for that rung alone on one thread.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

QUICK = [(1, 100, 20, 50), (1, 200, 40, 100), (1, 1000, 200, 500), (0.1, 200, 40, 100)]
LADDER = QUICK + [(0.1, 500, 100, 500), (0.1, 1000, 300, 500)]
FULL = LADDER + [(0.1, 1000, 500, 500), (0.1, 1000, 1000, 1000)]

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {root!r})
import numpy as np
from corvane_odds import _core
job = json.loads(sys.argv[1])
kind, args = job["kind"], job["args"]
chips = [0.1, 0.5, 1, 5]
t = time.perf_counter()
if kind == "chain":
    r = _core.plan_chain(*args, chips, 1000)
    out = dict(states=r["states"], rest=r["length_rest"])
elif kind == "count":
    r = _core.plan_states(*args, chips, 1000, max_states=4e9)
    out = dict(states=r["states"])
else:
    r = _core.plan_forward(*args, chips, 1000)
    out = dict(rest=0.0)
out["seconds"] = time.perf_counter() - t
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
if kind != "count":
    p = np.frombuffer(r["final_prob"], dtype=np.float64)
    out["mass"] = float(p.sum())
    out["won"] = r["won"]
print(json.dumps(out))
"""


def child(kind, args):
    code = CHILD.format(root=ROOT)
    r = subprocess.run([sys.executable, "-c", code, json.dumps({"kind": kind, "args": args})],
                       capture_output=True, text=True, cwd=ROOT)
    if r.returncode != 0:
        line = (r.stderr.strip().splitlines() or ["failed"])[-1]
        return {"error": line}
    return json.loads(r.stdout)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--full", action="store_true")
    a = ap.parse_args(argv)
    ladder = QUICK if a.quick else FULL if a.full else LADDER
    print("final-balance distribution: whole chain (tail cut at 1e-5) vs forward pass (no cut)")
    print(f"{'setting':>22} {'states':>11} {'chain s':>8} {'chain MB':>8} {'chain 1-sum':>11} "
          f"{'fwd s':>7} {'fwd MB':>7} {'fwd sum-1':>10}")
    for s in ladder:
        count = child("count", list(s))
        chain = child("chain", list(s))
        fwd = child("forward", list(s))
        if "error" in chain:
            c = f"{'over budget':>8} {'-':>8} {'-':>11}"
        else:
            c = f"{chain['seconds']:8.2f} {chain['peak_mb']:8.0f} {1 - chain['mass']:11.2e}"
        f = (f"{fwd['seconds']:7.2f} {fwd['peak_mb']:7.0f} {fwd['mass'] - 1:10.1e}"
             if "error" not in fwd else fwd["error"])
        print(f"{str(s):>22} {count.get('states', '?'):>11} {c} {f}", flush=True)


if __name__ == "__main__":
    main()
