"""Records of the simulated host: a SQLite database of sessions and an outbox of reports.

Everything lives in one data folder. `corvane.sqlite3` holds one `sessions`
row per finished session: the nine summary values the plug-in hands over,
then what the host knows besides (max loss, seed, spins played, why the
session ended, when it was saved, the batch it belongs to). `points` holds the
graph series of the session with the stake of the decision taken at each
point, `pockets` the pockets the table dealt (index 0 is the result showing
when the session started), so a session can be replayed; `batches` one row
per run of many sessions. `outbox/` holds each report as an .eml file with the
session's chart attached. Nothing is sent over a network.

Foreign keys are enforced on every connection. A database written by an
earlier version of the host (without the newer columns and tables) is
migrated in place when it is first opened; its rows keep their values and
read back with the new columns empty.
"""
import datetime
import email.utils
import os
import sqlite3
from email.message import EmailMessage

DB_NAME = "corvane.sqlite3"
OUTBOX = "outbox"
SCHEMA_VERSION = 2

# Money columns carry no type affinity, so a value reads back as it was
# given: an integer stays an integer, 10.0 stays a float.
SCHEMA = """
CREATE TABLE IF NOT EXISTS batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at TEXT NOT NULL,
    sessions INTEGER NOT NULL,
    settings TEXT
);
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
    saved_at TEXT NOT NULL,
    max_loss,
    seed INTEGER,
    spins INTEGER,
    end_reason TEXT,
    batch_id INTEGER REFERENCES batches(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS points (
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    spin,
    balance,
    stake,
    PRIMARY KEY (session_id, idx)
);
CREATE TABLE IF NOT EXISTS pockets (
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    pocket INTEGER NOT NULL,
    PRIMARY KEY (session_id, idx)
);
CREATE INDEX IF NOT EXISTS sessions_batch ON sessions(batch_id);
"""

SUMMARY_COLUMNS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal",
                   "final_balance", "outcome", "duration")
# What the host adds to the plug-in's nine values.
EXTRA_COLUMNS = ("max_loss", "seed", "spins", "end_reason")
# The columns the host reads and writes, table by table.
LAYOUT = {
    "sessions": ("id",) + SUMMARY_COLUMNS + ("saved_at",) + EXTRA_COLUMNS + ("batch_id",),
    "points": ("session_id", "idx", "spin", "balance", "stake"),
    "pockets": ("session_id", "idx", "pocket"),
    "batches": ("id", "started_at", "sessions", "settings"),
}
# Columns a first-version database lacks, added by the migration.
_ADDED = {
    "sessions": [("max_loss", ""), ("seed", "INTEGER"), ("spins", "INTEGER"),
                 ("end_reason", "TEXT"),
                 ("batch_id", "INTEGER REFERENCES batches(id) ON DELETE CASCADE")],
    "points": [("stake", "")],
}


class StoreError(RuntimeError):
    """The database cannot be used: not a database, unreadable, or not writable."""


def _sql_value(v):
    # sqlite3 takes None, int, float, str and bytes; anything else as its text.
    if v is None or isinstance(v, (int, float, str, bytes)):
        return v
    return str(v)


def now_iso():
    """The local time with its UTC offset, to the second."""
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def dedupe_final(points):
    """The series without a last point that repeats the one before it.

    A session that ends in a betting window (no stake can be placed any more)
    records that window's point and then its final point, the same spin and
    balance twice."""
    if len(points) >= 2 and points[-1][:2] == points[-2][:2]:
        return points[:-1]
    return points


