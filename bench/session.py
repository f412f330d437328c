"""The live session's own cost per poll pass: Corvane_Strategy against the same
session in plain Python (tests/session_oracle.py), on a fast fake host.

The host answers from precomputed scripts and does nothing else: no clicks,
no sleeping, lines go into a list. A session's own cost is its time minus the
time of a replay of the very host calls it made (same functions, same
arguments, same order) without the plug-in. Before timing, one recorded run
of each checks that both made the same host calls with the same arguments
(type and repr) and printed the same lines.
"""
import collections
import datetime
import functools
import itertools
import operator
import os
import random
import statistics
import sys
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import corvane_workbench  # noqa: E402

corvane_workbench.use_simulated_host()

import Corvane  # noqa: E402
from tests.oracles import session as session_oracle  # noqa: E402

RUNS = 15
CHIPS = [0.1, 0.5, 1, 5]

# (label, settings (base_unit, initial_balance, goal, max_loss), idle polls between windows)
CASES = [
    ("no idle polls", (1.0, 1000, 200, 500), 0),
    ("2 idle polls per window", (1.0, 1000, 200, 500), 2),
    ("no idle polls, 0.1 unit", (0.1, 100, 20, 50), 0),
    ("20 idle polls per window", (1.0, 1000, 200, 500), 20),
]
SEEDS = tuple(range(1, 9))


def split(amount):
    """find_best_combination: the amount split greedily into chips."""
    counts = {}
    rest = round(amount, 2)
    for chip in sorted(CHIPS, reverse=True):
        n = int((rest + 1e-9) // chip)
        if n:
            counts[chip] = n
            rest = round(rest - n * chip, 2)
    return counts


@functools.lru_cache(maxsize=None)
def scripts(seed, idle, spins=20000):
    """Answers of the polling operations for `spins` spins."""
    rng = random.Random(seed)
    results = [rng.randint(0, 36) for _ in range(spins + 1)]
    can, closed = [], []
    for _ in range(spins):
        # a pass with the betting window open, `idle` passes with nothing
        # open, a pass in which betting closes and reopens with the result
        can += [True] + [False] * idle + [False, True]
        closed += [False] + [False] * idle + [True]
    return tuple(results), tuple(can), tuple(closed)


class Host:
    """Mardell, time and print as the module sees them. With `calls` a list,
    every call is noted there as (name, args, kwargs)."""

    def __init__(self, seed, idle, calls=None):
        results, can, closed = scripts(seed, idle)
        self.lines = []
        names = {}
        it_results, it_can, it_closed = iter(results), iter(can), iter(closed)
        limits = [100, 100, 100, 100, 100, 1000, 1000]
        names["get_base_units"] = lambda casino, table, currency: CHIPS
        names["max_bets"] = lambda casino, table: limits
        names["find_best_combination"] = lambda casino, table, currency, amount, version: split(amount)
        names["click_at_base_unit"] = lambda *args: None
        names["click_on_twelve"] = lambda casino, table, dozen: None
        names["is_light"] = lambda casino, table: False
        names["result_check"] = lambda casino, table, n: next(it_results)
        names["can_I_bet"] = lambda casino, table: next(it_can)
        names["bet_time_closed"] = lambda casino, table: next(it_closed)
        names["format_time"] = lambda seconds: f"{seconds}s"
        names["save_balance"] = lambda values: None
        names["save_data"] = lambda row: None
        names["send_email"] = lambda *args, **kwargs: None
        names["sleep"] = lambda seconds: None
        names["time"] = lambda: 1000.0
        names["print"] = self.lines.append
        if calls is not None:
            names = {name: self.recorder(name, fn, calls) for name, fn in names.items()}
        self.names = names
        self.mardell = types.SimpleNamespace(**{k: v for k, v in names.items()
                                                if k not in ("sleep", "time", "print")})
        self.time = types.SimpleNamespace(sleep=names["sleep"], time=names["time"])

    @staticmethod
    def recorder(name, fn, calls):
        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return fn(*args, **kwargs)
        return call

    def bind(self, module):
        module.Mardell = self.mardell
        module.time = self.time
        module.print = self.names["print"]
        module.datetime = datetime.datetime


def snap(value):
    if type(value) in (list, tuple):
        return (type(value).__name__, tuple(snap(v) for v in value))
    if type(value) is dict:
        return ("dict", tuple((snap(k), snap(v)) for k, v in value.items()))
    return (type(value).__name__, repr(value))


def snapped(calls):
    return [(name, snap(args), snap(kwargs)) for name, args, kwargs in calls]


def play(module, host, settings):
    host.bind(module)
    args = ("casino", "table", "EUR") + settings + (3, "user@example.org", "v2", False)
    try:
        start = time.perf_counter()
        module.Corvane_Strategy(*args)
        return time.perf_counter() - start
    finally:
        restore(module)


SAVED = {}


def remember(module):
    SAVED[module] = {name: module.__dict__.get(name) for name in ("Mardell", "time", "print",
                                                                    "datetime")}


def restore(module):
    for name, value in SAVED[module].items():
        if value is None:
            module.__dict__.pop(name, None)
        else:
            setattr(module, name, value)


def replay(calls, seed, idle):
    """The host calls of a session, made again on a fresh host without the
    plug-in, from a C-level loop, so that next to nothing but the calls
    themselves is timed."""
    host = Host(seed, idle)
    names = host.names
    todo = [(functools.partial(names[name], **kwargs) if kwargs else names[name],) + args
            for name, args, kwargs in calls]
    start = time.perf_counter()
    collections.deque(itertools.starmap(operator.call, todo), maxlen=0)
    return time.perf_counter() - start


def main():
    for module in (Corvane, session_oracle):
        remember(module)
    print(f"Live session's own cost per poll pass (session time minus a replay of its host "
          f"calls), median of {RUNS} runs, seeds 1-{len(SEEDS)}")
    print(f"{'host':<30}{'settings':<24}{'passes':>8}{'Corvane us':>12}{'Python us':>11}"
          f"{'ratio':>7}")
    for label, settings, idle in CASES:
        own = {Corvane: [], session_oracle: []}
        passes = 0
        for seed in SEEDS:
            recorded = {}
            for module in (Corvane, session_oracle):
                calls = []
                host = Host(seed, idle, calls)
                play(module, host, settings)
                recorded[module] = (calls, host.lines)
            c_calls, c_lines = recorded[Corvane]
            p_calls, p_lines = recorded[session_oracle]
            if snapped(c_calls) != snapped(p_calls) or c_lines != p_lines:
                print(f"MISMATCH on {label}, seed {seed}: the host saw different calls or lines")
                return 1
            passes += sum(1 for name, _, _ in c_calls if name == "bet_time_closed")
            # Interleaved, so that both see the same machine.
            times = {Corvane: [], session_oracle: []}
            for _ in range(RUNS):
                for module in (Corvane, session_oracle):
                    session = play(module, Host(seed, idle), settings)
                    times[module].append(session - replay(recorded[module][0], seed, idle))
            for module in (Corvane, session_oracle):
                own[module].append(statistics.median(times[module]))
        per_pass = {m: sum(t) * 1e6 / passes for m, t in own.items()}
        print(f"{label:<30}{str(settings):<24}{passes:>8}{per_pass[Corvane]:>12.2f}"
              f"{per_pass[session_oracle]:>11.2f}"
              f"{per_pass[Corvane] / per_pass[session_oracle]:>7.2f}")
    print("host calls, their arguments and the lines identical in every case")
    return 0


if __name__ == "__main__":
    sys.exit(main())
