"""What the page shows, computed: the one place the page reaches the odds
tool and the simulated table. Results are plain dicts (JSON-able), so the
page can keep and send them as they are.

Each function that takes a job calls `job.progress(share)` now and then,
which raises `jobs.Cancelled` once the job is cancelled.
"""
import concurrent.futures

import numpy as np

from corvane_odds import advice, api, live, settings
from corvane_odds.settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingConflict, SettingError
from corvane_odds.stats import wilson
from . import jobs

# The plan's outcomes, in one order: the odds tool's keys and the plug-in's names.
OUTCOMES = tuple(zip(api.OUTCOMES, live.OUTCOMES))
# A live table's pace, and how many sessions in a row the page adds up.
SECONDS_PER_SPIN = advice.SECONDS_PER_SPIN
MAX_SESSIONS_AHEAD = advice.MAX_SESSIONS_AHEAD
played_unit = settings.played_unit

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

# The best unit's search is given this long: a unit it cannot solve exactly
# in time is left out (and the page says how many were solved).
BEST_SECONDS = 10.0
# The map solves this many cells at once (at most one a core).
MAP_THREADS = 4
# The unit asked for, when it is not one of the curve's candidates, is drawn
# only when its chain is at most this large (it would need a back-test).
CURVE_MAX_STATES = 3_000_000


class FieldError(SettingError):
    """A bad value in one field of the form."""

    def __init__(self, field, message, errors=None):
        super().__init__(message)
        self.field = field
        self.errors = errors if errors is not None else {field: message}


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

    Raises FieldError with the command line's message for the first bad value
    in page order; its `errors` holds every bad field's message at once."""
    numbers, errors = {}, {}
    for field in FIELDS:
        text = values.get(field)
        text = "" if text is None else str(text)
        try:
            if field == "chips":
                numbers[field] = parse_chips(text)
            else:
                numbers[field] = parse_number(text)
        except ValueError as e:
            errors[field] = f"{NAMES[field]}: {e}"
    # Each field's own bounds, checked with the others at their defaults: this
    # finds every value that is wrong alone. Two values that do not go together
    # (a max loss above the balance) are the whole setting's check below.
    defaults = {f: (parse_chips if f == "chips" else parse_number)(DEFAULTS[f]) for f in FIELDS}
    for field in FIELDS:
        if field in errors:
            continue
        try:
            _setting(dict(defaults, **{field: numbers[field]}))
        except SettingConflict:
            pass
        except SettingError as e:
            errors[field] = str(e)
    if errors:
        errors = {f: errors[f] for f in FIELDS if f in errors}      # in page order
        first = next(iter(errors))
        raise FieldError(first, errors[first], errors)
    try:
        return _setting(numbers)
    except SettingError as e:
        field = _field_of(str(e))
        raise FieldError(field, str(e), {field: str(e)}) from None


def _setting(numbers):
    return Setting(numbers["base-unit"], numbers["balance"], numbers["goal"],
                   numbers["max-loss"], numbers["chips"], numbers["dozen-max"])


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


def _histogram(bt, name):
    """A back-test's distribution of `name` as the charts take it (empty without one)."""
    if bt is None:
        return {"x": [], "p": [], "rest": 0.0}
    values, counts = bt.histograms[name]
    shares = np.asarray(counts, dtype=float) / bt.sessions
    return dict(zip(("x", "p", "rest"), _cut(values, shares)))


def plan(s, job):
    """The live plan's chances, as `corvane-odds plan` finds them."""
    r = api.plan_odds(setting=s, threads=job.threads, max_seconds=job.seconds_left(),
                      progress=lambda share: job.progress(share))
    out = {"setting": setting_dict(s), "method": r.method, "method_text": r.method_text,
           "reason": r.reason, "states": r.states, "sessions": r.sessions,
           "margin": r.margin, "won": r.won, "table_limit": r.table_limit, "tied": r.tied,
           "lost": r.lost, "expected_spins": r.expected_spins,
           "expected_staked": r.expected_staked, "expected_net": r.expected_net,
           "length_quantiles": {str(k): v for k, v in r.length_quantiles.items()},
           "distributions": r.distributions, "methods": dict(r.methods),
           "loss": advice.loss_figures(r),
           "minutes": advice.session_minutes(r.expected_spins),
           "quantile_minutes": {str(k): advice.session_minutes(v)
                                for k, v in r.length_quantiles.items()},
           # One session's result, whole: what many sessions in a row add up.
           "outcome_balances": None}
    if r.methods.get("final_balance") == "exact":
        out["outcome_balances"] = {"x": np.asarray(r.final_balance, dtype=float).tolist(),
                                   "p": np.asarray(r.final_prob, dtype=float).tolist()}
    bt = r.backtest
    if r.method == "exact" and r.length_pmf is not None:
        t = np.arange(len(r.length_pmf))
        out["length"] = dict(zip(("x", "p", "rest"), _cut(t, r.length_pmf)))
        out["length"]["rest"] += float(r.length_rest)
    else:
        out["length"] = _histogram(bt, "length")
    if r.methods.get("final_balance") == "exact":
        out["final"] = dict(zip(("x", "p", "rest"), _cut(r.final_balance, r.final_prob)))
        out["final"]["rest"] += float(r.final_rest)
    else:
        out["final"] = _histogram(bt, "final_balance")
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


def _job_threads(job):
    """The threads a job's solves may use (the scheduler's share of the cores)."""
    return job.threads or settings.cores()


def _best(s, job, progress, threads=None):
    """`advice.best_unit` within the search's time and what is left of the job's."""
    threads = min(advice.BEST_UNIT_THREADS, threads or _job_threads(job))
    return advice.best_unit(s, max_seconds=min(BEST_SECONDS, job.seconds_left()),
                            threads=threads, progress=progress)


