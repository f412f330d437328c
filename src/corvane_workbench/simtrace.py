"""What the plug-in decided, spin by spin, read from its console lines.

The plug-in tells the host nothing about its plan except through its debug
lines. `Trace` reads them as they are printed (through `LineTap`, which stands
in for `sys.stdout` while a session plays) and joins them with what the table
saw, into one row per betting window and its result: the export's rows, the
compact console lines and the reason a session ended.
"""
import collections
import csv
import re
import sys

from corvane_odds import outputs

PREFIX = "[Corvane] "
DECISION = re.compile(
    r"spin=(?P<spin>\d+) open_dz=(?P<open_dz>\S+) streak=(?P<streak>\d+) "
    r"wait0=(?P<wait0>\w+) waitTriple=(?P<wait_triple>\w+) plan_state=(?P<plan_state>\w+) "
    r"pending_recovery=(?P<pending>\w+) force_recovery_after_wait=(?P<forced>\w+) "
    r"planLevel=(?P<level>\d+) bet=(?P<tag>\S*) each=(?P<each>\S+)$")
NO_STAKE = "No stake can be placed any more"

EXPORT_COLUMNS = ("session", "spin", "pocket", "dozen", "open_dozen", "streak", "plan_state",
                  "recovery_level", "bet_tag", "stake_each", "action", "reason", "balance",
                  "session_high")
# After the others, and only in an export made with the live chance.
CHANCE_COLUMN = "chance_won"

# The plan as it stands at the top of a betting window, before its bet: the
# money the table holds, the session's highest balance so far, and the
# plug-in's own variables as its window line prints them (level 0-based).
PlanState = collections.namedtuple(
    "PlanState", "balance high level pending forced wait_zero wait_triple streak open")

# Why a window was sat out, in the order the plan tests it.
WAIT_REASONS = (
    ("open_dz", "no open dozen yet"),
    ("wait0", "waiting for a dozen after zero"),
    ("wait_triple", "waiting for a different dozen"),
)


_WHOLE = re.compile(r"-?[0-9]+", re.ASCII)


def _number(text):
    # Told apart by their text, without raising and catching a ValueError on
    # every float stake: a Ctrl-C that came during that handling was seen
    # lost on a loaded machine, the batch playing on.
    return int(text) if _WHOLE.fullmatch(text) else float(text)


class Trace:
    """Rows of one session, from the plug-in's lines and the table's rounds.

    `table` is the simulated table (its bankroll is the plug-in's balance
    between bets, and its dozen maximum the limit the plan tests against);
    `initial_balance` and `max_loss` are the session's settings."""

    def __init__(self, table, initial_balance, max_loss, *, session=None, compact=None):
        self.table = table
        self.initial_balance = initial_balance
        self.limit = initial_balance - round(max_loss, 2)
        self.session = session
        self.compact = compact          # a callable taking one line, or None
        self.rows = []
        self.high = round(initial_balance, 2)
        self.end_line = None            # the plug-in's own line when no stake can be placed
        self._open = None               # the row of the current window, until its result
        self.lines = 0

    # --- the plug-in's lines ----------------------------------------------

    def feed(self, line):
        self.lines += 1
        if not line.startswith(PREFIX):
            return
        text = line[len(PREFIX):]
        m = DECISION.match(text)
        if m:
            self._decision(m)
        elif text.startswith("BET placed: "):
            if self._open is not None:
                self._open["action"] = "placed"
        elif text == "SIT OUT this spin.":
            if self._open is not None:
                self._open["action"] = "sat out"
                self._open["reason"] = self._sit_out_reason(self._open)
        elif text.startswith(NO_STAKE):
            self.end_line = text

    def _decision(self, m):
        g = m.groupdict()
        level = int(g["level"])
        open_dz = None if g["open_dz"] == "None" else int(g["open_dz"])
        # The line is printed before the window's bet: the table's bankroll is
        # still the plug-in's balance, and the high is that of the results so far.
        state = PlanState(
            balance=self.table.bankroll, high=self.high, level=level,
            pending=g["pending"] == "True", forced=g["forced"] == "True",
            wait_zero=g["wait0"] == "True", wait_triple=g["wait_triple"] == "True",
            streak=int(g["streak"]), open=open_dz is not None)
        row = {
            "session": self.session,
            "spin": int(g["spin"]),
            "pocket": None,
            "dozen": None,
            "open_dozen": open_dz,
            "streak": int(g["streak"]),
            "plan_state": g["plan_state"],
            "recovery_level": level + 1,
            "bet_tag": g["tag"],
            "stake_each": _number(g["each"]),
            "action": None,
            "reason": "",
            "balance": None,
            "session_high": None,
            # for the reason of a sit-out
            "_wait0": g["wait0"] == "True",
            "_wait_triple": g["wait_triple"] == "True",
            # for the live chance
            "_state": state,
        }
        self._close_window()
        self._open = row
        self.rows.append(row)

    def _sit_out_reason(self, row):
        if row["open_dozen"] is None:
            return WAIT_REASONS[0][1]
        if row["_wait0"]:
            return WAIT_REASONS[1][1]
        if row["_wait_triple"]:
            return WAIT_REASONS[2][1]
        each = row["stake_each"]
        if each <= 0:
            return "stake not above 0"
        dozen_max = self.table.dozen_max
        if round(float(each), 2) > dozen_max:
            return f"above the dozen maximum {dozen_max}"
        return f"below the loss limit {round(self.limit, 2)}"

    # --- the table's rounds --------------------------------------------------

    def settled(self, record):
        """The table settled a round: the open window's row gets its result."""
        row = self._open
        if row is None:
            # A round without a decision of its own (not seen on this table).
            row = dict.fromkeys(EXPORT_COLUMNS)
            row.update(session=self.session, spin=record["round"], reason="")
            self.rows.append(row)
        row["pocket"] = record["pocket"]
        row["dozen"] = record["dozen"]
        balance = record["bankroll"]
        row["balance"] = balance
        if balance is not None and balance > self.high:
            self.high = balance
        row["session_high"] = self.high
        self._open = None
        if self.compact is not None:
            self.compact(compact_line(row))

    def _close_window(self):
        # A window followed by another window without a result keeps no result.
        if self._open is not None:
            self._open["balance"] = self.table.bankroll
            self._open["session_high"] = self.high
            self._open = None

    def finish(self):
        self._close_window()
        return self.rows

    @property
    def stalled(self):
        """The plug-in said no stake can be placed any more: the session ends at that window."""
        return self.end_line is not None

    # --- summaries ---------------------------------------------------------

    def end_reason(self, outcome, goal, max_loss):
        """Why the session ended, in words, for the records and the report."""
        if outcome == "Won":
            return f"goal reached (balance at least {self.initial_balance + round(goal, 2)})"
        if outcome == "Lost":
            return f"loss limit passed (balance below {round(self.limit, 2)})"
        last = next((r for r in reversed(self.rows) if r.get("action") == "sat out"), None)
        if last is not None:
            return (f"no stake can be placed any more: {last['bet_tag']} each="
                    f"{last['stake_each']} {last['reason']}")
        return self.end_line or "ended without reaching the goal or the loss limit"



