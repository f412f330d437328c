import os
import sys

import pytest

# The host's modules are stand-ins from host/; they are never installed.
HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

from installer_support import installer  # noqa: E402,F401  (the fixture, for every module)


@pytest.fixture(scope="module")
def xserver():
    """A private X server for one module's window tests (skips where Xvfb or xdotool is missing)."""
    from simhost_x import start_xvfb, stop_xvfb

    proc, server = start_xvfb()
    yield server
    stop_xvfb(proc)
