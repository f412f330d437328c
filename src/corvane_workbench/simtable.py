"""A simulated single-zero roulette table for playing Corvane offline.

The table plays the part of the casino and of the host's screen automation:
it runs rounds with a betting window, takes chips on the dozens, spins its own
wheel, settles its chips itself and keeps its own bankroll. The bankroll is
computed in whole cents from the chips actually placed, independently of the
plug-in's own arithmetic, so comparing the two checks chip placement end to end.
"""
import math
import random
import time as _time

from corvane_odds import settings
from corvane_workbench import simstore, use_simulated_host

use_simulated_host()
import Live_Graph  # noqa: E402  (the stand-in, whose windows the table reports on)

WINDOW_SECONDS = 10.0
SPIN_SECONDS = 5.0
# straight_up, split, street, corner, double_street, dozen_or_column, even_chance
DEFAULT_MAX_BETS = [100, 200, 300, 400, 600, 1000, 2000]
DOZEN_MAX_INDEX = 5
# A session whose plan can no longer place a bet would otherwise poll for ever:
# the table closes after this many rounds in a row without a chip, or this many in all.
DEFAULT_MAX_IDLE_ROUNDS = 500
DEFAULT_MAX_ROUNDS = 20000


class TableClosed(RuntimeError):
    """The table stopped dealing: it has run the most rounds it was set up for."""


class RecordingEnded(TableClosed):
    """A replayed table has dealt every pocket of its recording."""


class Recording:
    """Pockets dealt in a given order instead of drawn: a replay of recorded spins."""

    def __init__(self, pockets, source="the recording"):
        self.pockets = list(pockets)
        self.source = source
        self.used = 0

    def __len__(self):
        return len(self.pockets)

    def next(self):
        if self.used >= len(self.pockets):
            raise RecordingEnded(f"{self.source} ran out after {self.used} pockets")
        pocket = self.pockets[self.used]
        self.used += 1
        return pocket


class VirtualClock:
    """A clock whose waits take no real time.

    It can stand in for the `time` module of the plug-in too (`time()` and
    `sleep()`), so the plug-in's own pauses and the table's rounds share one
    timeline and a whole session runs in seconds with realistic durations.
    """

    def __init__(self, start=None):
        self._start = _time.time() if start is None else float(start)
        self._elapsed = 0.0

    def now(self):
        return self._elapsed

    def time(self):
        return self._start + self._elapsed

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self._elapsed += seconds

    def __getattr__(self, name):
        # Anything else a caller wants from `time` (strftime, localtime, ...).
        return getattr(_time, name)


class RealClock:
    """Wall-clock time: waits take real seconds."""

    def now(self):
        return _time.monotonic()

    def time(self):
        return _time.time()

    def sleep(self, seconds):
        _time.sleep(seconds)

    def __getattr__(self, name):
        return getattr(_time, name)


def to_cents(value, what="amount"):
    """An amount as a whole number of cents (the tools' one test of that,
    `settings.cents`); ValueError if it is not one."""
    try:
        cents = settings.cents(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} {value!r} is not a number") from None
    if cents is None:
        raise ValueError(f"{what} {value!r} is not a whole number of cents")
    return cents


def money(cents):
    """Cents as the float the interpreter would print for that amount."""
    return cents / 100


def format_time(seconds):
    """A duration in whole seconds as H:MM:SS."""
    total = int(seconds)
    sign = "-" if total < 0 else ""
    hours, rest = divmod(abs(total), 3600)
    minutes, secs = divmod(rest, 60)
    return f"{sign}{hours}:{minutes:02d}:{secs:02d}"


def dozen_of_pocket(pocket):
    if isinstance(pocket, int) and 1 <= pocket <= 36:
        return (pocket - 1) // 12 + 1
    if pocket == 0:
        return 0
    return -1


