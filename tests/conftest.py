import os
import sys

import pytest

import corvane_workbench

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
