"""Where a run writes: every output path checked before any work starts, and
written beside its target and swapped in only when complete.

Shared by the odds tool and the workbench; plain Python, no numpy.
"""
import contextlib
import os
import stat
import sys
import tempfile
import time

try:
    import fcntl
except ImportError:         # Windows: no advisory locks; the age alone decides
    fcntl = None

# A temporary file of ours untouched this long, and not locked by its writer,
# was left by a write that was killed; the next write to the same file removes it.
STALE_SECONDS = 15 * 60
# tempfile.mkstemp's names: the prefix, eight of these, the suffix.
_TEMP_CHARS = frozenset("abcdefghijklmnopqrstuvwxyz0123456789_")
_TEMP_RANDOM = 8
# SQLite keeps these files beside a database, named after it: a rollback
# journal that the next connection plays back into the database (or deletes,
# when it is not one), and a write-ahead log with its index. A file of ours
# at such a name would be taken for one of them.
SQLITE_SIDE_FILES = {"-journal": "rollback journal", "-wal": "write-ahead log",
                     "-shm": "write-ahead log's index"}
SQLITE_HEADER = b"SQLite format 3\0"


class OutputError(ValueError):
    """An output path the run cannot or must not write (one line, for the user)."""


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def same_file(a, b):
    """Whether two paths name one existing file (by device and inode, so a
    second name, a symlink or a relative path counts as the same file)."""
    ia = _identity(a)
    return ia is not None and ia == _identity(b)


def _same_folder(a, b):
    if os.path.normcase(os.path.abspath(a)) == os.path.normcase(os.path.abspath(b)):
        return True
    return same_file(a, b)


