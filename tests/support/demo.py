"""Running the offline demo runner (python -m corvane_workbench) in a fresh interpreter."""
import os
import subprocess
import sys

DEMO = ["-m", "corvane_workbench"]
AMBERVALE = " " * 44 + '<option value="Ambervale">Ambervale</option> '
CORVANE = " " * 44 + '<option value="Corvane">Corvane</option>'


def demo_env(base=None):
    """The environment of a child that runs the demo runner, the graph window,
    the web page's server or the odds tool the page's tests compare it with.

    Under the sanitizer run LeakSanitizer stays off in such a process:
    its exit-time tracer crashes now and then in a process that has loaded
    matplotlib ("Tracer caught signal 11", about one run in twenty), a fault of
    the tool rather than a finding; and a server stopped by a signal ends with
    the interpreter's own threads still alive, whose states it reports as
    leaked. ASan and UBSan stay on there; leaks of the same session code are
    checked in the test process and by tests/test_leaks.py.
    """
    env = dict(os.environ if base is None else base, PYTHONUNBUFFERED="1")
    if os.environ.get("CORVANE_SANITIZED"):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_demo(*args, timeout=240):
    return subprocess.run([sys.executable, *DEMO, *args], capture_output=True, text=True,
                          timeout=timeout, env=demo_env())
