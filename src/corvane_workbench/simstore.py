"""Records of the simulated host: a SQLite database of sessions and an outbox of reports.

Everything lives in one data folder. `corvane.sqlite3` holds one `sessions`
row per finished session: the nine summary values the plug-in hands over,
then what the host knows besides (max loss, seed, spins played, why the
session ended, when it was saved, the batch it belongs to, and `disputed`:
why the table does not agree with the plug-in's final record, empty when it
does). `points` holds the graph series of the session with the stake of the
decision taken at each point, `pockets` the pockets the table dealt (index 0
is the result showing when the session started), so a session can be
replayed; `batches` one row per run of many sessions, with `finished_at`
set only once every session of the run is stored. `outbox/` holds each
report as an .eml file with the session's chart attached. Nothing is sent
over a network.

A batch stores its sessions as it goes, a chunk of them per transaction
(`BatchWriter`), so a batch that is stopped keeps every chunk it stored,
and another writer of the same database waits at most one chunk's time.
A writer that finds the database locked waits (`BUSY_SECONDS` per try) and
tries again until `WAIT_SECONDS` have passed; both can be set through the
environment (CORVANE_STORE_BUSY_SECONDS, CORVANE_STORE_WAIT_SECONDS), and
so can the chunk (CORVANE_STORE_CHUNK_SESSIONS, CORVANE_STORE_CHUNK_SECONDS),
for tests that need shorter waits or finer chunks.

Foreign keys are enforced on every connection that writes. The data folder's
own database, when written by an earlier version of the host (without the
newer columns and tables), is migrated in place when it is first opened for
writing; its rows keep their values and read back with the new columns
empty. A database that holds tables of something else is refused before
anything in it changes. Reading never writes: readers open the file
read-only (`open_readonly`), never create it and never migrate it.
"""
import datetime
import email.utils
import os
import shlex
import sqlite3
import stat
import time
import urllib.parse
from email.message import EmailMessage

DB_NAME = "corvane.sqlite3"
OUTBOX = "outbox"
SCHEMA_VERSION = 3

# A lock held by another writer is waited for this long per try...
BUSY_SECONDS = 5.0
# ...and tried again until this much time has passed in all.
WAIT_SECONDS = 600.0
# A batch commits after this many sessions, or after this many seconds
# with at least one session waiting (see BatchWriter).
CHUNK_SESSIONS = 250
CHUNK_SECONDS = 2.0

SQLITE_INT_MIN, SQLITE_INT_MAX = -(1 << 63), (1 << 63) - 1
# The first bytes of every SQLite 3 database file.
SQLITE_HEADER = b"SQLite format 3\0"

