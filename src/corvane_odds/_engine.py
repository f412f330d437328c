"""The one place that talks to the compiled core: its results as plain dicts and arrays."""
from fractions import Fraction

import numpy as np

from . import _core, outcomes, stats

QUANTILES = (50, 90, 99)


class OverBudget(RuntimeError):
    """The work would exceed its budget (the core's message, one line);
    `states`: the states the core counted (a lower bound once past the budget)."""

    def __init__(self, message, states=None):
        super().__init__(message)
        self.states = states


def _fraction_callback(progress, total):
    """The core reports the share done (0 to 1); callers count in their own units."""
    if progress is None:
        return None
    return lambda share: progress(share * total)


def decode_codes(code):
    """The core's packed plan state per state, as one array per field."""
    code = np.asarray(code, dtype=np.int64)
    return {"open": (code & 1).astype(bool), "streak": (code >> 1) & 3,
            "wait_zero": (code & 8).astype(bool), "wait_triple": (code & 16).astype(bool),
            "pending": (code & 32).astype(bool), "forced": (code & 64).astype(bool),
            "level": code >> 7}


def plan(s, max_states, max_bytes, progress=None):
    try:
        raw = dict(_core.plan_chain(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                                    s.dozen_max, max_states=max_states, max_bytes=max_bytes,
                                    progress=progress))
    except _core.BudgetExceeded as e:
        raise OverBudget(str(e), e.states) from None
    q = raw.pop("length_quantiles")
    raw["length_quantiles"] = dict(zip(QUANTILES, (int(v) for v in q)))
    arrays = {"balance": np.frombuffer(raw.pop("balance"), dtype=np.float64),
              "high": np.frombuffer(raw.pop("high"), dtype=np.float64),
              "won": np.frombuffer(raw.pop("win"), dtype=np.float64)}
    arrays.update(decode_codes(np.frombuffer(raw.pop("code"), dtype=np.int32)))
    raw["state_arrays"] = arrays
    raw["length_pmf"] = np.frombuffer(raw.pop("length_pmf"), dtype=np.float64)
    raw["final_balance"] = np.frombuffer(raw.pop("final_balance"), dtype=np.float64)
    raw["final_prob"] = np.frombuffer(raw.pop("final_prob"), dtype=np.float64)
    return raw


ZONE_FIGURES = outcomes.KEYS + ("expected_spins", "expected_staked", "expected_net")


def plan_zone(s, max_bytes, max_work=None, progress=None, keep=False, ordinary_levels=0):
    """The plan's figures by the zone solve (no chain held): the seven figures,
    `unit`, what the solve held (`ordinary_states`, `zone_entries`, `highs`,
    `work`, `bytes`) and with `keep` a `solve` handle for `zone_state`."""
    try:
        return dict(_core.plan_zone(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                                    s.dozen_max, max_bytes=max_bytes, max_work=max_work,
                                    keep=keep, ordinary_levels=ordinary_levels,
                                    progress=progress))
    except _core.BudgetExceeded as e:
        raise OverBudget(str(e), e.states) from None


def zone_state(solve, balance_cents, high_cents, code):
    """The figures from one state of a kept zone solve, or None when it holds none."""
    return _core.zone_state(solve, balance_cents, high_cents, code)


def forward(s, max_bytes, max_work=None, progress=None, max_states=None, keep=False):
    """The forward pass over the highs: every figure and the final-balance
    distribution, exactly and without a cut tail; `keep` also runs the zone
    solve's backward blocks on the same set-up and adds its handle (`solve`)
    for the live chance."""
    budget = {"max_bytes": max_bytes, "keep": keep}
    if max_work is not None:
        budget["max_work"] = max_work
    if max_states is not None:
        budget["max_states"] = max_states
    try:
        raw = dict(_core.plan_forward(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                                      s.dozen_max, progress=progress, **budget))
    except _core.BudgetExceeded as e:
        raise OverBudget(str(e), e.states) from None
    raw["final_balance"] = np.frombuffer(raw.pop("final_balance"), dtype=np.float64)
    raw["final_prob"] = np.frombuffer(raw.pop("final_prob"), dtype=np.float64)
    return raw


