"""What a player asks of a setting, answered from the exact odds: what a
session that does not reach the goal costs, how long it takes at a table,
which base unit gives the best chance, the chance at the host's own pick, how
N sessions in a row add up, and how far a batch of played sessions lies from
the exact chance.

Plain computation over `corvane_odds.api`: no page, no printing. Chances are
fractions from 0 to 1, amounts are in the table's money (floats, or ints where
they are whole), as the rest of the API gives them.
"""
import concurrent.futures
import math
from time import monotonic as _now

import numpy as np

from . import api, stats, sweeps
from .settings import Setting, SettingError, cents, cores

# The pace of a live single-zero table with a dealer: about one spin a
# minute. A round is a betting window of 15 to 20 s, the spin and the ball's
# run of about 25 s, then the result shown and the layout cleared, so a live
# table deals 50 to 60 rounds an hour; the plug-in itself adds nothing to it
# (it polls the host without a pause of its own and bets within the window).
# The workbench's simulated table is quicker on purpose (a 10 s window and a
# 5 s spin), as it is a table to test on.
SECONDS_PER_SPIN = 60.0

# best_unit solves this many units at a time at most (the core gives up the
# interpreter while it solves).
BEST_UNIT_THREADS = 4
# best_unit compares at most this many units (multiples of the smallest chip
# up to the goal: a goal of 1000 on a chip of 0.1, the largest of a player's
# usual settings, has 10000); a table whose smallest chip is smaller still
# beside the goal is refused with a message that says so. The units are solved
# from the largest down within the time given, so past it the answer says how
# many were solved.
MAX_CANDIDATES = 10000

# best_unit builds a unit's whole chain while it holds at most this many
# states (a few milliseconds; a unit that is not a multiple of a coarse grid
# can have a tiny chain and a zone solve over every row of a fine one), and
# answers a larger one by the forward pass (milliseconds where the whole
# chain takes seconds).
SMALL_CHAIN = 20_000
# sessions_ahead: at most this many sessions in a row, one session's results
# on at most this many cent steps, and at most this many multiply-adds for the
# whole convolution (a few seconds on one core).
MAX_SESSIONS_AHEAD = 1000
MAX_SUPPORT = 1_000_000
MAX_WORK = 2e10
# What the convolution leaves out of each tail at each step: far below the
# rounding of any figure shown, and counted in `rest`.
TAIL_CUT = 1e-17
# numpy's convolution adds up each entry with the BLAS's dot product, which
# OpenBLAS spreads over every core past 10000 terms: a synchronisation per
# entry, which on a busy machine took minutes for what takes a second on one
# core. The shorter side is convolved in blocks of this many terms instead.
DOT_BLOCK = 8192


def _amount(c):
    """Whole cents as the table's money: an int when it is a whole amount."""
    return c // 100 if c % 100 == 0 else c / 100


# --- what a session costs, and how long it takes ---------------------------------

def _final_distribution(plan):
    """(final balances, their chances, exact?, share left out) of a PlanOdds."""
    if plan.methods.get("final_balance") == "exact":
        return (np.asarray(plan.final_balance, dtype=float),
                np.asarray(plan.final_prob, dtype=float), True, float(plan.final_rest or 0.0))
    bt = plan.backtest
    if bt is None:
        raise ValueError("this plan's odds hold no distribution of final balances "
                         "(a map cell): solve the setting with plan_odds")
    values, counts = bt.histograms["final_balance"]
    return (np.asarray(values, dtype=float),
            np.asarray(counts, dtype=float) / bt.sessions, False, 0.0)


def loss_figures(plan):
    """What a session that does not reach the goal costs: the mean of
    (initial balance - final balance) over the sessions that end below the
    goal (Table Limit, Tied and Lost), and the largest such loss.

    `plan`: a PlanOdds of `api.plan_odds`. `mean_loss` and `worst_loss` are
    None when every session wins. `exact` is False when the plan's
    distributions come from a back-test (the figures are then the
    back-test's). `rest`: the share of sessions the exact distribution leaves
    out (`plan.final_rest`: 0.0 for the forward pass over the highs), which
    the mean does not count.
    """
    s = plan.setting
    finals, probs, exact, rest = _final_distribution(plan)
    # The plug-in's own stop test: a session is won once its balance is at
    # least the initial balance plus the goal (rounded to cents).
    below = finals < s.balance + round(s.goal, 2)
    mass = float(probs[below].sum())
    if mass <= 0.0:
        return {"mean_loss": None, "worst_loss": None, "exact": exact, "rest": rest}
    losses = s.balance - finals[below]
    mean = float((probs[below] * losses).sum() / mass)
    worst = float(losses[probs[below] > 0].max())
    return {"mean_loss": mean, "worst_loss": worst, "exact": exact, "rest": rest}


