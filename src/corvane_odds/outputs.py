"""Where a run writes: every output path checked before any work starts, and
written beside its target and swapped in only when complete.

Shared by the odds tool and the workbench; plain Python, no numpy.
"""
import contextlib
import os
import stat
import tempfile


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


def check_output(path, *, what, inputs=()):
    """Refuse, with one line, an output path the run could not write or one
    that is also among `inputs` (the files the run reads or keeps: its
    database, a recording). Nothing is created or changed."""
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


@contextlib.contextmanager
def replacing(path, mode="w", **open_args):
    """Open a temporary file beside `path` for writing; on a clean exit it is
    flushed to disk and renamed over `path`, on any error it is removed and
    `path` is left as it was."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=".tmp")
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
