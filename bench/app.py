"""The page's speed, measured in headless Chromium: from a changed setting
(the click on Compute) to the plan's exact chance drawn in `plan-won`,
timed by the browser's own clock (a MutationObserver, no Selenium round trip).

Each run asks for a setting the server has not seen (the dozen maximum moves
by one, above every stake these plans place), so every figure includes the
solve; the figure for a setting asked again (kept on the server) is shown too,
and beside each the solve alone in this process.

    python -m bench.app [--runs N]   (from the project root)

`--load`: the page under load, over raw HTTP (no browser): LOAD_CLIENTS
clients each ask for a huge setting at once and keep polling it (as open tabs
do); while they run, the default setting is asked for and timed to its Won
drawn. Reported: the server's worker processes (most seen at once), the
server's peak memory (its own, and with its workers), the jobs it started,
and the time to the default setting's answer.

    python -m bench.app --load [--clients 40] [--seconds 20]
"""
import argparse
import os
import statistics
import sys
import time

from tests.support.browser import DASH, Server, make_browser, set_field, wait_for

SETTINGS = [("the default table", (1, 100, 20, 50), 0.5),
            ("unit 1, balance 1000, goal 200, max loss 500", (1, 1000, 200, 500), 3.0)]

# Resolves with the milliseconds from the click to plan-won's new text, once
# the setting line names the setting asked for.
TIMED_CLICK = r"""
const [line, done] = [arguments[0], arguments[arguments.length - 1]];
const won = document.getElementById('plan-won');
const setting = document.getElementById('plan-setting');
let t0 = null;
const check = () => {
  if (t0 !== null && setting.textContent === line && won.textContent !== '—') {
    observer.disconnect();
    done(performance.now() - t0);
  }
};
const observer = new MutationObserver(check);
observer.observe(document.body, {subtree: true, childList: true, characterData: true});
t0 = performance.now();
document.getElementById('compute').click();
"""


# Resolves with the milliseconds from a section's button to its progress
# saying done (the result drawn in the same answer).
TIMED_SECTION = r"""
const [button, progress, done] = arguments;
const shown = document.getElementById(progress);
let t0 = null;
const check = () => {
  if (t0 !== null && shown.textContent.startsWith('done')) {
    observer.disconnect();
    done(performance.now() - t0);
  }
};
const observer = new MutationObserver(check);
observer.observe(document.body, {subtree: true, childList: true, characterData: true});
t0 = performance.now();
shown.textContent = '';
document.getElementById(button).click();
"""

# A section of the page, its button and its progress line, at the default table.
SECTIONS = [("the curve", "units-compute", "units-progress"),
            ("the map", "map-compute", "map-progress"),
            ("a session", "play-session", "session-progress"),
            ("a batch of 500 sessions", "batch-play", "batch-progress")]


def set_fields(d, values):
    """Typed as a person types them; the Tab at the end leaves the last field,
    which commits its value (the fields send theirs when left)."""
    from selenium.webdriver.common.keys import Keys

    for field, value in values.items():
        set_field(d, field, value)
        d.find_element("id", field).send_keys(Keys.TAB)


def line_of(unit, played, balance, goal, max_loss, dozen_max):
    plays = "" if played == unit else f" (plays {played:g})"
    return (f"base unit {unit:g}{plays}, balance {balance:g}, goal {goal:g}, "
            f"max loss {max_loss:g}, chips 0.1, 0.5, 1, 5, dozen maximum {dozen_max:g}")


LOAD_CLIENTS = 40


