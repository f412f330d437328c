"""The odds of a setting: the live plan exactly (or by back-test over budget), the
estimators' model exactly, and the plan's back-test.

Every chance this module returns is a fraction from 0 to 1 (the CLI's JSON shows
percentages). A setting is given either as numbers (base_unit, balance, goal,
max_loss, chips, dozen_max) or as a checked `Setting` passed as `setting=`.
"""
import math
import time


from . import _engine, outcomes
from .settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingError, check_seed, cores
from .stats import dkw_quantile_band, wilson

OUTCOMES = outcomes.KEYS
Z95 = 1.959963984540054
ESTIMATE_SESSIONS = 10000

# The exact solve's budget. The default admits the two-million-state setting
# (unit 1, balance 1000, goal 200, max loss 500) with room to spare.
DEFAULT_MAX_STATES = 5_000_000
DEFAULT_MAX_SECONDS = 60.0
DEFAULT_MAX_BYTES = 1_000_000_000
# What one state costs the whole chain's solve (count, build, solve, lengths),
# and one state visited by the forward pass over the highs that answers past
# the chain (a state once per block at or above its row), each measured on
# this machine with one thread by `make bench` (docs/benchmarks.md gives the
# figures: the whole chain 0.7-1.6 us a state, the forward pass 2.1-2.8 ns a
# visit alone and beside 11 others on 15 cores), the upper ends rounded up
# with room for a loaded machine.
SECONDS_PER_STATE = 2e-6
SECONDS_PER_VISIT = 4e-9
# The solves that answer plan_odds (`solve=`): the whole chain while it fits
# the budget and the zone solve past it ("auto"); the whole chain or a
# back-test ("chain", as before the zone solve); the zone solve ("zone").
SOLVES = ("auto", "chain", "zone")
# Past the whole chain the session length is not followed spin by spin: its
# quantiles come from a back-test of this many sessions (fewer where the time
# does not allow), with the Dvoretzky-Kiefer-Wolfowitz band at this chance of
# missing.
LENGTH_SESSIONS = 1_000_000
LENGTH_SECONDS = 10.0
LENGTH_DELTA = 0.05
QUANTILES = (50, 90, 99)
# The groups of figures `PlanOdds.methods` tells the finding of, and the
# figures of each group.
FIGURE_GROUPS = {
    "outcomes": list(OUTCOMES),
    "expected": ["expected_spins", "expected_staked", "expected_net"],
    "final_balance": ["final_balance_distribution"],
    "length": ["length_quantiles", "length_distribution"],
}
DEFAULT_PRECISION = 0.1          # points: 95 % half-width of a fallback back-test
PILOT_SESSIONS = 20000
MAX_FALLBACK_SESSIONS = 50_000_000

# What a back-test accepts. Its sessions are drawn from (seed, session index)
# alone, so the thread count changes only the speed; its memory does not grow
# with the session count.
MAX_SEED = 2**64 - 1
MAX_THREADS = 256
MAX_SESSIONS = 10**12


class BudgetError(SettingError):
    """The work would pass its budget (states, bytes or seconds) and has no fallback
    within it. The message is one line and says which budget."""


def band95(p, sessions=ESTIMATE_SESSIONS):
    """Where a `sessions`-session estimate of p falls 95 % of the time, as (low, high)
    fractions (not clipped to 0..1)."""
    half = 1.96 * math.sqrt(p * (1 - p) / sessions)
    return (p - half, p + half)


def default_threads():
    return min(MAX_THREADS, cores())


def _core_unit(s, unit):
    """The unit the core played, which must be the one the settings module predicts."""
    if unit != s.unit:
        raise RuntimeError(f"the core plays a unit of {unit!r} where the setting gives {s.unit!r}")
    return unit


