"""Speed and memory of corvane_odds beside the plain Python/scipy rendition.

Each measurement runs in a child interpreter of its own, so its peak resident
memory (ru_maxrss) is its own and not the parent's.

    python -m bench.odds [--quick] [--full]   (from the project root)
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LIVE = (1, 1000, 200, 500)
WORKLOADS = [(1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150)]

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {root!r})
job = json.loads(sys.argv[1])
kind, args = job["kind"], job.get("args")
out = {{}}
if kind == "live-core":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_chain(*args, [0.1, 0.5, 1, 5], 1000)
    out.update(seconds=time.perf_counter() - t, states=r["states"], won=r["won"])
elif kind == "live-rendition":
    from tests.oracles import odds_chain as odds_rendition
    t = time.perf_counter()
    r = odds_rendition.plan_chain(*args)
    out.update(seconds=time.perf_counter() - t, states=r["states"], won=r["won"])
elif kind == "estimator":
    from corvane_odds import _core
    from tests.oracles import odds_chain as odds_rendition
    best = float("inf")
    for _ in range(job["repeat"]):
        t = time.perf_counter()
        r = _core.estimator_chain(*args)
        best = min(best, time.perf_counter() - t)
    t = time.perf_counter()
    p = odds_rendition.estimator_chain(*args)
    out.update(seconds=best, rendition_seconds=time.perf_counter() - t, won=r["won"],
               rendition_won=p["won"])
elif kind == "zone":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_zone(*args, [0.1, 0.5, 1, 5], 1000)
    out.update(seconds=time.perf_counter() - t, won=r["won"], spins=r["expected_spins"],
               ordinary=r["ordinary_states"], zone=r["zone_entries"], work=r["work"])
elif kind == "forward":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_forward(*args, [0.1, 0.5, 1, 5], 1000)
    out.update(seconds=time.perf_counter() - t, won=r["won"], spins=r["expected_spins"],
               work=r["work"])
elif kind == "chain":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_chain(*args, [0.1, 0.5, 1, 5], 1000, max_states=1e8, max_bytes=4e9)
    out.update(seconds=time.perf_counter() - t, states=r["states"], won=r["won"],
               spins=r["expected_spins"])
elif kind == "count-capped":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_states(*args, [0.1, 0.5, 1, 5], 1000, max_states=job["cap"])
    out.update(seconds=time.perf_counter() - t, states=r["states"], exact=r["exact"])
elif kind == "count":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.plan_states(*args, [0.1, 0.5, 1, 5], 1000)
    out.update(seconds=time.perf_counter() - t, states=r["states"])
elif kind == "map":
    from corvane_odds import _core
    goals, losses = job["goals"], job["losses"]
    t = time.perf_counter()
    m = _core.plan_chain_goals(1, 1000, goals, losses, [0.1, 0.5, 1, 5], 1000)
    out["map_seconds"] = time.perf_counter() - t
    out["map_peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    won = m["won"]
    import struct
    cells = struct.unpack(f"{{len(goals) * len(losses)}}d", won)
    t = time.perf_counter()
    alone = [_core.plan_chain(1, 1000, g, ml, [0.1, 0.5, 1, 5], 1000)["won"]
             for ml in losses for g in goals]
    out["alone_seconds"] = time.perf_counter() - t
    out["largest_difference"] = max(abs(a - b) for a, b in zip(cells, alone))
    out["cells"] = len(cells)
elif kind == "backtest":
    from corvane_odds import _core
    t = time.perf_counter()
    r = _core.backtest(*args, [0.1, 0.5, 1, 5], 1000, sessions=job["sessions"], seed=1,
                       threads=job["threads"])
    out.update(seconds=time.perf_counter() - t, spins=r["spins"])
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def child(job):
    code = CHILD.format(root=ROOT)
    r = subprocess.run([sys.executable, "-c", code, json.dumps(job)], capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout)


# The zone solve beside the whole chain's, from 1e4 to 2.5e8 states (and with
# --full the largest setting of a player's grid, about 2e9 states). The whole
# chain runs where it fits 4 GB (at its 150 bytes a state); past that its
# states are counted (up to 3e8, a lower bound past it) and its memory told.
LADDER = [(1, 100, 20, 50), (1, 200, 40, 100), (0.5, 300, 60, 150), (1, 1000, 200, 500),
          (0.5, 1000, 200, 500), (0.25, 1000, 300, 500), (0.1, 1000, 300, 500)]
FULL = [(0.1, 1000, 1000, 1000)]
CHAIN_BYTES_PER_STATE = 150
CHAIN_RUNS_UP_TO = 1.2e7       # states: today's solve is run up to here
# The targets (one thread): seconds and MB, for the solve that answers past
# the whole chain (every figure and the final balances): the forward pass.
ZONE_TARGETS = {(0.1, 1000, 300, 500): (5.0, 500), (0.1, 1000, 1000, 1000): (15.0, 500)}


def zone_ladder(settings):
    """Rows of the zone solve (backward, the live chance's handle) and its
    forward pass over the highs (what answers every figure past the chain)
    against the whole chain; True when the targets hold."""
    ok = True
    print("the zone solve and its forward pass against the whole chain (one thread each; "
          "seconds, peak MB):")
    print(f"  {'setting':24} {'chain states':>14} {'whole chain':>22} {'zone solve':>18}"
          f" {'forward pass':>18}  {'held (states, zone)':>22}  |P(Won) difference|")
    for w in settings:
        z = child({"kind": "zone", "args": w})
        f = child({"kind": "forward", "args": w})
        n = child({"kind": "count-capped", "args": w, "cap": CHAIN_RUNS_UP_TO})
        if n["exact"]:
            c = child({"kind": "chain", "args": w})
            whole = f"{c['seconds']:8.2f} s {c['peak_mb']:7.0f} MB"
            diff = f"{max(abs(c['won'] - z['won']), abs(c['won'] - f['won'])):.1e}"
            states = f"{c['states']}"
        else:
            big = child({"kind": "count-capped", "args": w, "cap": 3e8})
            states = f"{'' if big['exact'] else '>'}{big['states']:.3g}"
            whole = f"needs {'>' if not big['exact'] else ''}{big['states'] * CHAIN_BYTES_PER_STATE / 1e9:.0f} GB"
            diff = f"{abs(z['won'] - f['won']):.1e} (zone vs forward)"
        print(f"  {str(w):24} {states:>14} {whole:>22} {z['seconds']:8.2f} s {z['peak_mb']:5.0f} MB"
              f" {f['seconds']:8.2f} s {f['peak_mb']:5.0f} MB"
              f"  {z['ordinary']:>10} {z['zone']:>10}  {diff}")
        target = ZONE_TARGETS.get(tuple(w))
        if target:
            met = f["seconds"] <= target[0] and f["peak_mb"] <= target[1]
            print(f"    target {target[0]:g} s and {target[1]} MB (forward pass, "
                  f"{1e9 * f['seconds'] / f['work']:.1f} ns a visit): {'met' if met else 'MISSED'}")
            ok &= met
    return ok


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="skip the rendition's two-million-state solve (about a minute)")
    ap.add_argument("--full", action="store_true",
                    help="the zone ladder up to (0.1, 1000, 1000, 1000) (a minute or more)")
    args = ap.parse_args(argv)
    ok = True
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    ok &= zone_ladder(LADDER + (FULL if args.full else []))

    print(f"live plan chain, base unit {LIVE[0]}, balance {LIVE[1]}, goal {LIVE[2]}, "
          f"max loss {LIVE[3]}:")
    core = child({"kind": "live-core", "args": LIVE})
    print(f"  C++ core   {core['seconds']:8.2f} s  {core['peak_mb']:7.0f} MB peak  "
          f"{core['states']} states  P(Won) {core['won']:.15f}")
    ok &= core["peak_mb"] <= 1024
    if not args.quick:
        ref = child({"kind": "live-rendition", "args": LIVE})
        ratio = ref["seconds"] / core["seconds"]
        print(f"  rendition  {ref['seconds']:8.2f} s  {ref['peak_mb']:7.0f} MB peak  "
              f"{ref['states']} states  P(Won) {ref['won']:.15f}")
        print(f"  speed-up {ratio:.1f}x (needs 8x); memory {core['peak_mb']:.0f} MB "
              f"(needs at most 1024)")
        ok &= ratio >= 8 and abs(ref["won"] - core["won"]) < 1e-12

    count = child({"kind": "count", "args": LIVE})
    print(f"  its state count alone: {count['seconds']:.2f} s, {count['states']} states "
          f"(equal to the chain's: {count['states'] == core['states']})")
    ok &= count["states"] == core["states"]

    goals, losses = list(range(20, 201, 20)), list(range(50, 501, 50))
    print("the goal x max-loss map, base unit 1, balance 1000, goals 20..200, max losses 50..500:")
    m = child({"kind": "map", "goals": goals, "losses": losses})
    print(f"  one pass per max loss  {m['map_seconds']:6.2f} s (needs under 10)")
    print(f"  {m['cells']} chains one by one {m['alone_seconds']:6.2f} s  "
          f"({m['alone_seconds'] / m['map_seconds']:.0f}x); largest difference "
          f"{m['largest_difference']:.1e}; the map's peak {m['map_peak_mb']:.0f} MB")
    ok &= m["map_seconds"] < 10 and m["largest_difference"] <= 1e-12

    print("estimators' model chain (best of 20 calls):")
    for w in WORKLOADS:
        r = child({"kind": "estimator", "args": w, "repeat": 20})
        print(f"  {str(w):22} C++ {1e3 * r['seconds']:7.3f} ms  rendition "
              f"{1e3 * r['rendition_seconds']:8.3f} ms  ({r['rendition_seconds'] / r['seconds']:.0f}x)"
              f"  P(yes) {r['won']:.6f}")
        ok &= r["seconds"] < 0.010 and abs(r["won"] - r["rendition_won"]) < 1e-13

    print("back-test of the live plan (1, 100, 50, 50):")
    cores = os.cpu_count() or 1
    for threads, sessions in ((1, 200000), (cores, 200000 * cores)):
        r = child({"kind": "backtest", "args": (1, 100, 50, 50), "threads": threads,
                   "sessions": sessions})
        per_core = r["spins"] / r["seconds"] / threads
        print(f"  {threads:2d} thread(s): {r['spins']} spins in {r['seconds']:.2f} s, "
              f"{per_core / 1e6:.1f} M spins/s per core (needs 30), {r['peak_mb']:.0f} MB peak")
        if threads == 1:
            ok &= per_core >= 30e6
    print("all targets met" if ok else "SOME TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