MAP_OUTCOMES = outcomes.KEYS


def plan_goals(base_unit, balance, goals, max_losses, chips, dozen_max, max_states, max_bytes,
               threads=0, progress=None):
    """The live plan's outcomes for every (max loss, goal) at one base unit, exactly.

    Arrays of shape (len(max_losses), len(goals)) per outcome, NaN where the
    cell's chain is over the budget; `states` holds each cell's chain size
    (-1 over the budget); `unit` the stake per dozen played.
    """
    raw = _core.plan_chain_goals(base_unit, balance, list(goals), list(max_losses), list(chips),
                                 dozen_max, max_states=max_states, max_bytes=max_bytes,
                                 threads=threads, progress=progress)
    shape = (len(max_losses), len(goals))
    out = {k: np.frombuffer(raw[k], dtype=np.float64).reshape(shape) for k in MAP_OUTCOMES}
    out["states"] = np.frombuffer(raw["states"], dtype=np.int64).reshape(shape)
    out["unit"] = raw["unit"]
    return out


def estimator(s, max_states, max_bytes):
    try:
        raw = _core.estimator_chain(s.base_unit, s.balance, s.goal, s.max_loss,
                                    max_states=max_states, max_bytes=max_bytes)
    except _core.BudgetExceeded as e:
        raise OverBudget(str(e)) from None
    return float(raw["won"])


def histogram(pair):
    """The core's (values, counts) bytes as two int64 arrays, values ascending."""
    return (np.frombuffer(pair[0], dtype=np.int64), np.frombuffer(pair[1], dtype=np.int64))


def summary(values, counts, scale=1, offset=0, whole=False):
    """Mean and the 50/90/99 % quantiles (stats.quantile's definition: the
    least value that share of sessions reaches) of value / scale - offset,
    from a histogram of whole numbers; `whole`: the values count spins and
    their quantiles stay ints.

    The mean is the exact rational mean, rounded once; the sums are whole
    numbers, so it does not depend on the order the sessions were played in."""
    n = int(counts.sum())
    if n == 0:
        return {"mean": 0.0, **{f"q{q}": 0 if whole else 0.0 for q in QUANTILES}}
    table = dict(zip(values.tolist(), counts.tolist()))
    total = sum(int(v) * int(c) for v, c in table.items())
    out = {"mean": float(Fraction(total, n * scale) - Fraction(offset))}
    for q in QUANTILES:
        v = int(stats.quantile_of_counts(table, q / 100))
        out[f"q{q}"] = v if whole else v / scale - offset
    return out


def backtest(s, sessions, seed, threads, progress=None, max_seconds=None,
             max_bytes=1_000_000_000):
    try:
        raw = dict(_core.backtest(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                                  s.dozen_max, sessions=sessions, seed=seed, threads=threads,
                                  progress=_fraction_callback(progress, sessions),
                                  max_seconds=max_seconds, max_bytes=max_bytes))
    except _core.BudgetExceeded as e:
        raise OverBudget(str(e)) from None
    final = histogram(raw.pop("final_cents"))
    drawdown = histogram(raw.pop("drawdown_cents"))
    staked = histogram(raw.pop("staked_cents"))
    length = histogram(raw.pop("length_hist"))
    balance = float(s.balance)
    raw["stats"] = {"net": summary(*final, scale=100, offset=balance),
                    "drawdown": summary(*drawdown, scale=100),
                    "length": summary(*length, whole=True), "staked": summary(*staked, scale=100)}
    # Each distinct value with the number of sessions that ended there.
    raw["histograms"] = {"final_balance": (final[0] / 100, final[1]),
                         "drawdown": (drawdown[0] / 100, drawdown[1]),
                         "length": length, "staked": (staked[0] / 100, staked[1])}
    return raw