class BacktestResult:
    """N sessions of the live plan on the core's own seeded wheel."""

    def __init__(self, setting, raw, seed, threads):
        self.setting = setting
        self.unit = _core_unit(setting, raw["unit"])
        sessions = int(raw["sessions"])
        if sessions == 0:
            raise BudgetError("no session of the back-test ended within its time budget")
        self.sessions = sessions
        # Fewer sessions than asked: stopped by its time budget (machine-dependent).
        self.timed_out = bool(raw["timed_out"])
        self.seed = seed
        self.threads = threads
        self.spins = int(raw["spins"])
        self.counts = {k: int(raw[k]) for k in OUTCOMES}
        for k in OUTCOMES:
            setattr(self, k, self.counts[k] / sessions)
        self.intervals = {k: wilson(self.counts[k], sessions) for k in OUTCOMES}
        self.stats = raw["stats"]
        # name -> (values, counts): each distinct final balance, drawdown, length
        # and amount staked with the number of sessions that ended there.
        self.histograms = raw["histograms"]

    @property
    def margin(self):
        """Half-width of the 95 % interval of the win share."""
        lo, hi = self.intervals["won"]
        return (hi - lo) / 2

    def to_dict(self):
        out = {"method": "back-test", "sessions": self.sessions, "seed": self.seed,
               "threads": self.threads, "spins": self.spins, "unit": self.unit,
               "snapped": self.setting.snapped, "timed_out": self.timed_out}
        for k in OUTCOMES:
            out[k] = 100 * getattr(self, k)
            out[k + "_ci95"] = [100 * self.intervals[k][0], 100 * self.intervals[k][1]]
        for name, s in self.stats.items():
            out[name] = dict(s)
        return out


class PlanOdds:
    """The live plan's odds for one setting."""

    def __init__(self, setting, method, reason, unit, **values):
        self.setting = setting
        self.unit = _core_unit(setting, unit)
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
        # What the final balances leave out (0.0: nothing, the chances sum to 1
        # up to rounding) and how each group of figures was found
        # (FIGURE_GROUPS): "exact" or "back-test"; a group not asked for is
        # missing. Estimated length quantiles come with their 95 % DKW bands
        # {50: (low, high), ...} from `length_sessions` sessions.
        self.final_rest = None
        self.methods = {}
        self.length_bands = {}
        self.length_sessions = None
        # The zone solve's handle (the live chance asks it) and what the solve
        # past the whole chain held.
        self.zone = None
        self.held = None
        # Figures found only when first read (a second pass or a back-test that
        # callers reading only the chances need not wait for): name -> a
        # callable returning a dict of those figures.
        lazy = values.pop("lazy", {})
        for k, v in values.items():
            setattr(self, k, v)
        for k in lazy:
            self.__dict__.pop(k, None)
        self._lazy = lazy

    def __getattr__(self, name):
        lazy = self.__dict__.get("_lazy")
        if not lazy or name not in lazy:
            raise AttributeError(name)
        found = lazy[name]()
        for k, v in found.items():
            setattr(self, k, v)
            lazy.pop(k, None)
        lazy.pop(name, None)
        return self.__dict__[name]

    @property
    def distributions(self):
        """How the distributions (lengths, final balances, their quantiles) were
        found: "exact" (both), "back-test" (either from a back-test), or None
        (not asked for)."""
        found = [self.methods.get(k) for k in ("final_balance", "length")]
        if None in found:
            return None
        return "exact" if found == ["exact", "exact"] else "back-test"

    @property
    def method_text(self):
        if self.method == "exact":
            if self.methods.get("length") == "back-test":
                return "exact (the session lengths by back-test)"
            return "exact"
        return f"back-test, {self.sessions} sessions, ±{100 * self.margin:.2f} points"

    def _figures(self, how):
        names = [name for group, figures in FIGURE_GROUPS.items()
                 if self.methods.get(group) == how for name in figures]
        if how == "back-test" and self.method != "exact":
            names.remove("expected_staked")     # a back-test does not give it
        return names

    @property
    def exact_figures(self):
        """The names of the figures found exactly."""
        return self._figures("exact")

    @property
    def estimated_figures(self):
        """The names of the figures estimated by a back-test."""
        return self._figures("back-test")

    @property
    def length_text(self):
        """The length quantiles in a player's words, saying how they were found."""
        q = self.length_quantiles
        if not q:
            return None
        if self.methods.get("length") != "back-test" or not self.length_bands:
            how = "exact" if self.methods.get("length") == "exact" else "back-test"
            return f"median {q.get(50)} spins, 90 % {q.get(90)}, 99 % {q.get(99)} ({how})"

        def band(k):
            low, high = self.length_bands[k]
            return f"{low}\u2013{high if high is not None else '?'}"
        return (f"median {q[50]} spins, 95 % band {band(50)}; 90 % {q[90]} ({band(90)}); "
                f"99 % {q[99]} ({band(99)}): back-test of {self.length_sessions} sessions, "
                f"bands by the DKW bound")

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
        out["distributions"] = self.distributions
        out["exact_figures"] = self.exact_figures
        out["estimated_figures"] = self.estimated_figures
        if self.held is not None:
            out["held"] = dict(self.held)
        out["methods"] = dict(self.methods)
        out["length_bands"] = {str(k): list(v) for k, v in self.length_bands.items()}
        out["length_sessions"] = self.length_sessions
        out["length_text"] = self.length_text
        out["final_rest"] = self.final_rest
        # Where the exact length distribution stops: the share still playing.
        out["length_rest"] = None if self.length_rest is None else float(self.length_rest)
        return out