class ChipMaker:
    """Fewest-chip decompositions of amounts, exact to the cent.

    Greedy is not enough (chips 0.2 and 0.5 make 0.6 as three 0.2 chips;
    greedy takes 0.5 and is stuck), so this is a dynamic programme in units
    of the chips' common divisor. A table for every amount up to the stake
    would be huge for large stakes; it is enough up to a bound: some fewest-
    chip solution uses fewer than `largest` chips of the other values (any
    `largest` of them hold a subset summing to a multiple of the largest chip,
    which that many largest chips or fewer replace), so beyond
    largest * second-largest the rest is largest chips.
    """

    def __init__(self, chips):
        if not chips:
            raise ValueError("a table needs at least one chip value")
        cents = [to_cents(c, "chip value") for c in chips]
        if any(c <= 0 for c in cents):
            raise ValueError("chip values must be positive")
        if len(set(cents)) != len(cents):
            raise ValueError("chip values must differ")
        # Largest first: the order of the decomposition returned.
        pairs = sorted(zip(cents, chips), reverse=True)
        self.chip_cents = [c for c, _ in pairs]
        self.chip_values = [v for _, v in pairs]
        self.unit = math.gcd(*self.chip_cents)
        self.units = [c // self.unit for c in self.chip_cents]
        largest = self.units[0]
        second = self.units[1] if len(self.units) > 1 else 1
        self.limit = largest * second + largest
        inf = float("inf")
        count = [0] + [inf] * self.limit
        choice = [-1] * (self.limit + 1)
        for n in range(1, self.limit + 1):
            best, pick = inf, -1
            # Larger chips first, strict improvement only: among fewest-chip
            # solutions prefer those with larger chips.
            for i, u in enumerate(self.units):
                if u <= n and count[n - u] + 1 < best:
                    best, pick = count[n - u] + 1, i
            count[n] = best
            choice[n] = pick
        self._count = count
        self._choice = choice

    def counts_by_index(self, cents):
        """Chip counts (by position, largest chip first) for an amount in cents, or None."""
        if cents < 0 or cents % self.unit:
            return None
        n = cents // self.unit
        counts = [0] * len(self.units)
        if n > self.limit:
            extra = -(-(n - self.limit) // self.units[0])
            counts[0] += extra
            n -= extra * self.units[0]
        if self._count[n] == float("inf"):
            return None
        while n:
            i = self._choice[n]
            counts[i] += 1
            n -= self.units[i]
        return counts

    def combination(self, amount):
        cents = to_cents(amount)
        if cents < 0:
            raise ValueError(f"cannot make a negative amount ({amount!r}) from chips")
        counts = self.counts_by_index(cents)
        if counts is None:
            chips = ", ".join(str(v) for v in reversed(self.chip_values))
            raise ValueError(f"cannot make {amount!r} exactly from the chips {chips}")
        return {v: k for v, k in zip(self.chip_values, counts) if k}


class Table:
    """One simulated table: wheel, rounds, chips, settlement, bankroll and records.

    Rounds: the table opens a betting window; `bet_time_closed` waits out the
    window (instantly on the virtual clock) and closes it; a `can_I_bet` asked
    while closed waits out the spin, draws the pocket, settles the chips on
    the layout and opens the next window.
    """

    def __init__(self, *, seed=None, chips=(0.1, 0.5, 1, 5), max_bets=None, dozen_max=None,
                 bankroll=None, data_dir="corvane-data", clock=None,
                 window_seconds=WINDOW_SECONDS, spin_seconds=SPIN_SECONDS,
                 light_polls=0, max_rounds=DEFAULT_MAX_ROUNDS,
                 max_idle_rounds=DEFAULT_MAX_IDLE_ROUNDS, manual_results=False,
                 out=print, verbose=True, casino="Sim Casino", name="Table 1",
                 currency="EUR", recording=None, session=None, records="db", reports=True):
        """`recording`: a `Recording` to deal from instead of the wheel.
        `session`: what the host knows of the session besides the plug-in's
        summary (max_loss, goal, seed), for the records and the chart.
        `records`: "db" stores each session in the data folder's database,
        "memory" only keeps it in `stored` (a batch stores its sessions itself,
        in chunks as they come). `reports`: write the .eml report with its chart.
        A session whose final record the table does not agree with is stored
        with `disputed` saying why (see `dispute`)."""
        self.chips = list(chips)
        self._maker = ChipMaker(self.chips)
        self.chips.sort()
        self.max_bets_list = list(DEFAULT_MAX_BETS if max_bets is None else max_bets)
        if len(self.max_bets_list) != 7:
            raise ValueError("max_bets needs the seven maxima by bet type")
        if dozen_max is not None:
            self.max_bets_list[DOZEN_MAX_INDEX] = dozen_max
        self.dozen_max_cents = to_cents(self.max_bets_list[DOZEN_MAX_INDEX], "dozen maximum")
        self.rng = random.Random(seed)
        self.seed = seed
        self.clock = VirtualClock() if clock is None else clock
        self.window_seconds = float(window_seconds)
        self.spin_seconds = float(spin_seconds)
        self.light_polls = int(light_polls)
        self.max_rounds = max_rounds
        self.max_idle_rounds = max_idle_rounds
        self.idle_rounds = 0      # rounds in a row settled without a chip on the layout
        self.manual_results = manual_results
        self.out = out
        self.verbose = verbose
        self.casino, self.name, self.currency = casino, name, currency
        self.store = simstore.Store(data_dir)
        self.recording = recording
        self.session = dict(session or {})
        self.records = records
        self.reports = reports
        self.trace = None         # a simtrace.Trace, told of every settled round
        self.stored = []          # what save_data stored, with the host's own columns
        self._graphs_before = len(Live_Graph.windows)

        self.bankroll_cents = None if bankroll is None else to_cents(bankroll, "bankroll")
        self.selected_chip = None
        self.stakes = {1: 0, 2: 0, 3: 0}   # cents on each dozen this round
        self.round_no = 1
        self.window_open = True
        self.window_deadline = self.clock.now() + self.window_seconds
        # The table has been running: there is a previous result to read.
        self.history = [self._draw()]
        self.rounds = []          # one record per settled round
        self.refused = []         # chips the table would not take, with the reason
        self.balance_mismatches = []
        self.saved_series = []
        self.summaries = []       # (row id, the nine values) per saved session
        self.emails = []          # paths of the .eml reports
        self.light_answers = []
        self.mute_calls = 0
        self.spoken = []
        self.find_calls = []
        self._pending_result = False

    # --- output -------------------------------------------------------------

    def say(self, text):
        if self.out is not None:
            self.out("[table] " + text)

    # --- wheel and rounds -----------------------------------------------------

    def _draw(self):
        if self.recording is not None:
            return self.recording.next()
        return self.rng.randrange(37)

    @property
    def dozen_max(self):
        return self.max_bets_list[DOZEN_MAX_INDEX]

    @property
    def bankroll(self):
        return None if self.bankroll_cents is None else money(self.bankroll_cents)

    def last_result(self):
        if not self.history:
            raise LookupError("no result on this table yet")
        return self.history[-1]

    def close_window(self):
        if self.window_open:
            wait = self.window_deadline - self.clock.now()
            if wait > 0:
                self.clock.sleep(wait)
            self.window_open = False
            self.spin_deadline = self.clock.now() + self.spin_seconds

    def spin_and_open(self):
        """Wait out the spin, settle it and open the next window."""
        if self.window_open:
            return
        wait = self.spin_deadline - self.clock.now()
        if wait > 0:
            self.clock.sleep(wait)
        if self.max_rounds is not None and len(self.rounds) >= self.max_rounds:
            raise TableClosed(f"the table closed after {len(self.rounds)} rounds")
        if self.max_idle_rounds is not None and self.idle_rounds >= self.max_idle_rounds:
            raise TableClosed(f"the table closed after {self.idle_rounds} rounds in a row "
                              f"without a bet")
        if self.manual_results:
            # The result will be typed in; settle when it is announced.
            self._pending_result = True
        else:
            self.settle(self._draw())
        self.round_no += 1
        self.window_open = True
        self.window_deadline = self.clock.now() + self.window_seconds

    def announce(self, answer):
        """A result typed in by the user settles the round that was spun."""
        try:
            pocket = int(answer)
        except (TypeError, ValueError):
            return
        if self._pending_result:
            self._pending_result = False
            self.settle(pocket, round_no=self.round_no - 1)

    def settle(self, pocket, round_no=None):
        dz = dozen_of_pocket(pocket)
        staked = sum(self.stakes.values())
        returned = 3 * self.stakes[dz] if dz in self.stakes else 0
        if self.bankroll_cents is not None:
            self.bankroll_cents += returned
        record = {
            "round": self.round_no if round_no is None else round_no,
            "pocket": pocket, "dozen": dz,
            "stakes": dict(self.stakes), "staked": staked, "returned": returned,
            "bankroll": self.bankroll,
        }
        self.rounds.append(record)
        self.idle_rounds = 0 if staked else self.idle_rounds + 1
        if self.trace is not None:
            self.trace.settled(record)
        self.history.append(pocket)
        self.stakes = {1: 0, 2: 0, 3: 0}
        if self.verbose:
            if staked:
                on = ", ".join(f"{money(c)} on dozen {d}" for d, c in record["stakes"].items() if c)
                bet = f"bets {on}, returned {money(returned)}, bankroll {self.bankroll}"
            else:
                bet = "no bets"
            self.say(f"round {record['round']}: pocket {pocket} (dozen {dz}); {bet}")

    # --- the host operations ----------------------------------------------

    def can_i_bet(self):
        if not self.window_open:
            self.spin_and_open()
        return True

    def bet_time_closed(self):
        self.close_window()
        return True

    def result_check(self):
        return self.last_result()

    def find_best_combination(self, amount):
        self.find_calls.append(amount)
        return self._maker.combination(amount)

    def click_at_base_unit(self, chip, balance, initial_balance):
        for c in self.chips:
            if c == chip:
                break
        else:
            raise ValueError(f"there is no chip of {chip!r} on this table")
        if self.bankroll_cents is None:
            self.bankroll_cents = to_cents(initial_balance, "initial balance")
        # The plug-in's balance before its bet must be the table's bankroll
        # before the chips of this round.
        expected = self.bankroll_cents + sum(self.stakes.values())
        try:
            seen = to_cents(balance, "balance")
        except ValueError:
            seen = None
        if seen != expected:
            self.balance_mismatches.append((self.round_no, balance, money(expected)))
        self.selected_chip = c

    def click_on_twelve(self, dozen):
        if dozen not in (1, 2, 3):
            raise ValueError(f"there is no dozen {dozen!r} on the layout")
        if self.selected_chip is None:
            raise RuntimeError("no chip is selected")
        chip = to_cents(self.selected_chip)
        if not self.window_open:
            reason = "bets are closed"
        elif self.stakes[dozen] + chip > self.dozen_max_cents:
            reason = f"above the dozen maximum of {self.max_bets_list[DOZEN_MAX_INDEX]}"
        elif self.bankroll_cents is not None and chip > self.bankroll_cents:
            reason = "not enough money"
        else:
            self.stakes[dozen] += chip
            if self.bankroll_cents is not None:
                self.bankroll_cents -= chip
            return
        self.refused.append((self.round_no, dozen, self.selected_chip, reason))
        self.say(f"chip {self.selected_chip} on dozen {dozen} refused: {reason}")

    def is_light(self):
        lit = len(self.light_answers) < self.light_polls
        self.light_answers.append(lit)
        self.say(f"is_light -> {lit}")
        return lit

    def mute(self):
        self.mute_calls += 1
        self.say("mute: the table's sound is off")

    def speak_message(self):
        text = "Corvane is waiting for the table to clear."
        self.spoken.append(text)
        self.say(f'speaks: "{text}"')

    # --- records ------------------------------------------------------------

    def save_balance(self, values):
        self.saved_series.append(list(values))

    def point_stakes(self, spins):
        """The total stake of the decision taken at each graph point: the chips
        placed in the round that followed it, none for the final point."""
        stakes = []
        for i, x in enumerate(spins):
            if i == len(spins) - 1:
                stakes.append(None)
            elif isinstance(x, int) and 0 <= x < len(self.rounds):
                stakes.append(money(self.rounds[x]["staked"]))
            else:
                stakes.append(0.0)
        return stakes

    def chart_stakes(self, spins):
        """The stake settled by the result at each graph point, as the live graph shows it."""
        return [money(self.rounds[x - 1]["staked"])
                if isinstance(x, int) and 1 <= x <= len(self.rounds) else 0
                for x in spins]

    def end_reason(self, outcome):
        if self.trace is None:
            return None
        return self.trace.end_reason(outcome, self.session.get("goal", 0),
                                     self.session.get("max_loss", 0))

    def dispute(self, row):
        """Why the table does not stand behind the plug-in's final record, or None:
        the final balance it reports is not the table's bankroll."""
        final = row[6] if len(row) > 6 else None
        if self.bankroll_cents is None:
            return None
        held = self.bankroll_cents
        try:
            reported = to_cents(final, "final balance")
        except ValueError:
            reported = None
        if reported != held:
            return (f"the plug-in's final balance {final!r} is not the table's bankroll "
                    f"{money(held)}")
        return None

    def save_data(self, row):
        row = list(row)
        if len(self.saved_series) >= 2:
            spins, balances = self.saved_series[-2], self.saved_series[-1]
        else:
            spins, balances = [], []
        outcome = row[7] if len(row) > 7 else None
        extra = {"max_loss": self.session.get("max_loss"), "seed": self.session.get("seed"),
                 "spins": len(self.rounds), "end_reason": self.end_reason(outcome),
                 "disputed": self.dispute(row)}
        record = {"row": row, "spins": list(spins), "balances": list(balances),
                  "stakes": self.point_stakes(spins), "pockets": list(self.history),
                  "extra": extra}
        if self.records == "db":
            row_id = self.store.save_session(row, spins, balances, stakes=record["stakes"],
                                             pockets=record["pockets"], extra=extra)
        else:
            row_id = None
        self.stored.append(record)
        self.saved_series.clear()
        self.summaries.append((row_id, row))
        return row_id

    def _report_chart(self, outcome):
        """The session's chart for the report: the live graph's own, rendered now
        (the session hands its graph over only after the report), or one drawn
        from the stored series when the session had no graph."""
        graphs = Live_Graph.windows[self._graphs_before:]
        if graphs:
            return graphs[-1].save_png()
        stored = self.stored[-1] if self.stored else None
        if stored is None:
            return None
        return Live_Graph.save_series_png(
            self.store.data_dir, "Corvane", stored["row"][4] if len(stored["row"]) > 4 else 0,
            stored["spins"], stored["balances"], self.chart_stakes(stored["spins"]))

    def send_email(self, casino, table, to_addr, outcome, currency, base_unit,
                   initial_balance, balance, goal, total_time, strategy, from_addr):
        if not self.reports:
            return None
        session_id = self.summaries[-1][0] if self.summaries else None
        chart = self._report_chart(outcome)
        path = self.store.write_report(
            casino=casino, table=table, to_addr=to_addr, outcome=outcome, currency=currency,
            base_unit=base_unit, initial_balance=initial_balance, balance=balance, goal=goal,
            total_time=total_time, strategy=strategy, from_addr=from_addr,
            session_id=session_id, end_reason=self.end_reason(outcome),
            spins=len(self.rounds), chart=chart)
        self.emails.append(path)
        return path


class PromptCancelled(TableClosed):
    """The result prompt of test mode was cancelled: the player stopped the session."""


class PromptRelay:
    """Stands in for `tkinter.simpledialog`: asks the real prompt and tells
    the table what was typed, so the table settles on the typed result.

    Only a pocket 0 to 36 is passed on; anything else (an empty answer, a word,
    17.5, 40) is asked for again with a word on what was wrong, so a slip of
    the keyboard does not end the session. A cancelled prompt stops the
    session as the table closing would (nothing is stored)."""

    def __init__(self, dialog_module, table):
        self._dialog = dialog_module
        self._table = table

    @staticmethod
    def pocket(answer):
        """The pocket an answer names, or None."""
        text = answer.strip() if isinstance(answer, str) else ""
        if text.isascii() and text.isdigit() and len(text) <= 2 and int(text) <= 36:
            return int(text)
        return None

    def askstring(self, title, prompt, **kwargs):
        ask = prompt
        while True:
            answer = self._dialog.askstring(title, ask, **kwargs)
            if answer is None:
                raise PromptCancelled("the result prompt was cancelled")
            pocket = self.pocket(answer)
            if pocket is not None:
                self._table.announce(pocket)
                return str(pocket)
            ask = f"{answer.strip()!r} is not a pocket 0 to 36.\n{prompt}"

    def __getattr__(self, name):
        return getattr(self._dialog, name)
