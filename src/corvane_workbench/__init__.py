"""The workbench: a simulated host for Corvane (a roulette table with its own
wheel, chips, bankroll and records, the host's `Mardell` and `Live_Graph`
stand-ins, many sessions, replay, export).

The stand-ins live in `hostmods/`, a plain folder rather than a package, and
reach `sys.path` only through `use_simulated_host()`, called by the
workbench's own processes: installed beside a real host they must never
shadow its modules.
"""
import os
import sys

HOST_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostmods")
SAMPLE_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "index.html")


def use_simulated_host():
    """Make `import Mardell` and `import Live_Graph` find the stand-ins, in this process only."""
    if HOST_MODULES not in sys.path:
        sys.path.insert(0, HOST_MODULES)
