"""The live chance: the exact chance of reaching the goal from where a session
stands after each spin.

The odds tool's exact answer holds, for every state a session can be in at the
top of a betting window, the chance of winning from there (the whole chain's
states, or past its budget the zone solve, which solves a state's block when
asked). A played
session's states come from the plug-in's window lines (`simtrace.PlanState`:
balance, session high, recovery level, armed and forced recovery, the two
waits, the open dozen's streak), so each spin's chance is the chain's value of
the state the next window line reports. The spin that ends a session gets 1
when it reached the goal and 0 otherwise (a stake that can never be placed
ends it at the window that says so, with no chance left).

A state the chain does not hold is a fault of the chain or of the trace, never
something to guess over: it raises `LiveChanceError`, as does a setting the
chain cannot be solved for exactly. Needs the odds tool (numpy and the core).
"""
import functools

from corvane_odds.outcomes import NAMES as ENDS
from corvane_workbench import simtrace


class LiveChanceError(RuntimeError):
    """No exact chance for a spin: the chain lacks its state, or there is no chain."""


def _odds():
    try:
        from corvane_odds import api, settings
    except ImportError as e:
        raise LiveChanceError(
            f"the live chance needs the odds tool and its libraries ({e.name} is missing: "
            f"install the project with its odds extra)") from None
    return api, settings


def setting(base_unit, balance, goal, max_loss, chips, dozen_max):
    """The odds tool's setting for a session played with these arguments
    (`dozen_max` None: a table without a maximum per dozen)."""
    _, settings = _odds()
    try:
        return settings.Setting(base_unit, balance, goal, max_loss, tuple(chips), dozen_max)
    except settings.SettingError as e:
        raise LiveChanceError(f"no live chance for this setting: {e}") from None


# --- the chain's values -------------------------------------------------------

class ChainChances:
    """The plan's exact odds of one setting, asked for the chance of winning from
    a state: the whole chain's states, or the zone solve's past the chain's
    budget (`live.LiveChance.of`)."""

    def __init__(self, odds):
        from corvane_odds import live

        self.setting = odds.setting
        self.won = float(odds.won)    # P(Won) of a whole session
        self.states = odds.states     # the whole chain's states (None from the zone solve)
        try:
            self._live = live.LiveChance.of(odds)
        except ValueError as e:
            raise LiveChanceError(f"no live chance for this setting: {e}") from None

    def chance(self, state):
        """The chance of winning from `state` (a `simtrace.PlanState`), with
        the chain's own merges of the states nothing later tells apart."""
        from corvane_odds import live

        if state.balance is None:
            raise LiveChanceError("the table keeps no bankroll: the session's balance is unknown")
        try:
            return self._live.chance(
                balance=state.balance, high=state.high, level=state.level,
                pending=state.pending, forced=state.forced, wait_zero=state.wait_zero,
                wait_triple=state.wait_triple, streak=state.streak, open_dozen=state.open)
        except live.StateMissing as e:
            raise LiveChanceError(str(e)) from None


def _key(s):
    return (repr(s.base_unit), repr(s.balance), repr(s.goal), repr(s.max_loss),
            tuple(repr(c) for c in s.chips), repr(s.dozen_max))


@functools.lru_cache(maxsize=4)
def _solved(key, setting):
    api, _ = _odds()
    try:
        odds = api.exact_plan(setting=setting)
    except api.BudgetError as e:
        raise LiveChanceError(
            f"the live chance needs the plan's exact odds, and this setting is over the "
            f"budget ({e})") from None
    return ChainChances(odds)


def chain(setting_or_odds):
    """The exact chances for a setting (solved once per setting and kept), or
    for the odds tool's exact `PlanOdds` of one (no second solve)."""
    api, settings = _odds()
    if isinstance(setting_or_odds, api.PlanOdds):
        odds = setting_or_odds
        if odds.method != "exact":
            raise LiveChanceError(f"the live chance needs the plan's exact odds: {odds.reason}")
        return ChainChances(odds)
    if isinstance(setting_or_odds, ChainChances):
        return setting_or_odds
    if not isinstance(setting_or_odds, settings.Setting):
        raise TypeError(f"a Setting or PlanOdds of the odds tool, not {setting_or_odds!r}")
    return _solved(_key(setting_or_odds), setting_or_odds)


# --- a session's chances ----------------------------------------------------

