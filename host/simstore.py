"""Records of the simulated host: a SQLite database of sessions and an outbox of reports.

Everything lives in one data folder: `corvane.sqlite3` holds one row per
session (the nine summary values) and the session's spins and balances,
linked to that row; `outbox/` holds each report as an .eml file. Nothing is
sent over a network.
"""
import datetime
import email.utils
import os
import sqlite3
from email.message import EmailMessage

DB_NAME = "corvane.sqlite3"
OUTBOX = "outbox"

# Money columns carry no type affinity, so a value reads back as it was
# given: an integer stays an integer, 10.0 stays a float.
SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT,
    casino TEXT,
    strategy TEXT,
    base_unit,
    initial_balance,
    goal,
    final_balance,
    outcome TEXT,
    duration TEXT,
    saved_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS points (
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    spin,
    balance,
    PRIMARY KEY (session_id, idx)
);
"""

SUMMARY_COLUMNS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal",
                   "final_balance", "outcome", "duration")


def _sql_value(v):
    # sqlite3 takes None, int, float, str and bytes; anything else as its text.
    if v is None or isinstance(v, (int, float, str, bytes)):
        return v
    return str(v)


class Store:
    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(os.fspath(data_dir))
        self.db_path = os.path.join(self.data_dir, DB_NAME)
        self.outbox = os.path.join(self.data_dir, OUTBOX)

    def connect(self):
        os.makedirs(self.data_dir, exist_ok=True)
        con = sqlite3.connect(self.db_path)
        con.execute("PRAGMA foreign_keys = ON")
        con.executescript(SCHEMA)
        return con

    def save_session(self, row, spins, balances):
        """Store the nine summary values and the two series in one transaction; returns the row id."""
        if len(row) != len(SUMMARY_COLUMNS):
            raise ValueError(f"a session summary has {len(SUMMARY_COLUMNS)} values, got {len(row)}")
        n = max(len(spins), len(balances))
        points = [(i,
                   _sql_value(spins[i]) if i < len(spins) else None,
                   _sql_value(balances[i]) if i < len(balances) else None)
                  for i in range(n)]
        con = self.connect()
        try:
            with con:
                cur = con.execute(
                    f"INSERT INTO sessions ({', '.join(SUMMARY_COLUMNS)}, saved_at) "
                    f"VALUES ({', '.join('?' * len(SUMMARY_COLUMNS))}, ?)",
                    [_sql_value(v) for v in row]
                    + [datetime.datetime.now().isoformat(timespec="seconds")])
                row_id = cur.lastrowid
                con.executemany("INSERT INTO points (session_id, idx, spin, balance) "
                                "VALUES (?, ?, ?, ?)",
                                [(row_id,) + p for p in points])
        finally:
            con.close()
        return row_id

    def session(self, row_id):
        """The stored summary (a dict) and its points, for readers and tests."""
        con = self.connect()
        try:
            cur = con.execute(f"SELECT id, {', '.join(SUMMARY_COLUMNS)} FROM sessions WHERE id = ?",
                              (row_id,))
            found = cur.fetchone()
            if found is None:
                raise LookupError(f"no session {row_id} in {self.db_path}")
            summary = dict(zip(("id",) + SUMMARY_COLUMNS, found))
            pts = con.execute("SELECT spin, balance FROM points WHERE session_id = ? ORDER BY idx",
                              (row_id,)).fetchall()
        finally:
            con.close()
        return summary, [p[0] for p in pts], [p[1] for p in pts]

    def write_report(self, *, casino, table, to_addr, outcome, currency, base_unit,
                     initial_balance, balance, goal, total_time, strategy, from_addr,
                     session_id=None):
        msg = EmailMessage()
        msg["From"] = str(from_addr)
        msg["To"] = str(to_addr)
        msg["Subject"] = f"{strategy} session {outcome} at {casino}, {table}"
        msg["Date"] = email.utils.formatdate(localtime=True)
        msg["Message-ID"] = email.utils.make_msgid(domain="corvane.invalid")
        if session_id is not None:
            msg["X-Corvane-Session"] = str(session_id)
        try:
            profit = round(balance - initial_balance, 2)
        except TypeError:
            profit = "?"
        lines = [
            f"Strategy: {strategy}",
            f"Casino: {casino}",
            f"Table: {table}",
            f"Outcome: {outcome}",
            f"Currency: {currency}",
            f"Base unit: {base_unit}",
            f"Initial balance: {initial_balance}",
            f"Goal: {goal}",
            f"Final balance: {balance}",
            f"Profit: {profit}",
            f"Duration: {total_time}",
        ]
        msg.set_content("\n".join(lines) + "\n")
        os.makedirs(self.outbox, exist_ok=True)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        base = f"{strategy}-{stamp}" + (f"-{session_id}" if session_id is not None else "")
        n = 0
        while True:
            name = base + (f"-{n}" if n else "") + ".eml"
            path = os.path.join(self.outbox, name)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                n += 1
                continue
            break
        with os.fdopen(fd, "wb") as fh:
            fh.write(msg.as_bytes())
        return path
