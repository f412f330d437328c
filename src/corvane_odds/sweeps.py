"""Sweeps over goals and loss limits, the best base unit, and what the noisy search picks."""
import math

import numpy as np

from .api import (DEFAULT_MAX_BYTES, DEFAULT_MAX_STATES, ESTIMATE_SESSIONS, BudgetError,
                  estimator_odds, plan_odds)
from .settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting

# Exact chances of different units count as tied when they agree this closely:
# units that snap to the same stake give the same chain and the same number.
TIE_TOLERANCE = 1e-12


def _binom_pmf(n, p):
    """The binomial distribution of n trials, as an array over 0..n."""
    k = np.arange(n + 1)
    if p <= 0.0:
        return (k == 0).astype(float)
    if p >= 1.0:
        return (k == n).astype(float)
    lg = np.array([math.lgamma(i + 1) for i in range(n + 1)])
    logpmf = lg[n] - lg - lg[::-1] + k * math.log(p) + (n - k) * math.log1p(-p)
    pmf = np.exp(logpmf)
    return pmf / pmf.sum()


def eligible(unit, balance, goal, max_loss):
    """The noisy search scores a candidate only when it fits all three settings."""
    return unit <= goal and unit <= balance and unit <= max_loss


def pick_shares(chances, eligibility, sessions=ESTIMATE_SESSIONS):
    """How often the noisy search picks each candidate.

    Each eligible candidate's score is its success count out of `sessions`
    (a binomial draw around its exact chance, independent per candidate); an
    ineligible one scores 0. The highest score wins and the earlier candidate
    wins ties, so candidate i is picked with count c when every earlier one
    scored below c and every later one at most c.
    """
    m = len(chances)
    pmfs, cdfs = [], []
    for p, ok in zip(chances, eligibility):
        pmf = _binom_pmf(sessions, p) if ok else _binom_pmf(sessions, 0.0)
        pmfs.append(pmf)
        cdfs.append(np.cumsum(pmf))
    shares = []
    for i in range(m):
        term = pmfs[i].copy()
        for j in range(m):
            if j < i:
                below = np.concatenate(([0.0], cdfs[j][:-1]))   # P(X_j < c)
                term *= below
            elif j > i:
                term *= np.minimum(cdfs[j], 1.0)                 # P(X_j <= c)
        shares.append(float(term.sum()))
    return shares


def best_units(units, chances):
    """The units with the highest chance (all of them when tied)."""
    top = max(chances)
    return [u for u, c in zip(units, chances) if top - c <= TIE_TOLERANCE]


def recommend(balance, goal, max_loss, chips=DEFAULT_CHIPS, dozen_max=DEFAULT_DOZEN_MAX,
              units=None, progress=None, **budget):
    """Both models for each candidate unit, the best unit of the live plan, the noisy picks.

    The table's chips are always among the candidates (the noisy search scores
    every chip); `units` adds others. `progress()` is called after each unit."""
    units = list(chips) + [u for u in (units or ()) if u not in chips]
    rows = []
    for u in units:
        plan = plan_odds(u, balance, goal, max_loss, chips, dozen_max, **budget)
        try:
            est = estimator_odds(u, balance, goal, max_loss,
                                 max_states=budget.get("max_states", DEFAULT_MAX_STATES),
                                 max_bytes=budget.get("max_bytes", DEFAULT_MAX_BYTES)).won
        except BudgetError:
            raise
        except ValueError:          # a unit the simulator stakes nothing with
            est = 0.0
        rows.append({"base_unit": u, "unit": plan.unit, "plan": plan, "estimator": est,
                     "eligible": eligible(u, balance, goal, max_loss)})
        if progress is not None:
            progress()
    live = [r["plan"].won for r in rows]
    best = best_units(units, live)
    chip_rows = rows[:len(chips)]
    shares = pick_shares([r["estimator"] for r in chip_rows], [r["eligible"] for r in chip_rows])
    for r, sh in zip(chip_rows, shares):
        r["pick_share"] = sh
    noisy_live = sum(sh * r["plan"].won for r, sh in zip(chip_rows, shares))
    return {"balance": balance, "goal": goal, "max_loss": max_loss, "rows": rows,
            "best_units": best, "best_won": max(live), "tied": len(best) > 1,
            "noisy_pick_won": noisy_live}


def sweep(balance, goals, max_losses, chips=DEFAULT_CHIPS, dozen_max=DEFAULT_DOZEN_MAX,
          units=None, progress=None, **budget):
    """`recommend` for every goal and loss limit; `progress()` after each cell."""
    Setting(chips[0], balance, 0, 0, chips, dozen_max)          # fails early on a bad table
    cells = []
    for g in goals:
        for ml in max_losses:
            cells.append(recommend(balance, g, ml, chips, dozen_max, units, **budget))
            if progress is not None:
                progress()
    return cells
