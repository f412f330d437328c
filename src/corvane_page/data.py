"""What the page shows, computed: the one place the page reaches the odds
tool and the simulated table. Results are plain dicts (JSON-able), so the
page can keep and send them as they are.

Each function that takes a job calls `job.progress(share)` now and then,
which raises `jobs.Cancelled` once the job is cancelled.
"""
import math

import numpy as np

from corvane_odds import api, settings, sweeps
from corvane_odds.settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingError
from corvane_odds.stats import wilson
from . import jobs

# The form's fields, in page order, with the name a message uses for each.
FIELDS = ("base-unit", "balance", "goal", "max-loss", "chips", "dozen-max")
NAMES = {"base-unit": "base unit", "balance": "balance", "goal": "goal",
         "max-loss": "max loss", "chips": "chips", "dozen-max": "dozen maximum"}
DEFAULTS = {"base-unit": "1", "balance": "100", "goal": "20", "max-loss": "50",
            "chips": ", ".join(str(c) for c in DEFAULT_CHIPS), "dozen-max": str(DEFAULT_DOZEN_MAX)}

# The host's estimate is one draw of its 10000 sessions; a fixed seed makes
# the page's figure one anyone can reproduce.
HOST_SEED = 1

# A distribution is cut where what is left is below this.
TAIL = 1e-7

# The units of the win-chance curve: a unit whose chain is larger than this
# is left out of the curve (it would need a back-test).
CURVE_MAX_STATES = 3_000_000
NICE = (1, 2, 2.5, 5)
# A map cell over the exact budget is back-tested to this 95 % half-width
# (points), coarser than a single setting's: the map compares units.
MAP_PRECISION = 0.5


class FieldError(SettingError):
    """A bad value in one field of the form."""

    def __init__(self, field, message):
        super().__init__(message)
        self.field = field


# The command line's own readers: the same words for the same mistake.
parse_number, parse_chips = settings.parse_number, settings.parse_chips


def _field_of(message):
    """Which field a setting's message is about."""
    for field in ("base-unit", "max-loss", "dozen-max", "balance", "goal"):
        if message.startswith(NAMES[field]):
            return field
    return "chips"


def read_setting(values):
    """The checked Setting of the form's texts (a dict by field id).

    Raises FieldError with the command line's message for the first bad value."""
    numbers = {}
    for field in FIELDS:
        text = values.get(field)
        text = "" if text is None else str(text)
        try:
            if field == "chips":
                numbers[field] = parse_chips(text)
            else:
                numbers[field] = parse_number(text)
        except ValueError as e:
            raise FieldError(field, f"{NAMES[field]}: {e}") from None
    try:
        return Setting(numbers["base-unit"], numbers["balance"], numbers["goal"],
                       numbers["max-loss"], numbers["chips"], numbers["dozen-max"])
    except SettingError as e:
        raise FieldError(_field_of(str(e)), str(e)) from None


def setting_key(s):
    return (s.base_unit, s.balance, s.goal, s.max_loss, tuple(s.chips), s.dozen_max)


def setting_dict(s):
    return {"base_unit": s.base_unit, "unit": s.unit, "balance": s.balance, "goal": s.goal,
            "max_loss": s.max_loss, "chips": list(s.chips), "dozen_max": s.dozen_max,
            "snap_note": s.snap_note}


def _cut(values, probs):
    """Pairs with the tail below TAIL left out (the rest is said separately)."""
    values = np.asarray(values, dtype=float)
    probs = np.asarray(probs, dtype=float)
    keep = probs >= TAIL
    return values[keep].tolist(), probs[keep].tolist(), float(probs[~keep].sum())