def compact_line(row):
    spin = row["spin"]
    pocket = "-" if row["pocket"] is None else row["pocket"]
    if row.get("action") == "placed":
        bet = f"{row['bet_tag']} {row['stake_each']} x2"
    else:
        bet = f"sat out ({row.get('reason') or 'no decision'})"
    return f"spin {spin:>4}  pocket {pocket!s:>2}  {bet}  balance {row['balance']}"


class LineTap:
    """A stand-in for sys.stdout: every complete line goes to `feed`, and on to
    `echo` (the stream it replaced) unless that is None."""

    def __init__(self, feed, echo):
        self._feed = feed
        self._echo = echo
        self._partial = ""

    def write(self, text):
        if self._echo is not None:
            self._echo.write(text)
        self._partial += text
        if "\n" in self._partial:
            *lines, self._partial = self._partial.split("\n")
            for line in lines:
                self._feed(line)
        return len(text)

    def flush(self):
        if self._echo is not None:
            self._echo.flush()

    def __getattr__(self, name):
        return getattr(self._echo if self._echo is not None else sys.__stdout__, name)


def plan_states(rows):
    """(spin, PlanState) of every betting window of trace rows, in order; a
    window's state is the one after the results before its spin."""
    return [(r["spin"], r["_state"]) for r in rows if r.get("_state") is not None]


def export_rows(rows, chances=None):
    """The export's view of trace rows: the public columns only, and with
    `chances` (one per row, as `livechance.session_chances` gives them) the
    chance of winning after each row's spin as the last column."""
    out = [{k: r.get(k) for k in EXPORT_COLUMNS} for r in rows]
    if chances is not None:
        if len(chances) != len(out):
            raise ValueError(f"{len(chances)} chances for {len(out)} rows")
        for row, chance in zip(out, chances):
            row[CHANCE_COLUMN] = chance
    return out


def export_columns(rows, with_session=True):
    """The CSV's columns for export rows: the chance's column when they have it."""
    columns = EXPORT_COLUMNS if with_session else EXPORT_COLUMNS[1:]
    if rows and CHANCE_COLUMN in rows[0]:
        columns += (CHANCE_COLUMN,)
    return columns


class CsvWriter:
    """The export's rows written to an open text file as they come: the header
    first, then each row; `session` numbers the rows of a batch's session."""

    def __init__(self, fh, with_session=True, columns=None):
        self.columns = columns or (EXPORT_COLUMNS if with_session else EXPORT_COLUMNS[1:])
        self._writer = csv.writer(fh)
        self._writer.writerow(self.columns)
        self.count = 0

    def write(self, rows, session=None):
        for r in rows:
            if session is not None:
                r = dict(r, session=session)
            self._writer.writerow(["" if r.get(k) is None else r.get(k) for k in self.columns])
            self.count += 1


def write_csv(path, rows, with_session=True):
    """The rows as a CSV file, written beside `path` and swapped in when
    complete: a failed export leaves the old file as it was."""
    with outputs.replacing(path, "w", newline="", encoding="utf-8") as fh:
        CsvWriter(fh, columns=export_columns(rows, with_session)).write(rows)