def _session(source, outcome):
    """Trace rows, whether the plug-in stalled, and the outcome, of a `Played`
    session, a `simtrace.Trace`, or trace rows with their `outcome` given."""
    if hasattr(source, "trace") and hasattr(source, "outcome"):       # player.Played
        if source.trace is None:
            raise LiveChanceError("the session has no trace of the plug-in's lines")
        return source.trace.rows, source.trace.stalled, source.outcome
    if isinstance(source, simtrace.Trace):
        return source.rows, source.stalled, outcome
    rows = list(source)
    if rows and "_state" not in rows[0]:
        raise LiveChanceError("these rows hold no plan state (export rows?): pass the played "
                              "session or its trace")
    return rows, outcome in ("Tied", "Table Limit"), outcome


def _results(rows):
    """The results read so far."""
    return sum(1 for r in rows if r.get("pocket") is not None)


def _end_value(outcome):
    if outcome is None:
        return None
    if outcome not in ENDS:
        raise ValueError(f"not an outcome: {outcome!r}")
    return 1.0 if outcome == "Won" else 0.0


def _stop(s, balance):
    """The plug-in's stop test on a balance: "Won", "Lost" or None."""
    if balance < s.balance - round(s.max_loss, 2):
        return "Lost"
    if balance >= s.balance + round(s.goal, 2):
        return "Won"
    return None


def chance_series(source, setting, *, outcome=None):
    """[(j, chance)] for j = 0 .. the results read: the chance of winning from
    the state after j results, j = 0 being the state at the first window (the
    table's previous result read). The last is 1.0 when the session was won and
    0.0 when it ended otherwise; None when it has not ended (still playing, or
    cut off by the table), as nothing after the last window line is known.

    `source`: a `player.Played`, a `simtrace.Trace` (`outcome` as the host
    stored it, None while it plays) or trace rows (`outcome` likewise).
    Raises `LiveChanceError` for a state the chain lacks."""
    rows, stalled, outcome = _session(source, outcome)
    cc = chain(setting)
    s = cc.setting
    states = simtrace.plan_states(rows)
    results = _results(rows)
    by_results = {spin - 1: state for spin, state in states}
    last_spin = states[-1][0] if states else None
    end = _end_value(outcome)
    trace = source.trace if hasattr(source, "trace") else source
    initial = getattr(trace, "initial_balance", s.balance)
    if initial != s.balance:
        raise LiveChanceError(f"the session started at {initial}, the setting at {s.balance}")
    if outcome in ("Won", "Lost"):
        final = next((r["balance"] for r in reversed(rows) if r.get("balance") is not None),
                     s.balance)
        if _stop(s, final) != outcome:
            raise LiveChanceError(f"the session ended {outcome} at balance {final}, which the "
                                  f"setting's goal and loss limit do not end that way")
    series = []
    for j in range(results + 1):
        state = by_results.get(j)
        if state is None:
            if j != results:
                raise LiveChanceError(f"no window line after {j} results: the trace is incomplete")
            series.append((j, end))
            continue
        if stalled and j + 1 == last_spin:
            # The plug-in's own verdict at this window: no stake can be placed any more.
            series.append((j, 0.0))
            continue
        try:
            series.append((j, cc.chance(state)))
        except LiveChanceError as e:
            raise LiveChanceError(f"spin {j + 1}'s window: {e}") from None
    return series


def session_chances(source, setting, *, outcome=None):
    """One chance per trace row (as `simtrace.export_rows` takes them): the
    chance of winning after that row's spin, or, for a window without a
    result (the last of a session that stalled or was cut off), from its own
    state. Values and errors as `chance_series`."""
    rows, _, _ = _session(source, outcome)
    series = dict(chance_series(source, setting, outcome=outcome))
    out = []
    for r in rows:
        j = r["spin"] if r.get("pocket") is not None else r["spin"] - 1
        out.append(series.get(j))
    return out


def graph_feed(setting):
    """A chance source for the simulated host's live graph: given the graph's
    spin numbers, the chance at each (None where not known yet), read from the
    session the simulated table plays now."""
    cc = chain(setting)

    def feed(xs):
        import sys

        host = sys.modules.get("Mardell")
        table = getattr(host, "_table", None)
        trace = getattr(table, "trace", None)
        if trace is None:
            return [None] * len(xs)
        summaries = getattr(table, "summaries", None)
        outcome = summaries[-1][1][7] if summaries else None
        series = dict(chance_series(trace, cc, outcome=outcome))
        return [series.get(x) for x in xs]

    return feed


