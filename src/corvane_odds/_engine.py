"""The one place that talks to the compiled core: its results as plain dicts and arrays."""
import numpy as np

from . import _core, stats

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


def estimator(s):
    return float(_core.estimator_chain(s.base_unit, s.balance, s.goal, s.max_loss)["won"])


def summary(values, whole=False):
    """Mean and the 50/90/99 % quantiles (stats.quantile's: the least value that
    share of sessions reaches, so always one of the values); `whole`: the
    values count spins and their quantiles are ints."""
    a = np.asarray(values)
    out = {"mean": float(a.mean()) if len(a) else 0.0}
    # The quantiles over the distinct values and their counts: the shared
    # definition, at the cost of the (few thousand) distinct values only.
    distinct, counts = np.unique(a, return_counts=True)
    table = dict(zip(distinct.tolist(), counts.tolist()))
    for q in QUANTILES:
        v = stats.quantile_of_counts(table, q / 100) if len(a) else 0
        out[f"q{q}"] = int(v) if whole else float(v)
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
                    "length": summary(length, whole=True), "staked": summary(staked)}
    raw["length_hist"] = np.bincount(length) if len(length) else np.zeros(0)
    raw["arrays"] = {"net": net, "drawdown": drawdown, "length": length, "staked": staked}
    return raw
