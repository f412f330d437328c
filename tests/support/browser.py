"""The page in a real browser: a server process of `corvane-odds app` and a
headless Chromium driven by Selenium (Debian's chromium and chromium-driver;
nothing is downloaded at run time). Skips, with the reason, where either is
missing."""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse

import pytest

from tests.support.demo import demo_env

CHROMIUM = os.environ.get("CORVANE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CORVANE_CHROMEDRIVER", "/usr/bin/chromedriver")
DASH = "—"


def need_browser():
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    pytest.importorskip("selenium", reason="the browser tests need selenium (the test extra)")
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            pytest.skip(f"{path} missing (Debian's {package}; .ci/run installs it as root)")


# The page's server with each session played and drawn `argv[1]` seconds late.
SLOWED_SERVER = """
import sys, time
from corvane_page import data, figures
late = float(sys.argv[1])
def later(fn):
    def slowed(*args):
        time.sleep(late)
        return fn(*args)
    return slowed
figures.session_figure = later(figures.session_figure)
data.play_session = later(data.play_session)
from corvane_odds import _launch
sys.argv[1:2] = []
sys.exit(_launch.main())
"""


class Server:
    """`corvane-odds app --port 0` in a process of its own."""

    def __init__(self, tmp_path, slow=0.0, args=()):
        """`slow`: seconds every session takes longer to play, and again to
        draw, as on a machine far busier than this one; `args`: the app
        command's further options."""
        self.err_path = tmp_path / "server.err"
        self._err = open(self.err_path, "w")
        command = ["-m", "corvane_odds", "app", "--port", "0", *args]
        if slow:
            command = ["-c", SLOWED_SERVER, str(slow)] + command[2:]
        self.proc = subprocess.Popen(
            [sys.executable, *command],
            stdout=subprocess.PIPE, stderr=self._err, text=True, cwd=tmp_path, env=demo_env())
        self.banner = self.proc.stdout.readline()
        if "serving on " not in self.banner:
            self.stop()
            raise RuntimeError(f"the server did not start: {self.banner!r} "
                               f"{self.err_path.read_text()!r}")
        # The printed address: the server's root with its token (`?token=`).
        self.url = self.banner.split("serving on ", 1)[1].split()[0]
        parts = urllib.parse.urlsplit(self.url)
        self.base = f"{parts.scheme}://{parts.netloc}/"
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def address(self, path):
        """The address of `path` on the server, with its token."""
        return f"{self.base}{path}?token={self.token}"

    def status(self):
        import urllib.request

        with urllib.request.urlopen(self.address("_corvane/status"), timeout=10) as r:
            return json.loads(r.read())

    def interrupt(self, timeout=15, times=1):
        """Ctrl-C as a terminal sends it (`times` in quick succession, as an
        impatient person presses it); the exit status."""
        for i in range(times):
            if i:
                time.sleep(0.02)
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        finally:
            self._close()

    def _close(self):
        if not self._err.closed:
            self._err.close()
        if self.proc.stdout is not None and not self.proc.stdout.closed:
            self.proc.stdout.close()

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        return self.err_path.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._close()


def make_browser(width=1300, height=2000, args=(), phone=False):
    """`args`: more of Chromium's switches; `phone`: the page as a phone of that
    size shows it (its viewport, a touch screen, three device pixels to the
    pixel)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 3.0,
                              "touch": True}})
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", "--hide-scrollbars", *args):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def requested_urls(driver):
    """Every address the page asked for since the last call (the performance log)."""
    urls = []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            urls.append(msg["params"]["request"]["url"])
    return urls


def wait_for(driver, test, timeout=30, what="the page"):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout, poll_frequency=0.02).until(
        lambda d: test(d), message=f"waiting for {what}")


def text(driver, element_id):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.ID, element_id).text


def set_field(driver, element_id, value):
    """Types `value` into a field as a person would (select all, type)."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    el = driver.find_element(By.ID, element_id)
    el.send_keys(Keys.CONTROL, "a")
    el.send_keys(Keys.BACKSPACE)
    el.send_keys(str(value))


def click(driver, element_id):
    from selenium.webdriver.common.by import By

    driver.find_element(By.ID, element_id).click()


def graph_data(driver, element_id):
    """The traces a dcc.Graph drew (plotly's own copy on its div)."""
    return driver.execute_script(
        "const g = document.querySelector('#' + arguments[0] + ' .js-plotly-plot');"
        "return g && g.data ? JSON.parse(JSON.stringify(g.data)) : null;", element_id)


def percent(shown):
    """A percentage as the page shows it ('46.497612 %') as a float."""
    return float(shown.replace("%", "").strip())


def cli_json(*args):
    out = subprocess.run([sys.executable, "-m", "corvane_odds", *args, "--json"],
                         capture_output=True, text=True, timeout=120, env=demo_env())
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