class EstimatorOdds:
    """The exact chance of the estimators' model and the band of a 10000-session
    estimate, both as fractions."""

    def __init__(self, setting, won):
        self.setting = setting
        self.won = won
        self.band95 = band95(won)

    def to_dict(self):
        return {"won": 100 * self.won, "band95": [100 * b for b in self.band95],
                "sessions_per_estimate": ESTIMATE_SESSIONS}


def _setting(setting, base_unit, balance, goal, max_loss, chips, dozen_max):
    """The checked setting: the one passed as `setting=`, or one made of the numbers."""
    if isinstance(base_unit, Setting):
        raise TypeError("pass a Setting as setting=, not in the base_unit slot")
    if setting is None:
        return Setting(base_unit, balance, goal, max_loss, chips, dozen_max)
    if not isinstance(setting, Setting):
        raise TypeError(f"setting must be a Setting, not {type(setting).__name__}")
    if any(v is not None for v in (base_unit, balance, goal, max_loss)):
        raise TypeError("give either setting= or the numbers of a setting, not both")
    return setting


def _whole(name, value, low, high, text):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise SettingError(f"{name} must be {text}, not {value!r}")
    return value


def _positive(name, value, infinite=False):
    ok = (not isinstance(value, bool) and isinstance(value, (int, float)) and value > 0
          and (infinite or math.isfinite(value)))
    if not ok:
        raise SettingError(f"{name} must be a positive number, not {value!r}")
    return value


def check_budget(max_states=DEFAULT_MAX_STATES, max_bytes=DEFAULT_MAX_BYTES,
                 max_seconds=DEFAULT_MAX_SECONDS, precision=DEFAULT_PRECISION):
    """The budget, refused with one line (SettingError) unless every figure is a
    positive number (max_seconds may be infinite: no time limit)."""
    _positive("max states", max_states)
    _positive("max bytes", max_bytes)
    _positive("max seconds", max_seconds, infinite=True)
    _positive("precision", precision)


def check_backtest(sessions, seed, threads):
    """The back-test's own arguments, refused with one line (SettingError) outside
    the ranges it can honour: sessions 1 to 1e12, seed 0 to 2**64 - 1 (taken as
    it is, never reduced), threads 1 to 256 (None: one per core)."""
    _whole("sessions", sessions, 1, MAX_SESSIONS, "a whole number from 1 to 1e12")
    check_seed(seed, limit=MAX_SEED + 1)
    if threads is not None:
        _whole("threads", threads, 1, MAX_THREADS, f"a whole number from 1 to {MAX_THREADS}")


