"""The odds of a setting: the live plan exactly (or by back-test over budget), the
estimators' model exactly, and the plan's back-test."""
import math
import os

import numpy as np

from . import _engine
from .settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingError
from .stats import wilson

OUTCOMES = ("won", "table_limit", "tied", "lost")
Z95 = 1.959963984540054
ESTIMATE_SESSIONS = 10000

# The exact solve's budget. The default admits the two-million-state setting
# (unit 1, balance 1000, goal 200, max loss 500) with room to spare.
DEFAULT_MAX_STATES = 5_000_000
DEFAULT_MAX_SECONDS = 60.0
DEFAULT_MAX_BYTES = 1_000_000_000
# What one state costs the C++ solve, measured on the bench (rounded up).
SECONDS_PER_STATE = 1e-6
DEFAULT_PRECISION = 0.1          # points: 95 % half-width of a fallback back-test
PILOT_SESSIONS = 20000
MAX_FALLBACK_SESSIONS = 50_000_000


def band95(p, sessions=ESTIMATE_SESSIONS):
    """Where a `sessions`-session estimate of p falls 95 % of the time, in percent."""
    half = 1.96 * math.sqrt(p * (1 - p) / sessions)
    return (100 * (p - half), 100 * (p + half))


def default_threads():
    return max(1, os.cpu_count() or 1)


class BacktestResult:
    """N sessions of the live plan on the core's own seeded wheel."""

    def __init__(self, setting, raw, sessions, seed, threads):
        self.setting = setting
        self.sessions = sessions
        self.seed = seed
        self.threads = threads
        self.spins = int(raw["spins"])
        self.counts = {k: int(raw[k]) for k in OUTCOMES}
        for k in OUTCOMES:
            setattr(self, k, self.counts[k] / sessions)
        self.intervals = {k: wilson(self.counts[k], sessions) for k in OUTCOMES}
        self.stats = raw["stats"]
        self.arrays = raw["arrays"]
        self.length_hist = np.asarray(raw["length_hist"], dtype=float)

    @property
    def margin(self):
        """Half-width of the 95 % interval of the win share."""
        lo, hi = self.intervals["won"]
        return (hi - lo) / 2

    def to_dict(self):
        out = {"method": "back-test", "sessions": self.sessions, "seed": self.seed,
               "threads": self.threads, "spins": self.spins, "unit": self.setting.unit,
               "snapped": self.setting.snapped}
        for k in OUTCOMES:
            out[k] = 100 * getattr(self, k)
            out[k + "_ci95"] = [100 * self.intervals[k][0], 100 * self.intervals[k][1]]
        for name, s in self.stats.items():
            out[name] = dict(s)
        return out


class PlanOdds:
    """The live plan's odds for one setting."""

    def __init__(self, setting, method, reason, **values):
        self.setting = setting
        self.unit = setting.unit
        self.snapped = setting.snapped
        self.snap_note = setting.snap_note
        self.method = method
        self.reason = reason
        self.margin = 0.0
        self.sessions = None
        self.states = None
        self.length_quantiles = {}
        self.state_arrays = {}
        self.backtest = None
        # Exact distributions (None after a back-test): P(end after t results),
        # the final balances with their chances, and what those leave out.
        self.length_pmf = None
        self.length_rest = None
        self.final_balance = None
        self.final_prob = None
        for k, v in values.items():
            setattr(self, k, v)

    @property
    def method_text(self):
        if self.method == "exact":
            return "exact"
        return f"back-test, {self.sessions} sessions, ±{100 * self.margin:.2f} points"

    def to_dict(self):
        out = {"method": self.method, "method_text": self.method_text, "reason": self.reason,
               "unit": self.unit, "base_unit": self.setting.base_unit,
               "snapped": self.snapped, "snap_note": self.snap_note,
               "margin": 100 * self.margin, "states": self.states, "sessions": self.sessions}
        for k in OUTCOMES:
            out[k] = 100 * getattr(self, k)
        out["expected_spins"] = self.expected_spins
        out["expected_staked"] = self.expected_staked
        out["expected_net"] = self.expected_net
        out["length_quantiles"] = {str(k): v for k, v in self.length_quantiles.items()}
        return out


class EstimatorOdds:
    """The exact chance of the estimators' model and the band of a 10000-session estimate."""

    def __init__(self, setting, won):
        self.setting = setting
        self.won = won
        self.band95 = band95(won)

    def to_dict(self):
        return {"won": 100 * self.won, "band95": list(self.band95),
                "sessions_per_estimate": ESTIMATE_SESSIONS}


def _setting(base_unit, balance, goal, max_loss, chips, dozen_max):
    if isinstance(base_unit, Setting):
        return base_unit
    return Setting(base_unit, balance, goal, max_loss, chips, dozen_max)