# --- on the console, as the session plays ---------------------------------------


def percent(p):
    """A chance as the console shows it: a percentage with two decimals."""
    return f"{100 * p:.2f} %"


class Console:
    """The chance after every spin on the console, beside the balance, as the
    session plays: the same values as `chance_series`, each printed as soon as
    it is known (the state after a result is the one its next window line
    reports).

    Full console: one line `[chance] after spin j, balance b: x % to reach the
    goal` after each window line (`at the start` for the first). Compact
    console: each spin's short line gets `chance x %` at its end, held until
    the chance is known. `out`: prints one line."""

    def __init__(self, setting_or_chain, out, *, compact=False):
        self.cc = chain(setting_or_chain)
        self.out = out
        self.compact_mode = compact
        self._scanned = 0             # rows looked at for new windows
        self._closed = 0              # rows before the newest, counted for results
        self._closed_results = 0
        self._pending = None          # (j, row, error): a window the chain lacks, so far
        self._held = None             # (j, the compact line) waiting for its chance
        self._ended = False

    def compact(self, trace, line):
        """The compact line of the spin the table has just settled: held until
        the chance after it is known."""
        self._flush_held(None)
        self._held = (self._count(trace.rows), line)

    def _count(self, rows):
        """The results read so far, counted once per row (a row takes its result
        while it is the newest, and keeps it)."""
        while self._closed < len(rows) - 1:
            if rows[self._closed].get("pocket") is not None:
                self._closed_results += 1
            self._closed += 1
        return self._closed_results + (1 if rows and rows[-1].get("pocket") is not None else 0)

    def after_line(self, trace):
        """Called after each of the plug-in's lines has reached the trace."""
        rows = trace.rows
        if self._pending is not None:
            j, row, error = self._pending
            if trace.stalled:
                # The plug-in's own verdict at this window: no stake can be placed any more.
                self._pending = None
                self._emit(j, 0.0, row["_state"].balance)
            elif row.get("pocket") is not None or rows[-1] is not row:
                self._pending = None
                self._say_missing(j, error)
        fresh = rows[self._scanned:]
        self._scanned = len(rows)
        for row in fresh:
            if row.get("_state") is None:
                continue
            j = row["spin"] - 1
            state = row["_state"]
            try:
                value = self.cc.chance(state)
            except LiveChanceError as e:
                self._pending = (j, row, str(e))
                continue
            self._emit(j, value, state.balance)
        # A result that meets a stop test ends the session there: known at once.
        last = rows[-1] if rows else None
        if (not self._ended and last is not None and last.get("pocket") is not None
                and last.get("balance") is not None):
            stop = _stop(self.cc.setting, last["balance"])
            if stop is not None:
                self._ended = True
                self._emit(self._count(rows), _end_value(stop), last["balance"])

    def finish(self, trace, outcome):
        """The end: the chance after the last result is 1 for a session won, 0
        for one that passed the loss limit; a session cut off by the table
        has none."""
        self.after_line(trace)
        if self._pending is not None:
            j, _, error = self._pending
            self._pending = None
            self._say_missing(j, error)
        end = _end_value(outcome) if outcome in ("Won", "Lost") else None
        if end is not None and not self._ended:
            balance = next((r["balance"] for r in reversed(trace.rows)
                            if r.get("balance") is not None), trace.initial_balance)
            self._emit(self._count(trace.rows), end, balance)
        self._flush_held(None)

    def _emit(self, j, value, balance):
        if self.compact_mode:
            if j == 0:
                self.out(f"start  balance {balance}  chance {percent(value)}")
            elif self._held is not None and self._held[0] == j:
                self._flush_held(value)
            return
        where = "at the start" if j == 0 else f"after spin {j}"
        self.out(f"[chance] {where}, balance {balance}: {percent(value)} to reach the goal")

    def _say_missing(self, j, error):
        if self.compact_mode and self._held is not None and self._held[0] == j:
            self._flush_held(None)
        self.out(f"[chance] after spin {j}: no exact chance ({error})")

    def _flush_held(self, value):
        if self._held is None:
            return
        _, line = self._held
        self._held = None
        self.out(line if value is None else f"{line}  chance {percent(value)}")
