"""Loaded by every interpreter of `make asan` (tools/asan-run puts this folder
on PYTHONPATH).

The sanitizer runtimes are in this process already (preloaded by the
interpreter's wrapper, build-asan/venv/bin/python-asan); LD_PRELOAD is taken
out of the environment so that programs the tests start (compilers, cmake)
run without them. A child interpreter started through sys.executable goes
through the wrapper and gets them again.

A process that gives up root can no longer read the interpreter's own files
(they may sit under root's home), so LeakSanitizer could not name the frames
of its exit-time report and no suppression would match. Such a process has
its leak check done right before the privileges go, while it still can; the
exit-time check is then skipped for it. Address and undefined-behaviour checks
go on as before.
"""
import ctypes
import functools
import os


def _check_leaks_now():
    try:
        check = ctypes.CDLL(None).__lsan_do_leak_check
    except (OSError, AttributeError):
        return
    check()


def _checked_first(fn):
    @functools.wraps(fn)
    def wrapper(*args):
        if os.geteuid() == 0:
            _check_leaks_now()
        return fn(*args)

    return wrapper


os.environ.pop("LD_PRELOAD", None)

for _name in ("setuid", "seteuid", "setreuid", "setresuid"):
    if hasattr(os, _name):
        setattr(os, _name, _checked_first(getattr(os, _name)))