def backtest(base_unit=None, balance=None, goal=None, max_loss=None, chips=DEFAULT_CHIPS,
             dozen_max=DEFAULT_DOZEN_MAX, sessions=100000, seed=1, threads=None,
             progress=None, *, setting=None, max_seconds=None,
             max_bytes=DEFAULT_MAX_BYTES):
    """Play `sessions` sessions of the live plan on the core's seeded wheel.

    Session i is played from (seed, i) alone: a seed gives the same result on
    any thread count and any machine. The memory held is that of a tally per
    distinct value, whatever the session count (past `max_bytes` BudgetError).
    With `max_seconds` it stops at that time with the sessions finished by
    then (`.timed_out`; which ones depends on the machine). `progress(done)` is
    called as blocks of sessions finish.
    """
    s = _setting(setting, base_unit, balance, goal, max_loss, chips, dozen_max)
    check_backtest(sessions, seed, threads)
    check_budget(max_bytes=max_bytes)
    if max_seconds is not None:
        _positive("max seconds", max_seconds, infinite=True)
    threads = default_threads() if threads is None else threads
    try:
        raw = _engine.backtest(s, sessions, seed, threads, progress, max_seconds=max_seconds,
                               max_bytes=max_bytes)
    except _engine.OverBudget as e:
        raise BudgetError(f"{e}: raise the max bytes") from None
    return BacktestResult(s, raw, seed, threads)


def _sized_backtest(s, precision, seed, threads, progress, deadline, max_bytes):
    """A back-test sized to `precision` points and to what is left of the time
    budget, and the sessions it wanted.

    A pilot measures the pace; the run is cut to the sessions that fit the time
    left, and stops at the deadline in any case with the sessions done by then."""
    target = precision / 100.0
    started = time.monotonic()
    pilot = backtest(setting=s, sessions=PILOT_SESSIONS, seed=seed, threads=threads,
                     max_seconds=max(deadline - started, 0.05), max_bytes=max_bytes)
    pace = (time.monotonic() - started) / pilot.sessions
    p = min(max(pilot.won, 1.0 / PILOT_SESSIONS), 1 - 1.0 / PILOT_SESSIONS)
    wanted = int(math.ceil(Z95 * Z95 * p * (1 - p) / (target * target)))
    wanted = max(PILOT_SESSIONS, min(wanted, MAX_FALLBACK_SESSIONS))
    left = deadline - time.monotonic()
    n = min(wanted, int(0.9 * left / pace) if pace > 0 else wanted)
    if pilot.timed_out or n <= pilot.sessions:
        return pilot, wanted
    bt = backtest(setting=s, sessions=n, seed=seed, threads=threads,
                  progress=None if progress is None else (lambda done: progress(done / n)),
                  max_seconds=max(left, 0.05), max_bytes=max_bytes)
    return bt, wanted


def _fallback(s, reason, precision, seed, threads, progress, deadline, max_seconds, max_bytes):
    """Every figure by a back-test sized to `precision` and the time left."""
    bt, wanted = _sized_backtest(s, precision, seed, threads, progress, deadline, max_bytes)
    if bt.sessions < wanted:
        reason += (f"; the time budget of {max_seconds:g} s held {bt.sessions} of the "
                   f"{wanted} sessions wanted (±{100 * bt.margin:.2f} points)")
    stats = bt.stats
    return PlanOdds(s, "back-test", reason, bt.unit,
                    won=bt.won, table_limit=bt.table_limit, tied=bt.tied, lost=bt.lost,
                    margin=bt.margin, sessions=bt.sessions, backtest=bt,
                    expected_spins=stats["length"]["mean"],
                    expected_staked=None, expected_net=stats["net"]["mean"],
                    length_quantiles={q: int(stats["length"][f"q{q}"]) for q in QUANTILES},
                    length_bands=_length_bands(bt), length_sessions=bt.sessions,
                    methods=dict.fromkeys(FIGURE_GROUPS, "back-test"))


def _length_bands(bt):
    """The 95 % DKW band of each length quantile of a back-test."""
    values, counts = bt.histograms["length"]
    table = dict(zip(values.tolist(), counts.tolist()))
    return {q: tuple(None if v is None else int(v)
                     for v in dkw_quantile_band(table, q / 100, bt.sessions, LENGTH_DELTA))
            for q in QUANTILES}


