import os
import signal
import sys

import pytest

# Started as a background job of a non-interactive shell, the interpreter finds
# SIGINT ignored and installs no KeyboardInterrupt handler (and every child
# would inherit the ignoring): the Ctrl-C cases need it as a terminal gives it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# One BLAS thread per process, set before numpy loads (here and in every child
# process): the suite runs a process per core, and OpenBLAS's threads in each of
# them only fight over the same cores (the reference chain's sparse solves ran
# several times slower that way, serially too).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import corvane_workbench  # noqa: E402

# The host's modules are the workbench's stand-ins, put on the path for this process only.
corvane_workbench.use_simulated_host()

from tests.support.installer_fixture import installer  # noqa: E402,F401  (the fixture, for every module)


@pytest.fixture(scope="module")
def xserver():
    """A private X server for one module's window tests (skips where Xvfb or xdotool is missing)."""
    from tests.support.xserver import start_xvfb, stop_xvfb

    proc, server = start_xvfb()
    yield server
    stop_xvfb(proc)


WIDE_SCOPES = ("module", "package", "class")


def pytest_collection_modifyitems(config, items):
    """Under xdist (`--dist loadgroup`, in the pytest options), the cases that
    share a module-scoped fixture go to one worker: the fixture is made once,
    not once in each worker that draws one of them (a wheel built in build/
    twice at once, an X server or a browser per worker), and a case that reads
    what the cases before it left in the fixture still runs after them. A
    parametrized fixture groups by its parameter, so its parameters still
    spread. Every other case spreads alone."""
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        indices = getattr(getattr(item, "callspec", None), "indices", {})
        wide = sorted(name for name, defs in info.name2fixturedefs.items()
                      if defs and defs[-1].scope in WIDE_SCOPES)
        if wide:
            params = [f"{name}[{indices[name]}]" for name in wide if name in indices]
            item.add_marker(pytest.mark.xdist_group("|".join([item.nodeid.split("::")[0], *params])))
