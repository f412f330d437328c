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
import sys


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


# numpy (under matplotlib, which the live graph uses) drops references in its
# module set-up that surface as leaks once the interpreter is torn down, and
# the fast unwinder cannot see numpy in those stacks to suppress them. What
# its import allocates is left out of leak checking (the runtime's own
# per-thread switch, around the import of the package only).
def _runtime(name):
    try:
        return getattr(ctypes.CDLL(None), name)
    except (OSError, AttributeError):
        return None


class _LeakQuietImport:
    quiet = {"numpy"}

    def find_spec(self, name, path=None, target=None):
        if name not in self.quiet:
            return None
        disable, enable = _runtime("__lsan_disable"), _runtime("__lsan_enable")
        if disable is None or enable is None:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                break
        else:
            return None
        real = spec.loader

        class Loader:
            def create_module(self, spec):
                return real.create_module(spec)

            def exec_module(self, module):
                disable()
                try:
                    real.exec_module(module)
                finally:
                    enable()

            def __getattr__(self, attr):
                return getattr(real, attr)

        spec.loader = Loader()
        return spec


sys.meta_path.insert(0, _LeakQuietImport())

for _name in ("setuid", "seteuid", "setreuid", "setresuid"):
    if hasattr(os, _name):
        setattr(os, _name, _checked_first(getattr(os, _name)))