def session_minutes(spins, seconds_per_spin=SECONDS_PER_SPIN):
    """A session of `spins` results in minutes at `seconds_per_spin` a spin."""
    if isinstance(spins, bool) or not isinstance(spins, (int, float, np.integer, np.floating)) \
            or not math.isfinite(spins) or spins < 0:
        raise ValueError(f"spins must be a number of spins, not {spins!r}")
    if not seconds_per_spin > 0 or not math.isfinite(seconds_per_spin):
        raise ValueError(f"seconds per spin must be a positive number, not {seconds_per_spin!r}")
    return float(spins) * float(seconds_per_spin) / 60.0


# --- the best base unit --------------------------------------------------------

def candidate_units(setting):
    """The base units best_unit compares: every unit the session can play up to
    the goal, i.e. the multiples of the smallest chip (the plug-in plays a unit
    on that chip's grid, snapping any other down to it) from the smallest chip
    to the goal, smallest first. A goal below the smallest chip leaves the
    smallest chip alone. More than MAX_CANDIDATES units is refused."""
    step = cents(setting.chips[0])
    top = cents(round(setting.goal, 2))
    count = max(1, top // step)
    if count > MAX_CANDIDATES:
        raise SettingError(
            f"the chips allow {count} base units up to the goal (every multiple of "
            f"{setting.chips[0]}), more than the {MAX_CANDIDATES} the best unit is chosen "
            f"from: choose a larger smallest chip or a smaller goal")
    return [_amount(k * step) for k in range(1, count + 1)]


def _decided_by_first_bet(plan):
    """The first bet decides the session: it can win, and from every state the
    chain holds after a bet (a balance or a high other than the initial
    balance: a bet always moves the balance) the session is already won or
    already lost."""
    if not plan.won > 0:
        return False
    a = plan.state_arrays
    start = plan.setting.balance
    after = (np.asarray(a["balance"]) != start) | (np.asarray(a["high"]) != start)
    won = np.asarray(a["won"])[after]
    return bool(np.all((won <= 1e-12) | (won >= 1 - 1e-12)))


def best_unit(setting, *, max_seconds=None, progress=None, threads=None):
    """The base unit with the best exact chance of reaching the goal among
    `candidate_units(setting)`, ties to the smaller unit.

    Returns {"unit", "won", "candidates": [(unit, won), ...], "one_bet", "exact"}:
    `won` the best unit's chance; `candidates` every unit with its exact
    chance, None for a unit not solved (over the zone solve's budget, or no
    time left); `one_bet`: at the best unit the first bet decides the session
    (a unit as large as the goal: one two-dozen bet, won 24 times in 37);
    `exact`: every candidate was solved exactly, so the best is the best of
    them all. A unit is answered by its whole chain while that is small
    (SMALL_CHAIN states), else by the forward pass over the session highs
    (`api.zone_plan`: every figure exact, tens to hundreds of times quicker
    than the whole chain on most units) while that costs less than the whole
    chain, else by the whole chain; from the largest unit (the smallest
    solve) down, within `max_seconds` in all (None: the API's default
    budget, 60 s): a unit is started only while the time left holds its
    solve, so the solves started last may end a little past it. On
    `threads` threads (None: up to BEST_UNIT_THREADS, one per core), the
    solves at once holding no more bytes together than one solve's budget,
    the smallest unit (the longest solve) started first beside the others;
    `progress(share)` after each unit, from the calling thread.
    """
    units = candidate_units(setting)
    budget = api.DEFAULT_MAX_SECONDS if max_seconds is None else max_seconds
    if not budget > 0:
        raise SettingError(f"max seconds must be a positive number, not {max_seconds!r}")
    deadline = _now() + budget
    threads = max(1, min(BEST_UNIT_THREADS, cores()) if threads is None else threads)
    max_bytes = api.DEFAULT_MAX_BYTES / threads
    won, one_bet = {}, {}
    finished = [0]

    def solve(u, s, left):
        # The chain's states counted first (a small share of its solve): a
        # small chain is built whole; a larger one goes to the forward pass
        # while that costs less than the whole chain would (a unit off the
        # balance's coarse grid can have a modest chain and a zone solve over
        # every row of a fine one), then to the whole chain if it fits.
        cap = int(min(api.DEFAULT_MAX_STATES, left / api.SECONDS_PER_STATE))
        states = s.estimate_states(max(cap, SMALL_CHAIN))
        if states <= SMALL_CHAIN:
            return chain(u, s, SMALL_CHAIN)
        within = states <= cap
        try:
            seconds = min(left, states * api.SECONDS_PER_STATE) if within else left
            # No state arrays past a small chain, and no session its first bet
            # decides (after that bet such a session has won, or plays on with
            # no chance of winning, which leaves a handful of states).
            return u, api.zone_plan(setting=s, max_bytes=max_bytes, max_seconds=seconds).won, False
        except api.BudgetError:
            pass
        if not within:                   # over both budgets: not solved
            return u, None, None
        return chain(u, s, cap)

    def chain(u, s, cap):
        try:
            r = api.exact_plan(setting=s, max_states=cap, max_bytes=max_bytes, zone=False)
        except api.BudgetError:          # over the bytes budget after all
            return u, None, None
        return u, r.won, _decided_by_first_bet(r)

    def collect(futures):
        for f in futures:
            u, w, one = f.result()
            if w is not None:
                won[u], one_bet[u] = w, one
            finished[0] += 1
            if progress is not None:
                progress(finished[0] / len(units))

    # Largest unit first; beside other threads the smallest unit, by far the
    # longest solve, starts first, so that it runs while the others are done.
    order = units[::-1]
    if threads > 1 and len(units) > 2:
        order = [units[0]] + order[:-1]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        running = set()
        for u in order:
            # Two units queued per thread at most, so that a unit starts soon
            # after the time left was judged for it (a long queue of small
            # solves kept the workers waiting for the interpreter and outlived
            # the budget many times over).
            while len(running) >= 2 * threads:
                done, running = concurrent.futures.wait(
                    running, return_when=concurrent.futures.FIRST_COMPLETED)
                collect(done)
            left = deadline - _now()
            if left <= 0:
                break
            s = Setting(u, setting.balance, setting.goal, setting.max_loss, setting.chips,
                        setting.dozen_max)
            running.add(pool.submit(solve, u, s, left))
        collect(concurrent.futures.as_completed(running))
    candidates = [(u, won.get(u)) for u in units]
    solved = [(u, w) for u, w in candidates if w is not None]
    if not solved:
        raise api.BudgetError("no base unit could be solved exactly within the budget: raise "
                              "the smallest chip or lower the goal")
    best = min(sweeps.best_units([u for u, _ in solved], [w for _, w in solved]))
    return {"unit": best, "won": won[best], "candidates": candidates,
            "one_bet": one_bet[best], "exact": len(solved) == len(units)}


# --- what the host's own search picks --------------------------------------------

def host_pick(setting, pick, *, threads=None, max_seconds=None):
    """The plan's exact chance at the unit `Corvane_Optimal_Base_Unit` picks for
    the setting's table.

    `pick`: the host's answer, (unit, percentage), found by the caller: the
    host's search runs the plug-in, which prints and draws from the
    interpreter's generator, so it belongs to whoever runs the host's modules
    (the page runs it in a worker process of its own). `threads`,
    `max_seconds`: the plan's solve, as `api.plan_odds` takes them (None: its
    defaults). Returns {"unit", "won", "exact", "host_percentage"}: `won` the
    plan's chance at the unit played for it, `exact` whether that chance is
    exact (else a back-test's)."""
    try:
        unit, percentage = pick
    except (TypeError, ValueError):
        raise ValueError(f"the host's pick must be (unit, percentage), not {pick!r}") from None
    s = Setting(unit, setting.balance, setting.goal, setting.max_loss, setting.chips,
                setting.dozen_max)
    options = {} if max_seconds is None else {"max_seconds": max_seconds}
    r = api.plan_odds(setting=s, threads=threads, **options)
    return {"unit": unit, "won": r.won, "exact": r.method == "exact",
            "host_percentage": percentage}


# --- many sessions in a row ----------------------------------------------------

def _convolve(a, b):
    """The full convolution of a and b, each entry a sum of products."""
    if len(a) < len(b):
        a, b = b, a
    if len(b) <= DOT_BLOCK:
        return np.convolve(a, b)
    out = np.zeros(len(a) + len(b) - 1)
    for i in range(0, len(b), DOT_BLOCK):
        part = b[i:i + DOT_BLOCK]
        out[i:i + len(a) + len(part) - 1] += np.convolve(a, part)
    return out


def _trim(p, low):
    """(p without the ends whose chances add up to at most TAIL_CUT on each
    side, the index of its first entry)."""
    c = np.cumsum(p)
    total = c[-1] if len(c) else 0.0
    lo = int(np.searchsorted(c, TAIL_CUT, side="right"))
    hi = int(np.searchsorted(c, total - TAIL_CUT, side="left")) + 1
    lo, hi = min(lo, len(p) - 1), max(hi, 1)
    if lo >= hi:
        lo, hi = 0, len(p)
    return p[lo:hi], low + lo


def sessions_ahead(final_balance, final_prob, initial_balance, n):
    """N independent sessions in a row: the chance that their total net (the
    sum of final balance - initial balance) is above 0, and the totals at 5,
    50 and 95 %.

    `final_balance`, `final_prob`: one session's final balances and their
    chances (a PlanOdds' `final_balance` and `final_prob`); `initial_balance`:
    the session's balance, rounded to cents as the table keeps it. Every
    final balance must be a whole number of cents: the totals are added up
    exactly on the grid of cents the nets lie on (their common divisor), by
    repeated squaring with direct convolutions (sums of products, no FFT).
    A q-quantile is the least total whose chance of not being passed is at
    least q (as `stats.quantile`). `rest`: the chance the result does not
    hold, from the distribution given (an exact plan's lacks nothing but
    rounding) and the tails cut at each step (below 1e-17): the chance of
    being ahead lies from `ahead` to `ahead + rest`.

    At most MAX_SESSIONS_AHEAD sessions; a convolution that would pass
    MAX_WORK multiply-adds is refused with a SettingError that says so.
    """
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or not 1 <= n <= MAX_SESSIONS_AHEAD:
        raise SettingError(f"sessions in a row must be a whole number from 1 to "
                           f"{MAX_SESSIONS_AHEAD}, not {n!r}")
    n = int(n)
    finals = np.asarray(final_balance, dtype=float)
    probs = np.asarray(final_prob, dtype=float)
    if finals.shape != probs.shape or finals.ndim != 1 or len(finals) == 0:
        raise ValueError("final_balance and final_prob must be two lists of the same length")
    if np.any(probs < 0) or not np.all(np.isfinite(probs)) or probs.sum() > 1 + 1e-9:
        raise ValueError("final_prob must hold chances adding up to at most 1")
    start = cents(round(float(initial_balance), 2))
    nets = []
    for f in finals.tolist():
        c = cents(f)
        if c is None:
            raise ValueError(f"final balance {f!r} is not a whole number of cents")
        nets.append(c - start)
    lowest = min(nets)
    step = 0
    for c in nets:
        step = math.gcd(step, c - lowest)
    step = step or 1
    width = (max(nets) - lowest) // step + 1
    if width > MAX_SUPPORT:
        raise SettingError(f"one session's results span {width} steps of "
                           f"{step} cents, more than the {MAX_SUPPORT} summed exactly")
    one = np.zeros(width)
    np.add.at(one, [(c - lowest) // step for c in nets], probs)
    work = 0.0

    def conv(a, b):
        nonlocal work
        (pa, la), (pb, lb) = a, b
        work += float(len(pa)) * float(len(pb))
        if work > MAX_WORK:
            raise SettingError(
                f"{n} sessions in a row of this setting need more than {MAX_WORK:.0e} "
                f"multiply-adds to add up exactly: choose fewer sessions")
        return _trim(_convolve(pa, pb), la + lb)

    # Indices count steps from n * lowest; the base's offset is 0.
    total, base, k = None, (one, 0), n
    while True:
        if k & 1:
            total = base if total is None else conv(total, base)
        k >>= 1
        if not k:
            break
        base = conv(base, base)
    p, low = total
    values = n * lowest + step * (low + np.arange(len(p)))
    mass = float(p.sum())
    ahead = float(p[values > 0].sum())
    cdf = np.cumsum(p)

    def q(share):
        i = int(np.searchsorted(cdf, share - 1e-12, side="left"))
        return _amount(int(values[min(i, len(values) - 1)]))

    return {"ahead": ahead, "q05": q(0.05), "q50": q(0.50), "q95": q(0.95),
            "rest": max(0.0, 1.0 - mass)}


# --- a batch beside the exact chance ---------------------------------------------

def batch_check(won, sessions, exact_won):
    """A batch of `sessions` sessions with `won` of them won, beside the exact
    chance `exact_won` (a fraction): its distance from the exact chance in
    standard errors of a batch that size (`z`), the 95 % interval the batch
    shows (the tools' Wilson interval, `low`, `high`), whether the exact chance
    is inside it, and `miss_rate`: how often a batch's 95 % interval misses the
    exact chance by chance alone, about 1 batch in 20."""
    for name, count in (("won", won), ("sessions", sessions)):
        if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
            raise ValueError(f"{name} must be a number of sessions (a whole number), "
                             f"not {count!r}")
    if not 0 <= won <= sessions or sessions < 1:
        raise ValueError(f"{won} sessions won of {sessions}: not a batch")
    if not 0 <= exact_won <= 1:
        raise ValueError(f"the exact chance must be a fraction from 0 to 1, not {exact_won!r}")
    low, high = stats.wilson(won, sessions)
    return {"z": stats.z_score(won, sessions, exact_won), "miss_rate": stats.MISS_RATE,
            "inside": low <= exact_won <= high, "low": low, "high": high}