def backtest(base_unit, balance, goal, max_loss, chips=DEFAULT_CHIPS,
             dozen_max=DEFAULT_DOZEN_MAX, sessions=100000, seed=1, threads=None,
             progress=None):
    """Play `sessions` sessions of the live plan on the core's seeded wheel.

    Reproducible for a given seed and thread count. `progress(done)` is called
    as chunks of sessions finish.
    """
    s = _setting(base_unit, balance, goal, max_loss, chips, dozen_max)
    if not isinstance(sessions, int) or isinstance(sessions, bool) or sessions <= 0:
        raise SettingError(f"sessions must be a positive whole number, not {sessions!r}")
    threads = default_threads() if threads is None else threads
    if seed is None or isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise SettingError(f"seed must be a whole number from 0, not {seed!r}")
    if not isinstance(threads, int) or threads <= 0:
        raise SettingError(f"threads must be a positive whole number, not {threads!r}")
    raw = _engine.backtest(s, sessions, seed, threads, progress)
    return BacktestResult(s, raw, sessions, seed, threads)


def _fallback(s, reason, precision, seed, threads, progress):
    target = precision / 100.0
    pilot = backtest(s, None, None, None, None, None, sessions=PILOT_SESSIONS, seed=seed,
                     threads=threads)
    p = min(max(pilot.won, 1.0 / PILOT_SESSIONS), 1 - 1.0 / PILOT_SESSIONS)
    n = int(math.ceil(Z95 * Z95 * p * (1 - p) / (target * target)))
    n = max(PILOT_SESSIONS, min(n, MAX_FALLBACK_SESSIONS))
    bt = backtest(s, None, None, None, None, None, sessions=n, seed=seed, threads=threads,
                  progress=None if progress is None else (lambda done: progress(done / n)))
    stats = bt.stats
    return PlanOdds(s, "back-test", reason,
                    won=bt.won, table_limit=bt.table_limit, tied=bt.tied, lost=bt.lost,
                    margin=bt.margin, sessions=n, backtest=bt,
                    expected_spins=stats["length"]["mean"],
                    expected_staked=None, expected_net=stats["net"]["mean"],
                    length_quantiles={q: int(stats["length"][f"q{q}"]) for q in (50, 90, 99)})


def plan_odds(base_unit, balance, goal, max_loss, chips=DEFAULT_CHIPS,
              dozen_max=DEFAULT_DOZEN_MAX, *, max_states=DEFAULT_MAX_STATES,
              max_seconds=DEFAULT_MAX_SECONDS, max_bytes=DEFAULT_MAX_BYTES,
              precision=DEFAULT_PRECISION, seed=1, threads=None, progress=None):
    """The live plan's chances for a setting.

    Exact when the chain fits the budget (`max_states` and `max_bytes`, checked
    by the core before it allocates, and `max_seconds` judged from the
    predicted size); otherwise a back-test whose 95 % half-width on the
    win chance is `precision` points, and `.reason` says why. `progress(share)`
    is called now and then with the share of the work done (0 to 1).
    """
    s = _setting(base_unit, balance, goal, max_loss, chips, dozen_max)
    predicted = s.estimate_states()
    seconds = predicted * SECONDS_PER_STATE
    if seconds > max_seconds:
        reason = (f"exact solve would take about {seconds:.0f} s, over the budget of "
                  f"{max_seconds:g} s: back-test to ±{precision} points instead")
        return _fallback(s, reason, precision, seed, threads, progress)
    try:
        raw = _engine.plan(s, max_states, max_bytes, progress)
    except _engine.OverBudget as e:
        reason = f"exact solve stopped: {e}: back-test to ±{precision} points instead"
        return _fallback(s, reason, precision, seed, threads, progress)
    reason = f"the chain has {raw['states']} states, within the budget of {max_states}"
    return PlanOdds(s, "exact", reason,
                    won=raw["won"], table_limit=raw["table_limit"], tied=raw["tied"],
                    lost=raw["lost"], states=raw["states"],
                    expected_spins=raw["expected_spins"],
                    expected_staked=raw["expected_staked"], expected_net=raw["expected_net"],
                    length_quantiles=raw["length_quantiles"], start=raw["start"],
                    state_arrays=raw["state_arrays"], length_pmf=raw["length_pmf"],
                    length_rest=raw["length_rest"], final_balance=raw["final_balance"],
                    final_prob=raw["final_prob"])


def estimator_odds(base_unit, balance, goal, max_loss):
    """The exact chance that one `Corvane_Simulator` session reaches the goal."""
    s = Setting(base_unit, balance, goal, max_loss)
    if round(16 * s.base_unit, 2) == 0:
        raise SettingError(f"base unit {base_unit!r} gives the simulator a stake of 0")
    return EstimatorOdds(s, _engine.estimator(s))