def plan(s, job):
    """The live plan's chances, as `corvane-odds plan` finds them."""
    r = api.plan_odds(setting=s, progress=lambda share: job.progress(share))
    out = {"setting": setting_dict(s), "method": r.method, "method_text": r.method_text,
           "reason": r.reason, "states": r.states, "sessions": r.sessions,
           "margin": r.margin, "won": r.won, "table_limit": r.table_limit, "tied": r.tied,
           "lost": r.lost, "expected_spins": r.expected_spins,
           "expected_staked": r.expected_staked, "expected_net": r.expected_net,
           "length_quantiles": {str(k): v for k, v in r.length_quantiles.items()}}
    if r.method == "exact":
        t = np.arange(len(r.length_pmf))
        out["length"] = dict(zip(("x", "p", "rest"), _cut(t, r.length_pmf)))
        out["length"]["rest"] += float(r.length_rest)
        out["final"] = dict(zip(("x", "p", "rest"), _cut(r.final_balance, r.final_prob)))
    else:
        bt = r.backtest
        for name, hist in (("length", "length"), ("final", "final_balance")):
            values, counts = bt.histograms[hist]
            shares = np.asarray(counts, dtype=float) / bt.sessions
            out[name] = dict(zip(("x", "p", "rest"), _cut(values, shares)))
    return out


def estimator(s):
    """The exact chance of the host's estimate's model and its 10000-session band,
    in percent (as the host's estimate itself is)."""
    try:
        e = api.estimator_odds(setting=s)
    except SettingError as e:
        return {"won": None, "note": str(e)}
    # The command line's own figures (percentages), so the page shows what
    # `corvane-odds estimator --json` says.
    d = e.to_dict()
    return {"won": d["won"], "band95": list(d["band95"]), "sessions": d["sessions_per_estimate"]}


def host_estimate(s, job):
    """`Corvane_Percentage` of the real module, as the host shows it."""
    return jobs.in_worker(job, "host_estimate", base_unit=s.base_unit, balance=s.balance,
                          goal=s.goal, max_loss=s.max_loss, seed=HOST_SEED)


def curve_units(s):
    """The units of the win-chance curve: the chips, the unit asked for, and
    round values between the smallest chip and the smaller of goal and max loss."""
    top = min(s.goal, s.max_loss) if min(s.goal, s.max_loss) > 0 else s.balance
    units = set(s.chips) | {s.base_unit}
    k = math.floor(math.log10(s.chips[0])) - 1
    while True:
        scale = 10.0 ** k
        if scale > top:
            break
        for n in NICE:
            u = round(n * scale, 10)
            if s.chips[0] <= u <= top:
                units.add(int(u) if u == int(u) else u)
        k += 1
    return sorted(u for u in units if u <= max(top, s.base_unit))


def units_curve(s, job):
    """Both models' win chance for each unit of `curve_units`; a unit whose
    chain is over the curve's budget is listed without a plan value."""
    units = curve_units(s)
    rows = []
    for i, u in enumerate(units):
        job.progress(i / len(units), f"unit {u} ({i + 1} of {len(units)})")
        su = Setting(u, s.balance, s.goal, s.max_loss, s.chips, s.dozen_max)
        row = {"base_unit": u, "unit": su.unit, "plan": None, "estimator": None, "note": ""}
        if su.estimate_states() <= CURVE_MAX_STATES:
            r = api.plan_odds(setting=su, max_states=CURVE_MAX_STATES,
                              progress=lambda share: job.progress((i + share) / len(units)))
            if r.method == "exact":
                row["plan"] = r.won
            else:
                row["note"] = r.reason
        else:
            row["note"] = "chain over the curve's budget"
        try:
            row["estimator"] = api.estimator_odds(u, s.balance, s.goal, s.max_loss).won
        except SettingError as e:
            row["note"] = (row["note"] + "; " if row["note"] else "") + str(e)
        rows.append(row)
    return {"setting": setting_dict(s), "rows": rows}


def default_map_axes(s):
    """Goals and loss limits around the setting's own (three of each)."""
    def around(v, step):
        base = max(step, v)
        return sorted({round(base * f, 2) for f in (0.5, 1, 2)})
    goals = around(s.goal, s.unit)
    losses = around(s.max_loss, s.unit)
    return goals, losses


