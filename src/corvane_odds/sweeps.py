"""Sweeps over goals and loss limits, the best base unit, and what the noisy search picks."""
import math
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _engine
from .api import (DEFAULT_MAX_BYTES, DEFAULT_MAX_SECONDS, DEFAULT_MAX_STATES, ESTIMATE_SESSIONS,
                  SECONDS_PER_STATE, SECONDS_PER_VISIT, SOLVES, BudgetError, PlanOdds,
                  estimator_odds, plan_odds)
from .settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingError, cores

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


def _candidates(chips, units):
    return list(chips) + [u for u in (units or ()) if u not in chips]


def recommend(balance, goal, max_loss, chips=DEFAULT_CHIPS, dozen_max=DEFAULT_DOZEN_MAX,
              units=None, progress=None, plans=None, **budget):
    """Both models for each candidate unit, the best unit of the live plan, the noisy picks.

    The table's chips are always among the candidates (the noisy search scores
    every chip); `units` adds others. `plans` maps a unit to its PlanOdds
    where they are known already (the map's exact cells). `progress()` is
    called after each unit."""
    units = _candidates(chips, units)
    rows = []
    for u in units:
        plan = (plans or {}).get(u)
        if plan is None:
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


def plan_map(base_unit, balance, goals, max_losses, chips=DEFAULT_CHIPS,
             dozen_max=DEFAULT_DOZEN_MAX, *, max_states=DEFAULT_MAX_STATES,
             max_seconds=DEFAULT_MAX_SECONDS, max_bytes=DEFAULT_MAX_BYTES, threads=None,
             progress=None, solve="auto"):
    """The live plan's exact odds for every goal and max loss at one base unit.

    One pass per max loss answers every goal whose chain fits the budget (the
    goal only decides where a new high ends the session), the max losses side
    by side on the cores. The cells past it are solved by the zone solve's
    forward pass over the highs (no chain held), one per cell on `threads` threads (`solve="chain"`: left out, as before the zone
    solve), each judged by its own bytes and by the time left of `max_seconds`.
    Returns {(goal, max_loss): PlanOdds} for the cells answered exactly; a
    cell past every budget is left out. `progress(share)` is called now and
    then with the share done (0 to 1).
    """
    for g in goals:
        for ml in max_losses:
            Setting(base_unit, balance, g, ml, chips, dozen_max)
    if solve not in SOLVES:
        raise SettingError(f"solve must be one of {', '.join(SOLVES)}, not {solve!r}")
    deadline = time.monotonic() + max_seconds
    limit = min(max_states, max_seconds / SECONDS_PER_STATE)
    raw = _engine.plan_goals(base_unit, balance, goals, max_losses, chips, dozen_max,
                             max_states=limit, max_bytes=max_bytes, threads=threads or 0,
                             progress=None if progress is None else (lambda x: progress(x / 2)))
    out, left = {}, []
    for i, ml in enumerate(max_losses):
        for j, g in enumerate(goals):
            states = int(raw["states"][i, j])
            s = Setting(base_unit, balance, g, ml, chips, dozen_max)
            if states < 0:
                left.append(s)
                continue
            reason = f"the chain has {states} states, within the budget of {max_states}"
            out[(g, ml)] = PlanOdds(s, "exact", reason, raw["unit"], states=states,
                                    expected_spins=None, expected_staked=None,
                                    expected_net=None,
                                    **{k: float(raw[k][i, j]) for k in _engine.MAP_OUTCOMES})
    if solve == "chain" or not left:
        return out

    def zone(s):
        work = max(deadline - time.monotonic(), 1e-3) / SECONDS_PER_VISIT
        try:
            z = _engine.forward(s, max_bytes, max_work=work)
        except _engine.OverBudget:
            return s, None
        reason = (f"the chain is over the budget of {max_states} states: the zone solve found "
                  f"every figure exactly")
        return s, PlanOdds(s, "exact", reason, z["unit"],
                           held={k: z[k] for k in ("ordinary_states", "zone_entries", "highs",
                                                   "work", "bytes")},
                           **{k: z[k] for k in _engine.ZONE_FIGURES})

    workers = max(1, min(len(left), threads or cores()))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for k, (s, r) in enumerate(pool.map(zone, left)):
            if r is not None:
                out[(s.goal, s.max_loss)] = r
            if progress is not None:
                progress(0.5 + 0.5 * (k + 1) / len(left))
    return out


def sweep(balance, goals, max_losses, chips=DEFAULT_CHIPS, dozen_max=DEFAULT_DOZEN_MAX,
          units=None, progress=None, **budget):
    """`recommend` for every goal and loss limit; `progress()` after each cell.

    The live plan's chances come from `plan_map` (exact, one pass per unit
    and max loss for all the goals); a cell over the exact budget falls back
    to `plan_odds` as a single setting does."""
    Setting(chips[0], balance, 0, 0, chips, dozen_max)          # fails early on a bad table
    map_budget = {k: budget[k] for k in ("max_states", "max_seconds", "max_bytes", "solve")
                  if k in budget}
    maps = {u: plan_map(u, balance, goals, max_losses, chips, dozen_max,
                        threads=budget.get("threads"), **map_budget)
            for u in _candidates(chips, units)}
    cells = []
    for g in goals:
        for ml in max_losses:
            plans = {u: m[(g, ml)] for u, m in maps.items() if (g, ml) in m}
            cells.append(recommend(balance, g, ml, chips, dozen_max, units, plans=plans,
                                   **budget))
            if progress is not None:
                progress()
    return cells