def length_backtest(s, seed=1, threads=None, sessions=LENGTH_SESSIONS, max_seconds=LENGTH_SECONDS,
                    max_bytes=DEFAULT_MAX_BYTES):
    """The length quantiles of a back-test of `sessions` sessions (fewer where
    `max_seconds` runs out), with their 95 % DKW bands: (quantiles, bands, bt)."""
    bt = backtest(setting=s, sessions=sessions, seed=seed, threads=threads,
                  max_seconds=max_seconds, max_bytes=max_bytes)
    quantiles = {q: int(bt.stats["length"][f"q{q}"]) for q in QUANTILES}
    return quantiles, _length_bands(bt), bt


def _zone_exact(s, reason, max_bytes, left, max_seconds, progress):
    """Every figure and the final balances exactly by the forward pass over the
    session highs (the zone solve's set-up; no chain held), the zone solve's
    handle for the live chance solved when first read (`.zone`); BudgetError
    saying what the zone solve would need when it is over its budget."""
    try:
        z = _engine.forward(s, max_bytes, max_work=max(left, 1e-3) / SECONDS_PER_VISIT,
                            progress=progress)
    except _engine.OverBudget as e:
        need = str(e)
        if "work" in need and e.states is not None:
            need = (f"the zone solve would take about {e.states * SECONDS_PER_VISIT:.0f} s, over "
                    f"the budget of {max_seconds:g} s ({left:.1f} s left)")
        else:
            need = f"the zone solve stopped: {need}: raise the max bytes"
        raise BudgetError(f"{reason}; {need}") from None
    held = {k: z[k] for k in ("ordinary_states", "zone_entries", "highs", "work", "bytes",
                              "ordinary_levels")}
    why = (f"{reason}; the zone solve found every figure and the final balances exactly "
           f"holding {z['ordinary_states']} states and {z['zone_entries']} zone entries for "
           f"{z['highs']} session highs")
    return PlanOdds(s, "exact", why, z["unit"], held=held,
                    final_balance=z["final_balance"], final_prob=z["final_prob"], final_rest=0.0,
                    methods={"outcomes": "exact", "expected": "exact", "final_balance": "exact"},
                    lazy={"zone": lambda: {"zone": _engine.plan_zone(s, max_bytes,
                                                                     keep=True)["solve"]}},
                    **{k: z[k] for k in _engine.ZONE_FIGURES})


def _zone_odds(s, reason, max_bytes, deadline, max_seconds, progress, distributions, fallback):
    """Past the whole chain: the zone solve's exact answer (`_zone_exact`), and
    with `distributions` the session lengths by a back-test in the time left
    with their DKW bands. Past the zone solve's own budget, a back-test of
    everything, and the reason says what the zone solve would need."""
    left = max(deadline - time.monotonic(), 0.0)
    try:
        r = _zone_exact(s, reason, max_bytes, left, max_seconds, progress)
    except BudgetError as e:
        precision = fallback[0]
        return _fallback(s, f"{e}: back-test to ±{precision} points instead", *fallback)
    if not distributions:
        return r
    _, seed, threads, _, _, _, max_bytes = fallback
    left = deadline - time.monotonic()
    try:
        if left <= 0:
            raise BudgetError("no time was left")
        r.length_quantiles, r.length_bands, bt = length_backtest(
            s, seed, threads, max_seconds=left, max_bytes=max_bytes)
    except BudgetError as e:
        r.reason += f"; no session lengths: their back-test did not fit what was left ({e})"
        return r
    r.methods["length"] = "back-test"
    r.backtest = bt
    r.sessions = r.length_sessions = bt.sessions
    r.reason += (f"; the session lengths from a back-test of {bt.sessions} sessions"
                 + ("" if bt.sessions >= LENGTH_SESSIONS else
                    f" (of the {LENGTH_SESSIONS} wanted: the time budget of {max_seconds:g} s "
                    f"held no more)"))
    return r


