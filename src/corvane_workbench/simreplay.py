"""Recorded spins to replay: a text file of pockets, or a session from the database.

A text or CSV file holds pockets 0 to 36, one per line or several on a line
separated by commas; blank lines and everything after a `#` are ignored.
Anything else is refused with its line number. The first pocket is the
result showing on the table when the session starts (the plug-in reads it as
the previous result); each further pocket is the result of one spin.

`DATABASE:SESSION_ID` (for example `corvane-data/corvane.sqlite3:12`) replays
the pockets the table dealt in that stored session, in the same order.
"""
import os
import re
import sqlite3

from corvane_workbench import simstore

TOKEN = re.compile(r"\d{1,2}")


class RecordingError(ValueError):
    """A recording that cannot be replayed; the message names the place."""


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
                raise RecordingError(f"{source}, line {n}: {token!r} is not a pocket 0 to 36")
            pockets.append(int(token))
    if not pockets:
        raise RecordingError(f"{source}: no pockets in the recording")
    return pockets


def split_session_ref(ref):
    """(database path, session id) for DATABASE:ID, else None."""
    head, sep, tail = ref.rpartition(":")
    if sep and tail.isdigit() and head and not os.path.isfile(ref):
        return head, int(tail)
    return None


def load(ref):
    """The pockets of a recording named on the command line."""
    db_ref = split_session_ref(ref)
    if db_ref is not None:
        path, session_id = db_ref
        if not os.path.isfile(path):
            raise RecordingError(f"{path}: no such database")
        store = simstore.Store(os.path.dirname(os.path.abspath(path)))
        store.db_path = os.path.abspath(path)
        try:
            pockets = store.pockets(session_id)
        except LookupError as e:
            raise RecordingError(str(e)) from None
        except (simstore.StoreError, sqlite3.DatabaseError) as e:
            raise RecordingError(str(e)) from None
        if not pockets:
            raise RecordingError(f"{path}: session {session_id} has no recorded pockets "
                                 f"(stored by an earlier version of the host)")
        return pockets, f"{path} session {session_id}"
    try:
        with open(ref, encoding="utf-8") as fh:
            text = fh.read()
    except UnicodeDecodeError:
        raise RecordingError(f"{ref}: not a text file") from None
    except OSError as e:
        raise RecordingError(f"{ref}: {e.strerror or e}") from None
    return parse_pockets(text, ref), ref
