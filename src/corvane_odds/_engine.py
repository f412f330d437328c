"""The one place that talks to the compiled core: its results as plain dicts."""
import numpy as np

_backend = None


class OverBudget(RuntimeError):
    """The exact solve would exceed its budget."""


def core():
    global _backend
    if _backend is None:
        from . import _core
        _backend = _core
    return _backend


def use(backend):
    """Swap the core (tests run the package on a reference); returns the previous one."""
    global _backend
    old, _backend = _backend, backend
    return old


def quantiles_from_pmf(pmf, qs=(50, 90, 99)):
    cdf = np.cumsum(np.asarray(pmf, dtype=float))
    out = {}
    for q in qs:
        k = int(np.searchsorted(cdf, q / 100.0 - 1e-12))
        out[q] = k if k < len(cdf) else None
    return out


def plan(s, max_states):
    try:
        raw = dict(core().plan_chain(s.base_unit, s.balance, s.goal, s.max_loss,
                                     list(s.chips), s.dozen_max, max_states=max_states))
    except MemoryError as e:
        raise OverBudget(str(e) or "out of memory") from None
    pmf = raw.get("length_pmf")
    if pmf is not None:
        raw["length_pmf"] = np.asarray(pmf, dtype=float)
        raw["length_quantiles"] = quantiles_from_pmf(raw["length_pmf"])
    for k in list(raw):
        if k.startswith("state_"):
            raw[k] = np.asarray(raw[k])
    return raw


def estimator(s):
    return float(core().estimator_chain(s.base_unit, s.balance, s.goal, s.max_loss)["won"])


def backtest(s, sessions, seed, threads, progress=None):
    raw = dict(core().backtest(s.base_unit, s.balance, s.goal, s.max_loss, list(s.chips),
                               s.dozen_max, sessions=sessions, seed=seed, threads=threads))
    if progress is not None:
        progress(sessions)
    return raw