# Money columns carry no type affinity, so a value reads back as it was
# given: an integer stays an integer, 10.0 stays a float.
SCHEMA = """
CREATE TABLE IF NOT EXISTS batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at TEXT NOT NULL,
    sessions INTEGER NOT NULL,
    settings TEXT,
    finished_at TEXT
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
    batch_id INTEGER REFERENCES batches(id) ON DELETE CASCADE,
    disputed TEXT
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
EXTRA_COLUMNS = ("max_loss", "seed", "spins", "end_reason", "disputed")
# The columns the host reads and writes, table by table.
LAYOUT = {
    "sessions": ("id",) + SUMMARY_COLUMNS + ("saved_at",) + EXTRA_COLUMNS[:4]
                + ("batch_id", "disputed"),
    "points": ("session_id", "idx", "spin", "balance", "stake"),
    "pockets": ("session_id", "idx", "pocket"),
    "batches": ("id", "started_at", "sessions", "settings", "finished_at"),
}
# What every layout this host ever wrote has: a table with these columns is ours.
FIRST_LAYOUT = {
    "sessions": ("id",) + SUMMARY_COLUMNS + ("saved_at",),
    "points": ("session_id", "idx", "spin", "balance"),
    "pockets": ("session_id", "idx", "pocket"),
    "batches": ("id", "started_at", "sessions", "settings"),
}
# Columns an older database lacks, added by the migration.
_ADDED = {
    "sessions": [("max_loss", ""), ("seed", "INTEGER"), ("spins", "INTEGER"),
                 ("end_reason", "TEXT"),
                 ("batch_id", "INTEGER REFERENCES batches(id) ON DELETE CASCADE"),
                 ("disputed", "TEXT")],
    "points": [("stake", "")],
    "batches": [("finished_at", "TEXT")],
}
# Besides our own tables, SQLite's bookkeeping of AUTOINCREMENT.
_INTERNAL_TABLES = {"sqlite_sequence"}


class StoreError(RuntimeError):
    """The database cannot be used: not a database, unreadable, not writable,
    locked for longer than the wait, or full."""


def _env_seconds(name, default):
    text = os.environ.get(name)
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        return default
    return value if value >= 0 else default


def _sql_value(v):
    # sqlite3 takes None, int, float, str and bytes; anything else as its text.
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        if not SQLITE_INT_MIN <= v <= SQLITE_INT_MAX:
            # Out of SQLite's INTEGER: kept exactly as its digits.
            return str(v)
        return v
    if v is None or isinstance(v, (float, str, bytes)):
        return v
    return str(v)


def fits_integer(value):
    """Whether an int can be stored in an INTEGER column as it is."""
    return SQLITE_INT_MIN <= value <= SQLITE_INT_MAX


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


def _is_busy(error):
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)
    text = str(error)
    return "locked" in text or "busy" in text


def _tables(con):
    return {name: [row[1] for row in con.execute(f'PRAGMA table_info("{name}")')]
            for (name,) in con.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}


def _printable(name):
    """A name read from a database, as a one-line message may show it: as it
    is when printable, else quoted with its control characters escaped."""
    name = str(name)
    return name if name.isprintable() else repr(name)


# A problem quoted from SQLite's integrity check is cut to this length.
_PROBLEM_CHARS = 200


def integrity_line(path, found):
    """One line for what `PRAGMA quick_check` (or integrity_check) found in a
    damaged database: the first problem and how many there are. SQLite gives
    them as rows, or as one row of many lines, and stops at 100; all of them
    are one command away, which the line names."""
    problems = [line.strip() for row in found for line in str(row).splitlines()
                if line.strip() and not line.startswith("*** in database")]
    if not problems:
        problems = ["no detail given"]
    first = "".join(c if c.isprintable() else "?" for c in problems[0])
    if len(first) > _PROBLEM_CHARS:
        first = first[:_PROBLEM_CHARS] + "..."
    if len(problems) == 1:
        count = "1 problem"
    elif len(problems) >= 100:
        count = f"{len(problems)} or more problems"
    else:
        count = f"{len(problems)} problems"
    return (f"{path}: damaged (SQLite's integrity check found {count}, the first: {first}; "
            f"sqlite3 {shlex.quote(path)} 'PRAGMA integrity_check' lists them all)")


def _stored_kind(value):
    """A stored value as a message may show it: an integer by its digits,
    anything else by its kind only (never its content)."""
    if type(value) is int:
        return str(value)
    return {float: "a real number", str: "text", bytes: "a blob",
            type(None): "an empty value"}.get(type(value), "a value")


def layout_problem(tables):
    """Why these tables (name -> columns) are not a layout of this host's records,
    or None. Tables of ours may lack columns added later; any other table, or
    a table of ours without its first columns or with columns of another
    program, makes the database foreign."""
    for name, columns in tables.items():
        if name in _INTERNAL_TABLES:
            continue
        if name not in LAYOUT:
            return f"table {_printable(name)} is not one of this host's records"
        missing = [c for c in FIRST_LAYOUT[name] if c not in columns]
        if missing:
            return f"table {name} has no column {missing[0]}"
        foreign = [c for c in columns if c not in LAYOUT[name]]
        if foreign:
            return f"table {name} has a column {_printable(foreign[0])} of another program"
    if tables and "sessions" not in tables:
        return "no sessions table"
    return None


def open_readonly(path):
    """A read-only connection to an existing database file: never created,
    never migrated, never written (SQLite's mode=ro). StoreError for a file
    that is missing, no regular file, empty, or not a SQLite database."""
    path = os.path.abspath(os.fspath(path))
    try:
        st = os.stat(path)
    except OSError as e:
        raise StoreError(f"{path}: {e.strerror or e}") from None
    if stat.S_ISDIR(st.st_mode):
        raise StoreError(f"{path}: is a directory, not a database")
    if not stat.S_ISREG(st.st_mode):
        raise StoreError(f"{path}: not a regular file")
    if st.st_size == 0:
        raise StoreError(f"{path}: an empty file, not a database")
    try:
        with open(path, "rb") as fh:
            head = fh.read(len(SQLITE_HEADER))
    except OSError as e:
        raise StoreError(f"{path}: {e.strerror or e}") from None
    if head != SQLITE_HEADER:
        raise StoreError(f"{path}: file is not a database")
    uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
    try:
        con = sqlite3.connect(uri, uri=True, timeout=_env_seconds(
            "CORVANE_STORE_BUSY_SECONDS", BUSY_SECONDS))
        con.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    except sqlite3.DatabaseError as e:
        if os.path.exists(path + "-journal"):
            # A hot journal: a writer was stopped inside a transaction, and
            # only a writing connection may roll it back.
            raise StoreError(f"{path}: a write to it was cut short and is not yet rolled "
                             f"back (the next run that stores into it does that)") from None
        raise StoreError(f"{path}: {e}") from None
    return con


class Store:
    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(os.fspath(data_dir))
        self.db_path = os.path.join(self.data_dir, DB_NAME)
        self.outbox = os.path.join(self.data_dir, OUTBOX)
        self.busy_seconds = _env_seconds("CORVANE_STORE_BUSY_SECONDS", BUSY_SECONDS)
        self.wait_seconds = _env_seconds("CORVANE_STORE_WAIT_SECONDS", WAIT_SECONDS)

    # --- connections --------------------------------------------------------

    def connect(self):
        """A writing connection to the data folder's database, created if missing
        and migrated if it is an older layout of this host's records.
        Transactions are explicit (`isolation_level` stays the module's default
        for callers that use `with con:`)."""
        os.makedirs(self.data_dir, exist_ok=True)
        try:
            con = sqlite3.connect(self.db_path, timeout=self.busy_seconds)
        except sqlite3.DatabaseError as e:
            raise StoreError(f"{self.db_path}: {e}") from None
        try:
            con.execute("PRAGMA foreign_keys = ON")
            self._retrying(lambda: self._migrate(con))
        except sqlite3.DatabaseError as e:
            con.close()
            raise StoreError(f"{self.db_path}: {e}") from None
        except BaseException:
            con.close()
            raise
        return con

    def reader(self):
        """A read-only connection to the data folder's database (which must exist)."""
        return open_readonly(self.db_path)

    def _retrying(self, attempt):
        """attempt() until it gets past a lock held by another connection or
        the store's wait has passed; each try already waits busy_seconds."""
        deadline = time.monotonic() + self.wait_seconds
        pause = 0.05
        while True:
            try:
                return attempt()
            except sqlite3.OperationalError as e:
                if not _is_busy(e) or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(1.0, pause * 2)

    def _migrate(self, con):
        (version,) = con.execute("PRAGMA user_version").fetchone()
        if version > SCHEMA_VERSION:
            raise StoreError(f"{self.db_path}: written by a newer version of the host "
                             f"(layout {version}; this one writes {SCHEMA_VERSION})")
        if version == SCHEMA_VERSION:
            return
        # One explicit transaction: the module's own handling would commit
        # before each schema statement, and a half-migrated file helps nobody.
        saved, con.isolation_level = con.isolation_level, None
        try:
            con.execute("BEGIN IMMEDIATE")
            try:
                (version,) = con.execute("PRAGMA user_version").fetchone()
                if version < SCHEMA_VERSION:
                    tables = _tables(con)
                    problem = layout_problem(tables)
                    if problem:
                        raise StoreError(f"{self.db_path}: {problem} "
                                         f"(not a database of this host's records)")
                    for table, columns in _ADDED.items():
                        have = tables.get(table)
                        if not have:
                            continue      # a new table: the schema creates it whole
                        for name, decl in columns:
                            if name not in have:
                                con.execute(f"ALTER TABLE {table} ADD COLUMN {name} {decl}"
                                            .rstrip())
                    if tables.get("batches") and "finished_at" not in tables["batches"]:
                        # Earlier batches were stored whole, in one transaction.
                        con.execute("UPDATE batches SET finished_at = started_at")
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
        """Open the database as play will write it, before anything is played:
        writable, its layout ours (migrating an older one), a quick integrity
        check, and one write rolled back. StoreError with the reason otherwise."""
        if os.path.lexists(self.db_path):
            try:
                st = os.stat(self.db_path)
            except OSError as e:
                raise StoreError(f"{self.db_path}: {e.strerror or e}") from None
            if not stat.S_ISREG(st.st_mode):
                raise StoreError(f"{self.db_path}: not a regular file")
            if not os.access(self.db_path, os.R_OK | os.W_OK):
                raise StoreError(f"{self.db_path}: read-only")
            if st.st_size:
                try:
                    with open(self.db_path, "rb") as fh:
                        head = fh.read(len(SQLITE_HEADER))
                except OSError as e:
                    raise StoreError(f"{self.db_path}: {e.strerror or e}") from None
                if head != SQLITE_HEADER:
                    raise StoreError(f"{self.db_path}: file is not a database")
        try:
            con = self.connect()
        except OSError as e:
            raise StoreError(f"{self.data_dir}: {e.strerror or e}") from None
        try:
            problem = layout_problem(_tables(con))
            if problem:
                raise StoreError(f"{self.db_path}: {problem} "
                                 f"(not a database of this host's records)")
            for table, columns in LAYOUT.items():
                have = {row[1] for row in con.execute(f"PRAGMA table_info({table})")}
                missing = [c for c in columns if c not in have]
                if missing:
                    raise StoreError(f"{self.db_path}: table {table} has no column {missing[0]} "
                                     f"(not a database of this host's records)")
            found = [r[0] for r in con.execute("PRAGMA quick_check")]
            if found != ["ok"]:
                raise StoreError(integrity_line(self.db_path, found))
            saved, con.isolation_level = con.isolation_level, None

            def probe():
                con.execute("BEGIN IMMEDIATE")
                try:
                    con.execute("INSERT INTO batches (started_at, sessions) VALUES ('', 0)")
                finally:
                    con.execute("ROLLBACK")

            try:
                self._retrying(probe)
            finally:
                con.isolation_level = saved
        except sqlite3.DatabaseError as e:
            if getattr(e, "sqlite_errorcode", 0) & 0xFF == sqlite3.SQLITE_CORRUPT:
                raise StoreError(f"{self.db_path}: damaged ({e})") from None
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

    def transaction(self, con, body):
        """body(con) in one IMMEDIATE transaction, tried again while another
        writer holds the lock (up to the store's wait); rolled back on any
        failure or interruption. Returns what body returns."""
        saved, con.isolation_level = con.isolation_level, None

        def attempt():
            con.execute("BEGIN IMMEDIATE")
            try:
                result = body(con)
                con.execute("COMMIT")
            except BaseException:
                if con.in_transaction:
                    try:
                        con.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                raise
            return result

        try:
            return self._retrying(attempt)
        except sqlite3.DatabaseError as e:
            raise StoreError(f"{self.db_path}: {e}") from None
        finally:
            con.isolation_level = saved

    def save_session(self, row, spins, balances, *, stakes=None, pockets=(), extra=None):
        """Store the nine summary values, the host's own columns (`extra`), the
        series and the pockets in one transaction; returns the row id."""
        con = self.connect()
        try:
            return self.transaction(
                con, lambda c: self._insert(c, row, spins, balances, stakes, pockets, extra))
        finally:
            con.close()

    def save_batch(self, sessions, settings=""):
        """Store a run of many sessions: a `batches` row and one sessions row
        (with points and pockets) per item of `sessions`, each a dict with the
        keys row, spins, balances, stakes, pockets, extra; in chunks, as
        BatchWriter does. Returns the batch id and the session ids in order."""
        writer = BatchWriter(self, len(sessions), settings, keep_ids=True)
        try:
            for s in sessions:
                writer.add(s)
            writer.finish()
        finally:
            writer.close()
        return writer.batch_id, writer.ids

    # --- reading --------------------------------------------------------

    def _reading(self):
        try:
            return self.reader()
        except StoreError:
            if not os.path.exists(self.db_path):
                raise LookupError(f"no database {self.db_path}") from None
            raise

    def session(self, row_id):
        """The stored summary (a dict) and its points, for readers and tests."""
        con = self._reading()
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

    @staticmethod
    def _complete(rec):
        # An older layout reads back with the newer columns empty.
        for column in LAYOUT["sessions"]:
            rec.setdefault(column, None)
        return rec

    def record(self, row_id):
        """Everything stored for one session: every column, and the points
        (spin, balance, stake) and pockets."""
        con = self._reading()
        try:
            con.row_factory = sqlite3.Row
            found = con.execute("SELECT * FROM sessions WHERE id = ?", (row_id,)).fetchone()
            if found is None:
                raise LookupError(f"no session {row_id} in {self.db_path}")
            rec = self._complete(dict(found))
            tables = _tables(con)
            stake = "stake" if "stake" in tables.get("points", ()) else "NULL"
            rec["points"] = [tuple(p) for p in con.execute(
                f"SELECT spin, balance, {stake} FROM points WHERE session_id = ? ORDER BY idx",
                (row_id,))]
            rec["pockets"] = self._pockets(con, row_id) if "pockets" in tables else []
        finally:
            con.close()
        return rec

    @staticmethod
    def _pockets(con, row_id):
        return [p for (p,) in con.execute(
            "SELECT pocket FROM pockets WHERE session_id = ? ORDER BY idx", (row_id,))]

    @staticmethod
    def pockets_of(con, row_id, where):
        """The pockets of a stored session through a connection of the caller,
        each checked to be a pocket the table can deal (a whole number 0 to 36):
        anything else is refused (StoreError) with its session and index."""
        Store._check_layout(con, where)
        if con.execute("SELECT 1 FROM sessions WHERE id = ?", (row_id,)).fetchone() is None:
            raise LookupError(f"no session {row_id} in {where}")
        if "pockets" not in _tables(con):
            return []
        pockets = []
        for idx, pocket in con.execute(
                "SELECT idx, pocket FROM pockets WHERE session_id = ? ORDER BY idx", (row_id,)):
            if type(pocket) is not int or not 0 <= pocket <= 36:
                raise StoreError(f"{where}: session {row_id}, pocket {idx}: "
                                 f"{_stored_kind(pocket)} is not a pocket 0 to 36")
            pockets.append(pocket)
        return pockets

    @staticmethod
    def _check_layout(con, where):
        tables = _tables(con)
        problem = layout_problem(tables)
        if problem or not tables:
            raise StoreError(f"{where}: {problem or 'no tables'} "
                             f"(not a database of this host's records)")

    @staticmethod
    def setting_of(con, row_id, where):
        """A stored session's own setting (base_unit, initial_balance, goal,
        max_loss; None for a column an older layout lacks or left empty),
        through a connection of the caller. A value that is not a number is
        refused (StoreError) with its session and column."""
        Store._check_layout(con, where)
        columns = ("base_unit", "initial_balance", "goal", "max_loss")
        present = [c for c in columns if c in _tables(con)["sessions"]]
        found = con.execute(f"SELECT {', '.join(present)} FROM sessions WHERE id = ?",
                            (row_id,)).fetchone()
        if found is None:
            raise LookupError(f"no session {row_id} in {where}")
        setting = dict.fromkeys(columns)
        for column, value in zip(present, found):
            if value is not None and type(value) not in (int, float):
                raise StoreError(f"{where}: session {row_id}, {column}: "
                                 f"{_stored_kind(value)} is not an amount")
            setting[column] = value
        return setting

    def pockets(self, row_id):
        """The pockets dealt in a stored session, the previous result first."""
        con = self._reading()
        try:
            return self.pockets_of(con, row_id, self.db_path)
        finally:
            con.close()

    def batch_sessions(self, batch_id):
        """The sessions rows of one batch, as dicts, in the order they were played."""
        con = self._reading()
        try:
            con.row_factory = sqlite3.Row
            return [self._complete(dict(r)) for r in con.execute(
                "SELECT * FROM sessions WHERE batch_id = ? ORDER BY id", (batch_id,))]
        finally:
            con.close()

    def batch(self, batch_id):
        """The batches row of one batch, as a dict (finished_at None: not finished)."""
        con = self._reading()
        try:
            con.row_factory = sqlite3.Row
            found = con.execute("SELECT * FROM batches WHERE id = ?", (batch_id,)).fetchone()
            if found is None:
                raise LookupError(f"no batch {batch_id} in {self.db_path}")
            return dict(found)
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


class BatchWriter:
    """A batch's sessions stored as they come, in chunks.

    `open` stores the batches row (unfinished); `add` keeps a session until
    CHUNK_SESSIONS are waiting or CHUNK_SECONDS have passed since the last
    commit, then stores them in one transaction; `finish` stores the rest and
    marks the batch finished in the same transaction. A chunk is either stored
    whole (sessions with their points and pockets) or not at all, so a batch
    stopped at any point keeps every chunk committed before, marked unfinished.

    Memory is one chunk of sessions, whatever the batch's size: the ids are
    kept only as their count, first and last (all of them with keep_ids)."""

    def __init__(self, store, planned, settings="", *, chunk=None, seconds=None,
                 keep_ids=False):
        self.store = store
        self.planned = planned
        self.settings = settings
        if chunk is None:
            chunk = _env_seconds("CORVANE_STORE_CHUNK_SESSIONS", CHUNK_SESSIONS)
        self.chunk = max(1, int(chunk))
        self.seconds = (_env_seconds("CORVANE_STORE_CHUNK_SECONDS", CHUNK_SECONDS)
                        if seconds is None else seconds)
        self.keep_ids = keep_ids
        self.ids = []
        self.stored = 0
        self.first_id = self.last_id = None
        self.contiguous = True
        self.finished = False
        self.batch_id = None
        self._waiting = []
        self._last_commit = time.monotonic()
        self._con = None

    def open(self):
        if self._con is not None:
            return self
        self._con = self.store.connect()
        self.batch_id = self.store.transaction(self._con, lambda c: c.execute(
            "INSERT INTO batches (started_at, sessions, settings) VALUES (?, ?, ?)",
            (now_iso(), self.planned, self.settings)).lastrowid)
        self._last_commit = time.monotonic()
        return self

    def add(self, session):
        """One finished session: a dict with row, spins, balances, stakes, pockets, extra."""
        self.open()
        self._waiting.append(session)
        if (len(self._waiting) >= self.chunk
                or time.monotonic() - self._last_commit >= self.seconds):
            self.flush()

    def flush(self, *, finish=False):
        self.open()
        waiting = self._waiting
        batch_id = self.batch_id

        def body(con):
            ids = [Store._insert(con, s["row"], s["spins"], s["balances"], s.get("stakes"),
                                 s.get("pockets", ()), s.get("extra"), batch_id)
                   for s in waiting]
            if finish:
                con.execute("UPDATE batches SET finished_at = ? WHERE id = ?",
                            (now_iso(), batch_id))
            return ids

        if not waiting and not finish:
            return
        ids = self.store.transaction(self._con, body)
        self._waiting = []
        self._last_commit = time.monotonic()
        for i in ids:
            if self.last_id is not None and i != self.last_id + 1:
                self.contiguous = False
            if self.first_id is None:
                self.first_id = i
            self.last_id = i
        self.stored += len(ids)
        if self.keep_ids:
            self.ids.extend(ids)
        if finish:
            self.finished = True

    def finish(self):
        """Store what is waiting and mark the batch finished."""
        self.flush(finish=True)

    def close(self):
        """Drop the connection; sessions not yet committed are not stored and
        the batch stays unfinished unless `finish` ran."""
        con, self._con = self._con, None
        if con is not None:
            con.close()

    def salvage(self, seconds=1.0):
        """After an interruption: store what is waiting, waiting for a lock at
        most `seconds`; the batch stays unfinished. False if that failed."""
        if not self._waiting or self._con is None:
            return True
        store = self.store
        saved = store.busy_seconds, store.wait_seconds
        try:
            store.wait_seconds = 0.0
            self._con.execute(f"PRAGMA busy_timeout = {int(seconds * 1000)}")
            (count,) = self._con.execute("SELECT COUNT(*) FROM sessions WHERE batch_id = ?",
                                         (self.batch_id,)).fetchone()
            if count == self.stored + len(self._waiting):
                # The interruption came just after the last commit: they are stored.
                self.stored = count
                self._waiting = []
                return True
            self.flush()
            return True
        except (StoreError, sqlite3.Error, KeyboardInterrupt):
            return False
        finally:
            store.busy_seconds, store.wait_seconds = saved
