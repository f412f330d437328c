"""A private X server (Xvfb) for the window tests, driven with xdotool; the
`xserver` fixture of conftest.py starts one per test module.

`.ci/run` installs Debian's xvfb and xdotool when they are missing; where
they still cannot be had, the tests that need them are skipped with the reason.
"""
import os
import select
import shutil
import subprocess
import time

import corvane_workbench

import pytest

HOST_DIR = corvane_workbench.HOST_MODULES


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]


class XServer:
    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def xdo(self, *args, check=True):
        proc = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=30)
        if check and proc.returncode:
            raise RuntimeError(f"xdotool {' '.join(args)} failed: {proc.stderr.strip()}")
        return proc.stdout

    def windows(self, name):
        """Ids of the mapped windows whose title is exactly `name`."""
        out = self.xdo("search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, name, timeout=30.0, besides=(), proc=None):
        """The id of a visible window titled `name` (not one of `besides`), waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            fresh = [w for w in self.windows(name) if w not in besides]
            if fresh:
                return fresh[-1]
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"the program ended (status {proc.returncode}) "
                                     f"before a {name!r} window showed")
            time.sleep(0.05)
        raise AssertionError(f"no {name!r} window within {timeout} s")

    def wait_gone(self, wid, name, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if wid not in self.windows(name):
                return
            time.sleep(0.05)
        raise AssertionError(f"window {wid} ({name!r}) still there after {timeout} s")

    def geometry(self, wid):
        out = self.xdo("getwindowgeometry", "--shell", str(wid))
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, wid=None):
        """The screen, or one window's part of it, as a Pillow image."""
        from PIL import ImageGrab
        shot = ImageGrab.grab(xdisplay=self.display)
        if wid is None:
            return shot
        x, y, w, h = self.geometry(wid)
        return shot.crop((x, y, x + w, y + h))

    def type_into(self, wid, text):
        self.xdo("windowfocus", "--sync", str(wid))
        self.xdo("type", "--delay", "10", text)
        self.xdo("key", "Return")


def start_xvfb():
    if os.name != "posix":
        pytest.skip("the window tests drive an X server (Xvfb, xdotool): POSIX only")
    missing = missing_tools()
    if missing:
        pytest.skip(f"{' and '.join(missing)} not installed (Debian packages xvfb, xdotool; "
                    f".ci/run installs them)")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    try:
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(0.0, left))
            if not ready:
                raise RuntimeError("Xvfb did not report its display within 30 s")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError(f"Xvfb exited with status {proc.wait()}")
            number += chunk
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    finally:
        os.close(read_end)
    return proc, XServer(f":{int(number)}")


def stop_xvfb(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def colour_count(image, ref, tolerance=30):
    """How many pixels of `image` lie within `tolerance` (summed over RGB) of the colour `ref`."""
    colours = image.convert("RGB").getcolors(maxcolors=1 << 24)
    return sum(n for n, c in colours if sum(abs(a - b) for a, b in zip(c, ref)) < tolerance)


CURVE_BLUE = (0x1F, 0x77, 0xB4)    # matplotlib's first colour: the balance curve
STAKE_ORANGE = (0xFF, 0x7F, 0x0E)  # its second: the stakes