def _memory(pid, key):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def load(clients, seconds):
    """The page's server under `clients` concurrent huge settings: figures as a dict."""
    import pathlib
    import tempfile
    import threading

    from tests.support.pageclient import HUGE, PageClient, worker_processes

    with tempfile.TemporaryDirectory() as tmp:
        server = Server(pathlib.Path(tmp))
        pid = server.proc.pid
        stop = threading.Event()
        seen = {"workers": 0, "total_rss": 0, "errors": []}

        def sample():
            while not stop.is_set():
                kids = worker_processes(pid)
                seen["workers"] = max(seen["workers"], len(kids))
                try:
                    total = _memory(pid, "VmRSS") + sum(k[1] for k in kids)
                except OSError:
                    break
                seen["total_rss"] = max(seen["total_rss"], total)
                stop.wait(0.1)

        def tab(i):
            try:
                c = PageClient(server.url)
                ids = c.start_setting(dict(HUGE, balance=str(int(HUGE["balance"]) + i)))
                drawn, tick = None, 0
                while not stop.is_set():
                    _, drawn = c.draw_setting(ids, drawn, tick)
                    tick += 1
                    stop.wait(1.0)
            except Exception as e:  # noqa: BLE001 -- a refused or failed client is a figure
                seen["errors"].append(f"{type(e).__name__}: {e}")

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            me = PageClient(server.url)
            tabs = [threading.Thread(target=tab, args=(i,), daemon=True) for i in range(clients)]
            for t in tabs:
                t.start()
            time.sleep(2.0)
            answered, won = me.answer({}, timeout=max(60, seconds))
            busy = me.status()
            time.sleep(max(0.0, seconds - 2.0 - answered))
            figures = {"clients": clients, "default_seconds": answered, "default_won": won,
                       "workers_most": seen["workers"],
                       "running_then": sum(1 for j in busy["running"] if not j.get("waiting")),
                       "waiting_then": sum(1 for j in busy["running"] if j.get("waiting")),
                       "started": busy["started"],
                       "server_peak_bytes": _memory(pid, "VmHWM"),
                       "with_workers_peak_bytes": seen["total_rss"],
                       "client_errors": sorted(set(seen["errors"]))[:3]}
        finally:
            stop.set()
            server.interrupt(timeout=30)
            server.stop()
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--load", action="store_true", help="the page under concurrent huge settings")
    ap.add_argument("--clients", type=int, default=LOAD_CLIENTS)
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    if args.load:
        f = load(args.clients, args.seconds)
        mb = 1024 * 1024
        print(f"{f['clients']} concurrent huge settings: the default setting answered in "
              f"{f['default_seconds']:.3f} s (Won {f['default_won']}); worker processes at "
              f"most {f['workers_most']} at once; jobs then: {f['running_then']} running, "
              f"{f['waiting_then']} waiting, {f['started']} started; server peak "
              f"{f['server_peak_bytes'] / mb:.0f} MB, "
              f"server and workers {f['with_workers_peak_bytes'] / mb:.0f} MB at most; "
              f"client errors {f['client_errors']}")
        return 0
    import tempfile

    from tests.support.browser import CHROMEDRIVER, CHROMIUM
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        print(f"bench.app: skipped: {missing[0]} missing (Debian's chromium and "
              f"chromium-driver)", file=sys.stderr)
        return 0

    from corvane_odds import api
    from corvane_odds.settings import Setting

    with tempfile.TemporaryDirectory() as tmp:
        import pathlib

        server = Server(pathlib.Path(tmp))
        d = make_browser()
        d.set_script_timeout(120)
        try:
            t = time.perf_counter()
            d.get(server.url)
            wait_for(d, lambda d: d.find_elements("id", "plan-won")
                     and d.find_element("id", "plan-won").text != DASH, 60)
            print(f"page load to the default table's chance drawn: "
                  f"{time.perf_counter() - t:.3f} s (Selenium's clock, page and scripts "
                  f"included)")
            maxima_seen = []
            for name, (unit, balance, goal, max_loss), aim in SETTINGS:
                fresh, maxima = [], []
                for i in range(args.runs):
                    dozen_max = 1001 + i + 100 * len(maxima_seen)
                    maxima.append(dozen_max)
                    set_fields(d, {"base-unit": unit, "balance": balance, "goal": goal,
                                   "max-loss": max_loss, "dozen-max": dozen_max})
                    played = Setting(unit, balance, goal, max_loss).unit
                    ms = d.execute_async_script(
                        TIMED_CLICK, line_of(unit, played, balance, goal, max_loss, dozen_max))
                    fresh.append(ms / 1000)
                maxima_seen.extend(maxima)
                # The first of these settings again: kept on the server.
                set_fields(d, {"dozen-max": maxima[0]})
                kept = d.execute_async_script(
                    TIMED_CLICK, line_of(unit, played, balance, goal, max_loss, maxima[0])) / 1000
                t = time.perf_counter()
                api.plan_odds(unit, balance, goal, max_loss)
                solve = time.perf_counter() - t
                med = statistics.median(fresh)
                print(f"{name} {(unit, balance, goal, max_loss)}: changed setting to chance "
                      f"drawn, median {med:.3f} s of {args.runs} (min {min(fresh):.3f}, max "
                      f"{max(fresh):.3f}; aim < {aim} s: {'met' if med < aim else 'MISSED'}); "
                      f"kept result {kept:.3f} s; the solve alone {solve:.3f} s")
            for name, button, progress in SECTIONS:
                times = []
                for i in range(args.runs):
                    # A dozen maximum the server has not seen: nothing kept.
                    set_fields(d, {"base-unit": 1, "balance": 100, "goal": 20, "max-loss": 50,
                                   "dozen-max": 2001 + i + 100 * SECTIONS.index(
                                       (name, button, progress))})
                    times.append(d.execute_async_script(TIMED_SECTION, button, progress) / 1000)
                print(f"{name}: click to its answer drawn, median "
                      f"{statistics.median(times):.3f} s of {args.runs} (min {min(times):.3f}, "
                      f"max {max(times):.3f})")
        finally:
            d.quit()
            server.interrupt()
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