def _is_sqlite_database(path):
    """Whether `path` is a regular file that starts as every SQLite database
    does (read without following a link's target into a pipe or a device)."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)
                     | getattr(os, "O_BINARY", 0))
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        return os.read(fd, len(SQLITE_HEADER)) == SQLITE_HEADER
    except OSError:
        return False
    finally:
        os.close(fd)


def sqlite_side_file(path, databases=()):
    """(database, what SQLite keeps there) when `path` names one of SQLite's
    own files of a database: the database's file name followed by -journal,
    -wal or -shm, in the database's folder. The databases are those given
    (the run's own, existing or not yet) and any SQLite database already in
    that folder. Names are compared without regard to case, as the file
    systems of Windows and macOS compare them. None otherwise."""
    path = os.fspath(path)
    folder, name = os.path.split(os.path.abspath(path))
    for suffix, kind in SQLITE_SIDE_FILES.items():
        if not name.casefold().endswith(suffix):
            continue
        base = name[:-len(suffix)]
        if not base:
            continue
        for db in databases:
            if db is None:
                continue
            db = os.fspath(db)
            db_folder, db_name = os.path.split(os.path.abspath(db))
            if db_name.casefold() == base.casefold() and _same_folder(folder, db_folder):
                return db, kind
        beside = os.path.join(folder, base)
        if _is_sqlite_database(beside):
            return beside, kind
    return None


def check_output(path, *, what, inputs=(), databases=()):
    """Refuse, with one line, an output path the run could not write, one
    that is also among `inputs` (the files the run reads or keeps: its
    database, a recording), or one that SQLite would take for a file of its
    own beside one of `databases` or another database in its folder
    (`sqlite_side_file`). Nothing is created or changed."""
    if not path:
        raise OutputError(f"{what}: no file name given")
    path = os.fspath(path)
    if os.path.isdir(path):
        raise OutputError(f"{what} {path!r} is a directory")
    if os.path.lexists(path):
        try:
            st = os.stat(path)
        except OSError as e:
            raise OutputError(f"{what} {path!r} cannot be read: {e.strerror}") from None
        if not stat.S_ISREG(st.st_mode):
            raise OutputError(f"{what} {path!r} is not a regular file")
        if not os.access(path, os.W_OK):
            raise OutputError(f"{what} {path!r} is read-only")
    for other in inputs:
        if other is not None and same_file(path, other):
            raise OutputError(f"{what} {path!r} is also an input of this run ({os.fspath(other)!r})")
    side = sqlite_side_file(path, databases)
    if side is not None:
        db, kind = side
        raise OutputError(f"{what} {path!r} is named as SQLite names the {kind} of the "
                          f"database {db!r}: SQLite would take the file for its own (and "
                          f"overwrite or delete it); choose another name")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OutputError(f"{what} {path!r}: the folder {folder!r} does not exist")
    # The file is written beside its target, so the folder must take a new file:
    # asking the file system is the only test that root, ACLs and read-only mounts agree on.
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".corvane-", suffix=".check")
    except OSError as e:
        raise OutputError(f"{what} {path!r}: the folder {folder!r} is not writable "
                          f"({e.strerror})") from None
    os.close(fd)
    os.unlink(probe)


def _temp_name(base):
    return f".{base}.", ".tmp"


def _lock(fd):
    """Holds the writer's temporary file against the sweep of another process
    (released by the system however the writer ends, a kill too)."""
    if fcntl is not None:
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def remove_stale_temporaries(folder, base, now=None):
    """Removes the temporary files that killed writes to `base` left in
    `folder`; the names removed. Housekeeping: a failure here is passed over."""
    prefix, suffix = _temp_name(base)
    now = time.time() if now is None else now
    removed = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    for name in names:
        middle = name[len(prefix):-len(suffix)]
        if not (name.startswith(prefix) and name.endswith(suffix)
                and len(middle) == _TEMP_RANDOM and set(middle) <= _TEMP_CHARS):
            continue
        temp = os.path.join(folder, name)
        try:
            fd = os.open(temp, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0)
                         | getattr(os, "O_NONBLOCK", 0))
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or now - st.st_mtime < STALE_SECONDS:
                continue
            if fcntl is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue            # its writer is still at work
            os.unlink(temp)
            removed.append(name)
        except OSError:
            continue
        finally:
            os.close(fd)
    return removed


@contextlib.contextmanager
def replacing(path, mode="w", **open_args):
    """Open a temporary file beside `path` for writing; on a clean exit it is
    flushed to disk and renamed over `path`, on any error it is removed and
    `path` is left as it was. What an earlier, killed write to `path` left
    behind is removed first (`remove_stale_temporaries`)."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    remove_stale_temporaries(folder, base)
    prefix, suffix = _temp_name(base)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    _lock(fd)
    try:
        try:
            old_mode = stat.S_IMODE(os.stat(path).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            old_mode = 0o666 & ~umask
        os.chmod(temp, old_mode)
        with os.fdopen(fd, mode, **open_args) as fh:
            fd = None
            yield fh
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(temp, path)
    except BaseException:
        if fd is not None:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


class InputError(ValueError):
    """An input file the run will not read (one line, for the user)."""


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def read_input(path, *, what, limit):
    """The bytes of an input file, read only if it is a regular file of at most
    `limit` bytes. A named pipe, a device, a directory or a socket is refused
    with its name before anything is read from it (it is opened without
    blocking, so a pipe with no writer does not hang the run)."""
    path = os.fspath(path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except IsADirectoryError:
        raise InputError(f"{what} {path!r} is a directory") from None
    except OSError as e:
        raise InputError(f"{what} {path!r}: {e.strerror or e}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise InputError(f"{what} {path!r} is {_kind(st.st_mode)}, not a regular file")
        if st.st_size > limit:
            raise InputError(f"{what} {path!r} is larger than {limit} bytes")
        chunks, size = [], 0
        while size <= limit:
            chunk = os.read(fd, min(1 << 20, limit + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > limit:
            raise InputError(f"{what} {path!r} is larger than {limit} bytes")
        return b"".join(chunks)
    except OSError as e:
        raise InputError(f"{what} {path!r}: {e.strerror or e}") from None
    finally:
        os.close(fd)


def stdout_gone():
    """After a BrokenPipeError (the reader went away: `... | head`): point
    stdout at the null device, so that output still buffered does not fail
    again at exit (the recipe of Python's signal documentation)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
