"""Recorded spins to replay: a text file of pockets, or a session from the database.

A text or CSV file holds pockets 0 to 36, one per line or several on a line
separated by commas; blank lines and everything after a `#` are ignored.
Anything else is refused with its line number. The first pocket is the
result showing on the table when the session starts (the plug-in reads it as
the previous result); each further pocket is the result of one spin. The file
is UTF-8 (a byte-order mark at its start is allowed) and at most
MAX_RECORDING_BYTES long; only a regular file is read (a named pipe, a device
or a directory is refused with its name).

`DATABASE:SESSION_ID` (for example `corvane-data/corvane.sqlite3:12`) replays
the pockets the table dealt in that stored session, in the same order. The
database is opened read-only: a replay never creates, migrates or changes it,
and a file that is not a database of this host's records is refused as it is.
Every stored pocket is checked before anything is dealt: a value that is not
a whole number 0 to 36 is refused with its session and index.

This module is the one reader of recordings for every front end (the
command line and the page): `load_replay` gives the pockets and, for a
stored session, its own setting. A RecordingError's `unquoted` message names
the place (file and line, session and index) without quoting the file, for
a front end that must not show what a file holds.
"""
import os
import re
import sqlite3

from corvane_odds import outputs
from corvane_workbench import simstore

TOKEN = re.compile(r"\d{1,2}")
# About five million pockets; a session plays at most --max-rounds of them.
MAX_RECORDING_BYTES = 16 * 1024 * 1024


class RecordingError(ValueError):
    """A recording that cannot be replayed; the message names the place.
    `unquoted`: the same without anything quoted from the file."""

    def __init__(self, message, unquoted=None):
        super().__init__(message)
        self.unquoted = message if unquoted is None else unquoted


class Replay:
    """What a recording deals: `pockets`, `source` (a name for it) and, for a
    stored session, `setting` (its base_unit, initial_balance, goal and
    max_loss as stored; None for a file)."""

    def __init__(self, pockets, source, setting=None):
        self.pockets, self.source, self.setting = pockets, source, setting


def parse_pockets(text, source):
    pockets = []
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        for part in line.split(","):
            token = part.strip()
            if not token:
                raise RecordingError(f"{source}, line {n}: an empty value between commas")
            if not TOKEN.fullmatch(token) or int(token) > 36:
                raise RecordingError(f"{source}, line {n}: {token!r} is not a pocket 0 to 36",
                                     f"{source}, line {n}: not a pocket 0 to 36 (one pocket "
                                     f"a value, values separated by commas)")
            pockets.append(int(token))
    if not pockets:
        raise RecordingError(f"{source}: no pockets in the recording")
    return pockets


def split_session_ref(ref):
    """(database path, session id) for DATABASE:ID, else None."""
    head, sep, tail = ref.rpartition(":")
    if sep and tail.isdigit() and head and not os.path.lexists(ref):
        return head, int(tail)
    return None


def input_path(ref):
    """The file a recording reference reads (the database of DATABASE:ID)."""
    db_ref = split_session_ref(ref)
    return db_ref[0] if db_ref is not None else ref


def load(ref):
    """The pockets of a recording named on the command line, and a name for it."""
    replay = load_replay(ref)
    return replay.pockets, replay.source


def load_replay(ref):
    """The Replay of a recording file or DATABASE:SESSION_ID, every check made
    before anything is dealt (RecordingError otherwise)."""
    db_ref = split_session_ref(ref)
    if db_ref is not None:
        path, session_id = db_ref
        if not os.path.lexists(path):
            raise RecordingError(f"{path}: no such database")
        if not simstore.fits_integer(session_id):
            raise RecordingError(f"{path}: no session {session_id} (no such row number)")
        try:
            con = simstore.open_readonly(path)
        except simstore.StoreError as e:
            raise RecordingError(str(e)) from None
        try:
            pockets = simstore.Store.pockets_of(con, session_id, path)
            setting = simstore.Store.setting_of(con, session_id, path)
        except LookupError as e:
            raise RecordingError(str(e)) from None
        except (simstore.StoreError, sqlite3.DatabaseError) as e:
            raise RecordingError(f"{path}: {e}" if isinstance(e, sqlite3.DatabaseError)
                                 else str(e)) from None
        finally:
            con.close()
        if not pockets:
            raise RecordingError(f"{path}: session {session_id} has no recorded pockets "
                                 f"(stored by an earlier version of the host)")
        return Replay(pockets, f"{path} session {session_id}", setting)
    try:
        data = outputs.read_input(ref, what="recording", limit=MAX_RECORDING_BYTES)
    except outputs.InputError as e:
        raise RecordingError(str(e).removeprefix("recording ")) from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise RecordingError(f"{ref}: not a text file") from None
    return Replay(parse_pockets(text, ref), ref)