def plan_odds(base_unit=None, balance=None, goal=None, max_loss=None, chips=DEFAULT_CHIPS,
              dozen_max=DEFAULT_DOZEN_MAX, *, setting=None, max_states=DEFAULT_MAX_STATES,
              max_seconds=DEFAULT_MAX_SECONDS, max_bytes=DEFAULT_MAX_BYTES,
              precision=DEFAULT_PRECISION, seed=1, threads=None, progress=None, solve="auto",
              distributions=True):
    """The live plan's chances for a setting, as fractions.

    Every figure exact (the whole chain) when the chain fits the budget
    (`max_states` and `max_bytes`, checked by the core before it allocates, and
    `max_seconds` judged from the counted size); its final balances (found when
    first read) are the forward pass's, with no tail cut (`.final_rest` 0.0).
    Past it, the zone solve: every chance and expectation and the final
    balances still exact (the forward pass over the session highs), judged by
    what it holds (`max_bytes`) and the work it would do (`max_seconds`); the
    session lengths then come from a back-test in the time left, with their
    95 % DKW bands (`distributions=False` skips it). `.methods` says which
    figures are exact and which estimated. Past the zone solve's budget too, a
    back-test whose 95 % half-width on the win chance is `precision` points,
    sized to end within what is left of `max_seconds`; `.reason` says why.
    `solve`: "auto", "chain" (the whole chain or a back-test, as before the
    zone solve) or "zone" (the zone solve even where the chain fits).
    `progress(share)` is called now and then with the share of the work done
    (0 to 1).
    """
    s = _setting(setting, base_unit, balance, goal, max_loss, chips, dozen_max)
    check_backtest(PILOT_SESSIONS, seed, threads)
    check_budget(max_states, max_bytes, max_seconds, precision)
    if solve not in SOLVES:
        raise SettingError(f"solve must be one of {', '.join(SOLVES)}, not {solve!r}")
    deadline = time.monotonic() + max_seconds
    fallback = (precision, seed, threads, progress, deadline, max_seconds, max_bytes)
    if solve == "zone":
        return _zone_odds(s, "the zone solve was asked for", max_bytes, deadline, max_seconds,
                          progress, distributions, fallback)
    # The core counts the chain before it builds it: the seconds are judged
    # from that count, as a cap on the states beside max_states.
    time_cap = max_seconds / SECONDS_PER_STATE
    try:
        raw = _engine.plan(s, min(max_states, time_cap), max_bytes, progress)
    except _engine.OverBudget as e:
        if time_cap < max_states and e.states is not None and e.states > time_cap:
            seconds = e.states * SECONDS_PER_STATE
            reason = (f"the whole chain would take about {seconds:.0f} s, over the budget of "
                      f"{max_seconds:g} s")
        else:
            reason = f"the whole chain is over budget: {e}"
        if solve == "chain":
            return _fallback(s, f"{reason}: back-test to ±{precision} points instead", *fallback)
        return _zone_odds(s, reason, max_bytes, deadline, max_seconds, progress, distributions,
                          fallback)
    return _exact_odds(s, raw, max_states, max_bytes)


def _exact_odds(s, raw, max_states, max_bytes):
    reason = f"the chain has {raw['states']} states, within the budget of {max_states}"
    return PlanOdds(s, "exact", reason, raw["unit"],
                    won=raw["won"], table_limit=raw["table_limit"], tied=raw["tied"],
                    lost=raw["lost"], states=raw["states"],
                    expected_spins=raw["expected_spins"],
                    expected_staked=raw["expected_staked"], expected_net=raw["expected_net"],
                    length_quantiles=raw["length_quantiles"], start=raw["start"],
                    state_arrays=raw["state_arrays"], length_pmf=raw["length_pmf"],
                    length_rest=raw["length_rest"],
                    methods=dict.fromkeys(FIGURE_GROUPS, "exact"),
                    lazy=_final_exact(s, max_bytes, raw["states"],
                                      (raw["final_balance"], raw["final_prob"]),
                                      raw["length_rest"]))


