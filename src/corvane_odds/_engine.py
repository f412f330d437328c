"""The one place that talks to the compiled core: its results as plain dicts and arrays."""
import numpy as np

from . import _core

QUANTILES = (50, 90, 99)


class OverBudget(RuntimeError):
    """The exact solve would exceed its budget."""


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
        raise OverBudget(str(e)) from None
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


MAP_OUTCOMES = ("won", "table_limit", "tied", "lost")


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


def estimator(s):
    return float(_core.estimator_chain(s.base_unit, s.balance, s.goal, s.max_loss)["won"])


def summary(values):
    """Mean and the 50/90/99 % quantiles (the least value that share of sessions reaches)."""
    a = np.asarray(values, dtype=np.float64)
    out = {"mean": float(a.mean()) if len(a) else 0.0}
    for q in QUANTILES:
        out[f"q{q}"] = float(np.quantile(a, q / 100, method="inverted_cdf")) if len(a) else 0.0
    return out


def backtest(s, sessions, seed, threads, progress=None):
    raw = dict(_core.backtest(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                              s.dozen_max, sessions=sessions, seed=seed, threads=threads,
                              progress=_fraction_callback(progress, sessions)))
    net = np.frombuffer(raw.pop("net"), dtype=np.float64)
    drawdown = np.frombuffer(raw.pop("drawdown"), dtype=np.float64)
    length = np.frombuffer(raw.pop("length"), dtype=np.int32)
    staked = np.frombuffer(raw.pop("staked"), dtype=np.float64)
    raw["stats"] = {"net": summary(net), "drawdown": summary(drawdown),
                    "length": summary(length), "staked": summary(staked)}
    raw["length_hist"] = np.bincount(length) if len(length) else np.zeros(0)
    raw["arrays"] = {"net": net, "drawdown": drawdown, "length": length, "staked": staked}
    return raw