def parse_list(name, text):
    try:
        values = [parse_number(t) for t in str(text or "").split(",") if t.strip()]
    except ValueError as e:
        raise FieldError(name, f"{name}: {e}") from None
    if not values:
        raise FieldError(name, f"{name}: give at least one value")
    return values


def goal_loss_map(s, goals, losses, job):
    """The best unit of the chips (and the unit asked for) per goal and loss
    limit, exact where the chain fits the budget, else by back-test as the
    command line does.

    The exact cells come from the odds tool's map over goals (`sweeps.plan_map`:
    one pass per loss limit for every goal), and
    only the cells it leaves out (over the exact budget) are solved one by one."""
    for g in goals:
        for ml in losses:
            Setting(s.chips[0], s.balance, g, ml, s.chips, s.dozen_max)
    units = list(s.chips) + ([s.base_unit] if s.base_unit not in s.chips else [])
    known = {}
    for k, u in enumerate(units):
        job.progress(k / (2 * len(units)), f"unit {u}: every goal and loss limit")
        cells = sweeps.plan_map(u, s.balance, goals, losses, s.chips, s.dozen_max,
                                progress=lambda share: job.progress((k + share) / (2 * len(units))))
        known.update({(u, g, ml): r for (g, ml), r in cells.items()})
    base = 0.5
    cells = []
    n = len(goals) * len(losses) * len(units)
    done = 0
    for g in goals:
        for ml in losses:
            won, methods = [], []
            for u in units:
                r = known.get((u, g, ml))
                if r is None:
                    job.progress(base + (1 - base) * done / n, f"goal {g}, max loss {ml}, unit {u}")
                    r = api.plan_odds(u, s.balance, g, ml, s.chips, s.dozen_max,
                                      precision=MAP_PRECISION,
                                      progress=lambda share: job.progress(
                                          base + (1 - base) * (done + share) / n))
                won.append(r.won)
                methods.append(r.method_text)
                done += 1
            best = sweeps.best_units(units, won)
            cells.append({"goal": g, "max_loss": ml, "units": units, "won": won,
                          "methods": methods, "best_units": best, "best_won": max(won)})
    return {"setting": setting_dict(s), "goals": goals, "losses": losses, "cells": cells}


def play_session(s, seed, job):
    """A seeded session of the real plug-in on the simulated table, with the
    live chance after each spin where this build has it (`worker.live_chance`)."""
    return jobs.in_worker(job, "play", base_unit=s.base_unit, balance=s.balance,
                          goal=s.goal, max_loss=s.max_loss, chips=list(s.chips),
                          dozen_max=s.dozen_max, seed=seed)


def open_session(s, source, job):
    """A recorded session replayed: a recording file (dealt at the form's
    setting) or DATABASE:ID (at the stored session's own setting)."""
    return jobs.in_worker(job, "play", base_unit=s.base_unit, balance=s.balance,
                          goal=s.goal, max_loss=s.max_loss, chips=list(s.chips),
                          dozen_max=s.dozen_max, source=source)


# A batch the page plays: at most this many sessions.
MAX_BATCH = 20000


def batch(s, seed, sessions, job):
    """Many seeded sessions of the real plug-in beside the plan's exact chances."""
    played = jobs.in_worker(job, "batch", base_unit=s.base_unit, balance=s.balance,
                            goal=s.goal, max_loss=s.max_loss, chips=list(s.chips),
                            dozen_max=s.dozen_max, seed=seed, sessions=sessions)
    # The tools' one Wilson interval (exact at 0 of n and n of n).
    n = played["sessions"]
    played["intervals"] = {k: list(wilson(c, n)) for k, c in played["counts"].items()}
    job.progress(1.0, "the exact chances")
    played["plan"] = plan(s, job)
    played["setting"] = setting_dict(s)
    return played