def best_unit(s, job):
    """The base unit with the best exact chance of Won among the units the
    chips allow up to the goal (`advice.best_unit`)."""
    return _best(s, job, lambda share: job.progress(share))


def host_pick(s, job):
    """The unit `Corvane_Optimal_Base_Unit` picks for the setting's table and
    the plan's chance at it (`advice.host_pick`), in a worker process: the
    host's search runs the plug-in (which prints, draws from `random`, seeded
    as for the host's estimate, and sets the simulated host's table)."""
    return jobs.in_worker(job, "host_pick", base_unit=s.base_unit, balance=s.balance,
                          goal=s.goal, max_loss=s.max_loss, chips=list(s.chips),
                          dozen_max=s.dozen_max, seed=HOST_SEED, threads=job.threads)


def sessions_ahead(plan_result, n):
    """N sessions in a row of the plan's setting: the chance of being ahead in
    total and the totals at 5, 50 and 95 %, from one session's exact result;
    None after a back-test (no exact distribution)."""
    one = plan_result.get("outcome_balances")
    if one is None:
        return None
    return advice.sessions_ahead(one["x"], one["p"], plan_result["setting"]["balance"], n)


def units_curve(s, job):
    """Both models' win chance for each candidate unit of the best unit (and
    the unit asked for, when it is not one of them): the curve whose maximum
    is `best_unit`'s."""
    best = _best(s, job, lambda share: job.progress(0.8 * share, "the plan"))
    plan_of = dict(best["candidates"])
    units = sorted(set(plan_of) | {s.base_unit})
    rows = []
    for i, u in enumerate(units):
        job.progress(0.8 + 0.2 * i / len(units), f"unit {u} ({i + 1} of {len(units)})")
        su = Setting(u, s.balance, s.goal, s.max_loss, s.chips, s.dozen_max)
        row = {"base_unit": u, "unit": su.unit, "plan": plan_of.get(u), "estimator": None,
               "note": "", "candidate": u in plan_of}
        if u not in plan_of:
            if su.estimate_states() <= CURVE_MAX_STATES:
                r = api.plan_odds(setting=su, max_states=CURVE_MAX_STATES)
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
    return {"setting": setting_dict(s), "rows": rows, "best": best}


def default_map_axes(s):
    """Goals and loss limits around the setting's own (three of each, fewer
    where they meet a limit)."""
    def around(v, step):
        base = max(step, v)
        return sorted({round(base * f, 2) for f in (0.5, 1, 2)})
    # No goal with more base units below it than the best unit compares (a
    # goal of 2000 on a chip of 0.1 is refused, and the map with it).
    most = advice.MAX_CANDIDATES * settings.cents(s.chips[0]) / 100
    goals = sorted({min(g, max(most, s.goal)) for g in around(s.goal, s.unit)})
    # No loss limit past the balance: the settings refuse it (the table cannot cover it).
    losses = sorted({min(v, s.balance) for v in around(s.max_loss, s.unit)})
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
    """The best unit per goal and loss limit, taken as `best_unit` takes it
    (the same candidates: the units the chips allow up to the cell's goal),
    with every candidate's chance of Won. The cells are solved on a few
    threads at once (the core lets go of the interpreter while it solves)."""
    cells = [Setting(s.base_unit, s.balance, g, ml, s.chips, s.dozen_max)
             for g in goals for ml in losses]
    shares = [0.0] * len(cells)

    def solve(i):
        def tick(share):
            shares[i] = share
            job.progress(sum(shares) / len(cells))
        job.progress()
        return _best(cells[i], job, tick, threads=max(1, _job_threads(job) // at_once))

    at_once = min(MAP_THREADS, _job_threads(job))
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once,
                                               thread_name_prefix="page-map") as pool:
        futures = [pool.submit(solve, i) for i in range(len(cells))]
        try:
            found = [f.result() for f in futures]
        finally:
            for f in futures:
                f.cancel()
    out = []
    for cell, best in zip(cells, found):
        out.append({"goal": cell.goal, "max_loss": cell.max_loss,
                    "units": [u for u, _ in best["candidates"]],
                    "won": [w for _, w in best["candidates"]], "exact": best["exact"],
                    "best_unit": best["unit"], "best_won": best["won"],
                    "one_bet": best["one_bet"]})
    return {"setting": setting_dict(s), "goals": goals, "losses": losses, "cells": out}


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
    played["check"] = advice.batch_check(played["counts"]["Won"], n, played["plan"]["won"])
    played["setting"] = setting_dict(s)
    return played


# A setting whose chain has at most this many states is light work for the
# page's scheduler (the default table has 8911; 100000 solve in about
# a tenth of a second), which keeps a place for it while large ones run.
LIGHT_STATES = 100_000
# The jobs that run in a worker process of their own.
IN_PROCESS = ("host", "pick", "session", "batch")


def _light(setting):
    return Setting(*setting).estimate_states(max_states=LIGHT_STATES) <= LIGHT_STATES


def job_weight(kind, key):
    """What the page's scheduler knows of a job before it runs (`jobs.Weight`):
    the setting's own jobs and its sessions are light when its chain is small;
    the host's pick when the chain is small at every chip of the table (it
    picks one of them, and the plan is solved there); the best unit, a curve,
    a map and a batch never are (they solve the units down to the smallest
    chip, or play thousands of sessions)."""
    setting = key if kind in ("plan", "model", "host") else \
        key[0] if kind == "session" else None
    light = False
    if setting is not None:
        light = _light(setting)
    elif kind == "pick":
        _, *table = key             # the setting's key without its base unit
        light = all(_light((chip, *table)) for chip in key[4])
    return jobs.Weight(light=light, process=kind in IN_PROCESS)