class Store:
    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(os.fspath(data_dir))
        self.db_path = os.path.join(self.data_dir, DB_NAME)
        self.outbox = os.path.join(self.data_dir, OUTBOX)

    def connect(self):
        os.makedirs(self.data_dir, exist_ok=True)
        con = sqlite3.connect(self.db_path)
        try:
            con.execute("PRAGMA foreign_keys = ON")
            self._migrate(con)
        except sqlite3.DatabaseError as e:
            con.close()
            raise StoreError(f"{self.db_path}: {e}") from None
        except BaseException:
            con.close()
            raise
        return con

    @staticmethod
    def _migrate(con):
        (version,) = con.execute("PRAGMA user_version").fetchone()
        if version >= SCHEMA_VERSION:
            return
        # One explicit transaction: the module's own handling would commit
        # before each schema statement, and a half-migrated file helps nobody.
        saved, con.isolation_level = con.isolation_level, None
        try:
            con.execute("BEGIN IMMEDIATE")
            try:
                for table, columns in _ADDED.items():
                    have = {row[1] for row in con.execute(f"PRAGMA table_info({table})")}
                    if not have:
                        continue          # a new database: the schema creates it whole
                    for name, decl in columns:
                        if name not in have:
                            con.execute(f"ALTER TABLE {table} ADD COLUMN {name} {decl}".rstrip())
                for statement in SCHEMA.split(";"):
                    if statement.strip():
                        con.execute(statement)
                con.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            except BaseException:
                con.execute("ROLLBACK")
                raise
            con.execute("COMMIT")
        finally:
            con.isolation_level = saved

    def check_writable(self):
        """Open (and migrate) the database and take its write lock once, so a run
        that could not store its records finds out before it plays."""
        try:
            con = self.connect()
        except OSError as e:
            raise StoreError(f"{self.data_dir}: {e.strerror or e}") from None
        try:
            for table, columns in LAYOUT.items():
                have = {row[1] for row in con.execute(f"PRAGMA table_info({table})")}
                missing = [c for c in columns if c not in have]
                if missing:
                    raise StoreError(f"{self.db_path}: table {table} has no column {missing[0]} "
                                     f"(not a database of this host's records)")
            con.execute("BEGIN IMMEDIATE")
            con.execute("ROLLBACK")
        except sqlite3.DatabaseError as e:
            raise StoreError(f"{self.db_path}: {e}") from None
        finally:
            con.close()

    # --- writing --------------------------------------------------------

    @staticmethod
    def _insert(con, row, spins, balances, stakes=None, pockets=(), extra=None, batch_id=None):
        if len(row) != len(SUMMARY_COLUMNS):
            raise ValueError(f"a session summary has {len(SUMMARY_COLUMNS)} values, got {len(row)}")
        extra = extra or {}
        stakes = list(stakes or [])
        n = max(len(spins), len(balances))
        points = [(i,
                   _sql_value(spins[i]) if i < len(spins) else None,
                   _sql_value(balances[i]) if i < len(balances) else None,
                   _sql_value(stakes[i]) if i < len(stakes) else None)
                  for i in range(n)]
        points = dedupe_final([p[1:] for p in points])
        columns = SUMMARY_COLUMNS + ("saved_at",) + EXTRA_COLUMNS + ("batch_id",)
        values = ([_sql_value(v) for v in row] + [now_iso()]
                  + [_sql_value(extra.get(k)) for k in EXTRA_COLUMNS] + [batch_id])
        cur = con.execute(f"INSERT INTO sessions ({', '.join(columns)}) "
                          f"VALUES ({', '.join('?' * len(columns))})", values)
        row_id = cur.lastrowid
        con.executemany("INSERT INTO points (session_id, idx, spin, balance, stake) "
                        "VALUES (?, ?, ?, ?, ?)",
                        [(row_id, i) + p for i, p in enumerate(points)])
        con.executemany("INSERT INTO pockets (session_id, idx, pocket) VALUES (?, ?, ?)",
                        [(row_id, i, int(p)) for i, p in enumerate(pockets)])
        return row_id

    def save_session(self, row, spins, balances, *, stakes=None, pockets=(), extra=None):
        """Store the nine summary values, the host's own columns (`extra`), the
        series and the pockets in one transaction; returns the row id."""
        con = self.connect()
        try:
            with con:
                return self._insert(con, row, spins, balances, stakes, pockets, extra)
        finally:
            con.close()

    def save_batch(self, sessions, settings=""):
        """Store a run of many sessions in one transaction: a `batches` row and one
        sessions row (with points and pockets) per item of `sessions`, each a dict
        with the keys row, spins, balances, stakes, pockets, extra.
        Returns the batch id and the session ids in order."""
        con = self.connect()
        try:
            with con:
                cur = con.execute("INSERT INTO batches (started_at, sessions, settings) "
                                  "VALUES (?, ?, ?)", (now_iso(), len(sessions), settings))
                batch_id = cur.lastrowid
                ids = [self._insert(con, s["row"], s["spins"], s["balances"], s.get("stakes"),
                                    s.get("pockets", ()), s.get("extra"), batch_id)
                       for s in sessions]
        finally:
            con.close()
        return batch_id, ids

    # --- reading --------------------------------------------------------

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

    def record(self, row_id):
        """Everything stored for one session: every column, and the points
        (spin, balance, stake) and pockets."""
        con = self.connect()
        try:
            con.row_factory = sqlite3.Row
            found = con.execute("SELECT * FROM sessions WHERE id = ?", (row_id,)).fetchone()
            if found is None:
                raise LookupError(f"no session {row_id} in {self.db_path}")
            rec = dict(found)
            rec["points"] = [tuple(p) for p in con.execute(
                "SELECT spin, balance, stake FROM points WHERE session_id = ? ORDER BY idx",
                (row_id,))]
            rec["pockets"] = self._pockets(con, row_id)
        finally:
            con.close()
        return rec

    @staticmethod
    def _pockets(con, row_id):
        return [p for (p,) in con.execute(
            "SELECT pocket FROM pockets WHERE session_id = ? ORDER BY idx", (row_id,))]

    def pockets(self, row_id):
        """The pockets dealt in a stored session, the previous result first."""
        con = self.connect()
        try:
            if con.execute("SELECT 1 FROM sessions WHERE id = ?", (row_id,)).fetchone() is None:
                raise LookupError(f"no session {row_id} in {self.db_path}")
            return self._pockets(con, row_id)
        finally:
            con.close()

    def batch_sessions(self, batch_id):
        """The sessions rows of one batch, as dicts, in the order they were played."""
        con = self.connect()
        try:
            con.row_factory = sqlite3.Row
            return [dict(r) for r in con.execute(
                "SELECT * FROM sessions WHERE batch_id = ? ORDER BY id", (batch_id,))]
        finally:
            con.close()

    # --- the outbox -------------------------------------------------------

    def write_report(self, *, casino, table, to_addr, outcome, currency, base_unit,
                     initial_balance, balance, goal, total_time, strategy, from_addr,
                     session_id=None, end_reason=None, spins=None, chart=None):
        msg = EmailMessage()
        msg["From"] = str(from_addr)
        msg["To"] = str(to_addr)
        msg["Subject"] = f"{strategy}: {outcome} at {casino}, {table}"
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
        ]
        if end_reason:
            lines.append(f"Ended: {end_reason}")
        lines += [
            f"Currency: {currency}",
            f"Base unit: {base_unit}",
            f"Initial balance: {initial_balance}",
            f"Goal: {goal}",
            f"Final balance: {balance}",
            f"Profit: {profit}",
        ]
        if spins is not None:
            lines.append(f"Spins: {spins}")
        lines.append(f"Duration: {total_time}")
        msg.set_content("\n".join(lines) + "\n")
        if chart is not None:
            with open(chart, "rb") as fh:
                msg.add_attachment(fh.read(), maintype="image", subtype="png",
                                   filename=os.path.basename(chart))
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