def _final_exact(s, max_bytes, states, chain_final, chain_rest):
    """The final balances exactly, without the chain's cut tail, when first
    read, by a forward pass that costs no more than the whole chain was
    allowed for its states (a unit off the balance's coarse grid has a small
    chain and a zone solve over every row of a fine grid); the chain's own,
    with what it leaves out, past that."""
    work = max(1e6, states * SECONDS_PER_STATE / SECONDS_PER_VISIT)

    def final():
        try:
            raw = _engine.forward(s, max_bytes, max_work=work)
        except _engine.OverBudget:
            return {"final_balance": chain_final[0], "final_prob": chain_final[1],
                    "final_rest": chain_rest}
        return {"final_balance": raw["final_balance"], "final_prob": raw["final_prob"],
                "final_rest": 0.0}
    return dict.fromkeys(("final_balance", "final_prob", "final_rest"), final)


def exact_plan(base_unit=None, balance=None, goal=None, max_loss=None, chips=DEFAULT_CHIPS,
               dozen_max=DEFAULT_DOZEN_MAX, *, setting=None, max_states=DEFAULT_MAX_STATES,
               max_bytes=DEFAULT_MAX_BYTES, max_seconds=DEFAULT_MAX_SECONDS, progress=None,
               zone=True):
    """The live plan's exact odds without a back-test: the whole chain while it
    fits the budget, past it (with `zone`) the zone solve's figures and final
    balances (no session lengths); over both, BudgetError saying why. For what
    needs exact values alone, such as the live chance."""
    s = _setting(setting, base_unit, balance, goal, max_loss, chips, dozen_max)
    check_budget(max_states, max_bytes, max_seconds)
    deadline = time.monotonic() + max_seconds
    time_cap = max_seconds / SECONDS_PER_STATE
    try:
        raw = _engine.plan(s, min(max_states, time_cap), max_bytes, progress)
    except _engine.OverBudget as e:
        if not zone:
            raise BudgetError(str(e)) from None
        left = max(deadline - time.monotonic(), 0.0)
        return _zone_exact(s, f"the whole chain is over budget: {e}", max_bytes, left,
                           max_seconds, progress)
    return _exact_odds(s, raw, max_states, max_bytes)


def zone_plan(base_unit=None, balance=None, goal=None, max_loss=None, chips=DEFAULT_CHIPS,
              dozen_max=DEFAULT_DOZEN_MAX, *, setting=None, max_bytes=DEFAULT_MAX_BYTES,
              max_seconds=DEFAULT_MAX_SECONDS, progress=None):
    """`exact_plan` by the forward pass over the highs without trying the whole
    chain first: its figures and final balances, for a caller that knows the
    chain is past its budget or dearer than the pass (`advice.best_unit`
    counts it once itself); BudgetError when over the zone solve's budget."""
    s = _setting(setting, base_unit, balance, goal, max_loss, chips, dozen_max)
    check_budget(DEFAULT_MAX_STATES, max_bytes, max_seconds)
    return _zone_exact(s, "the whole chain not built (the zone solve asked for)", max_bytes,
                       max_seconds, max_seconds, progress)


def estimator_odds(base_unit=None, balance=None, goal=None, max_loss=None, *, setting=None,
                   max_states=DEFAULT_MAX_STATES, max_bytes=DEFAULT_MAX_BYTES):
    """The exact chance that one `Corvane_Simulator` session reaches the goal.

    The chain has the same budget as the plan's (`max_states`, `max_bytes`),
    its states counted before each allocation; over it, BudgetError (there is
    no back-test of this model to fall back to). The table's chips play no
    part in this model.
    """
    s = _setting(setting, base_unit, balance, goal, max_loss, DEFAULT_CHIPS, DEFAULT_DOZEN_MAX)
    check_budget(max_states, max_bytes)
    if round(16 * s.base_unit, 2) == 0:
        raise SettingError(f"base unit {s.base_unit!r} gives the simulator a stake of 0")
    try:
        won = _engine.estimator(s, max_states, max_bytes)
    except _engine.OverBudget as e:
        raise BudgetError(f"{e}: the estimators' model has no back-test to fall back to; "
                          f"raise the budget or choose a larger base unit") from None
    return EstimatorOdds(s, won)
