"""Random host scripts for comparing the extension's session with the reference one.

A scenario is built from a seed alone, so a failing seed can be replayed.
The scripts mix sound and unsound host behaviour: zeros, floats, strings,
None and unreadable results, odd chip lists and limits, decompositions with
zero counts or of the wrong kind, betting windows with and without results.
"""

import random

from tests.support.fakehost import Call, FakeHost, Raise, session_args
from tests.support.hosts import HostError, Items


CHIP_LISTS = [
    [0.1, 0.5, 1, 5], [0.1, 0.5, 1, 5], [1, 5, 25], [0.2, 1], [0.01, 0.1, 1], [5, 25],
    [0.5, 2.5], [2.5], [1], [0.25, 1.0], [0], [-1], [True], [None], None, [], "1",
    Raise(HostError("no chips")), [0.1, 0.5, 1, 5],
]
BASE_UNITS = [1.0, 1, 0.5, 0.25, 0.05, 2, 2.675, 0.3, 7, 10.004, 0.1, 0.6, 3, 0]
INITIAL_BALANCES = [100, 100.0, 53.0, 250.5, 99.995, 1000, 80, 100.125]
GOALS = [0, 10, 10.004, 30, 5.5, 50, 3, 1, 200]
MAX_LOSSES = [5.006, 20, 50, 3, 0, 10, 100.0, 1, 40, 60.5, 80, 30]
LIMITS = [
    [100, 100, 100, 100, 100, 1000, 1000],
    [100, 100, 100, 100, 100, 1000, 1000],
    [100, 100, 100, 100, 100, 1000.0, 1000],
    [100, 100, 100, 100, 100, 500, 1000],
    [100, 100, 100, 100, 100, 5, 100],
    [100, 100, 100, 100, 100, 11.0, 100],
    [100, 100, 100, 100, 100, 2, 100],
    [100, 100, 100, 100, 100, 0, 100],
    [1, 2], None, ["a"] * 7, Raise(HostError("limits unavailable")),
    [100, 100, 100, 100, 100, 3.004, 100],
]
RESULTS = (
    list(range(37)) * 3 + [0] * 8
    + [17.9, 3.0, 36.6, "17", " 5", "17.0", "abc", None, -1, 37, 99, True, float("nan"),
       float("inf"), 10 ** 30, b"12"]
)
ANSWERS = ["17", "0", "5", "36", " 12 ", "25", "13", "24", "1"] * 4 + ["17.0", None, "x"]


def decomposition(chips, rng, style):
    """find_best_combination answers of one style: a greedy chip split or something odd."""
    usable = sorted((c for c in chips if isinstance(c, (int, float)) and c > 0), reverse=True)

    def greedy(amount):
        counts = {}
        rest = round(amount, 2)
        for c in usable:
            n = int((rest + 1e-9) // c)
            if n or style == "zeros":
                counts[c] = n
            rest = round(rest - n * c, 2)
        return counts

    if style in ("greedy", "zeros"):
        return Call(lambda casino, table, currency, amount, version: greedy(amount))
    if style == "empty":
        return Call(lambda *a: {})
    if style == "list":
        return Call(lambda *a: [(1, 1)])
    if style == "float_count":
        return Call(lambda *a: {1: 1.0})
    if style == "bad_item":
        return Call(lambda *a: Items([(1, 1, 1)]))
    if style == "raise":
        return Raise(HostError("chip decomposition failed"))
    raise AssertionError(style)


def build(seed):
    """(host factory, session arguments, test switch) for one seed."""
    rng = random.Random(seed)
    chips = rng.choice(CHIP_LISTS)
    limits = rng.choice(LIMITS)
    style = rng.choices(["greedy", "zeros", "empty", "list", "float_count", "bad_item", "raise"],
                        weights=[60, 10, 3, 2, 2, 2, 2])[0]
    passes = rng.randint(3, 400)
    p_bet = rng.choice([0.3, 0.6, 0.9, 1.0])
    p_closed = rng.choice([0.3, 0.6, 0.9, 1.0])
    light = [True] * rng.choice([0, 0, 1, 3]) + [False]
    if rng.random() < 0.03:
        light = [True, True]  # the light check itself runs out of script
    start = rng.choice(RESULTS + [Raise(HostError("no previous result"))] * 5)
    results = [start] + [rng.choice(RESULTS) for _ in range(passes)]
    if rng.random() < 0.05:
        results.insert(rng.randint(1, len(results)), Raise(HostError("result unreadable")))
    test = rng.random() < 0.1
    answers = [rng.choice(ANSWERS) for _ in range(passes)]
    script = {
        "is_light": light,
        "result_check": results,
        "can_I_bet": [rng.random() < p_bet for _ in range(passes)],
        "bet_time_closed": [rng.random() < p_closed for _ in range(passes)],
        "askstring": answers,
    }
    answers_fixed = {
        "get_base_units": chips,
        "max_bets": limits,
        "find_best_combination": decomposition(chips if isinstance(chips, list) else [], rng,
                                               style),
    }
    args = session_args(
        casino=rng.choice(["casino-1", 7]),
        currency=rng.choice(["EUR", None]),
        base_unit=rng.choice(BASE_UNITS),
        initial_balance=rng.choice(INITIAL_BALANCES),
        goal=rng.choice(GOALS),
        max_loss=rng.choice(MAX_LOSSES),
        liveStats=rng.choice([True, False, 0, 1]),
        version=rng.choice(["v2", 3]),
    )
    step = rng.choice([0.0, 0.37, 1.5])

    def make_host():
        return FakeHost(script, answers_fixed, clock_step=step)

    return make_host, args, (1 if test else 0)
