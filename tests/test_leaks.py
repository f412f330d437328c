"""Reference and memory leaks: every exported function, thousands of times.

Each test calls a function over and over with arguments (and, where the host
answers, host objects) that are not immortal, on its normal paths and on its
failure paths, then checks that `sys.getrefcount` of every one of them is what
it was before, and that the process's resident memory grew by less than a
small bound (`RSS_BOUND`) over the second half of the run, after a warm-up
that fills the interpreter's caches. The bounds are not checked under the
sanitizers, whose allocator keeps freed memory in quarantine.
"""
import contextlib
import gc
import io
import os
import types

import pytest

from tests.support.faulty_host import SANITIZED, scaled
from tests.support.refs import refcounts

# Resident memory as Linux reports it.
pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"),
                                reason="resident memory is read from /proc/self/statm (Linux)")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 0
# Growth allowed over the measured half of a run. What a leak-free run shows
# here is a few hundred kilobytes at most (allocator and cache noise); a leak
# of one small object per call already passes it at these counts.
RSS_BOUND = 1 << 20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def exercise(fn, n, objects, bound=RSS_BOUND):
    """Runs fn() n times; checks reference counts of `objects` and memory growth.
    Returns the growth measured over the second half (bytes)."""
    fn()  # warm-up: first-call caches, interned names
    before = refcounts(objects)
    half = n // 2
    for _ in range(half):
        fn()
    gc.collect()
    start = rss()
    for _ in range(n - half):
        fn()
    gc.collect()
    grown = rss() - start
    after = refcounts(objects)
    assert after == before, list(zip(objects, before, after))
    if not SANITIZED:
        assert grown < bound, f"resident memory grew by {grown} bytes over {n - half} calls"
    return grown


class Number(float):
    """A float that is not immortal and not shared with anything else."""


# ---------------------------------------------------------------------------
# read_data_from_file


def test_data_reader_does_not_leak(tmp_path):
    import Corvane

    good = tmp_path / "data.json"
    good.write_text('{"a": [1, 2.5, "x", null], "b": {"c": true}}')
    empty = tmp_path / "empty.json"
    empty.write_bytes(b"")
    bad = tmp_path / "bad.json"
    bad.write_bytes(b"{\xff")
    paths = [str(good), str(empty), str(bad), str(tmp_path / "missing"), str(tmp_path),
             os.fsencode(good), good]

    def once():
        for p in paths:
            try:
                Corvane.read_data_from_file(p)
            except (OSError, ValueError):
                pass

    grown = exercise(once, scaled(3000), paths)
    print(f"\nread_data_from_file: {len(paths) * scaled(3000)} calls, RSS +{grown} bytes")


# ---------------------------------------------------------------------------
# The installer's edits


def test_installer_edits_do_not_leak(installer, tmp_path):
    page = tmp_path / "index.html"
    base = "<select>\n<div marker>\n  <div>x</div>\n</div>\n  <option>A</option> \n</select>\n"
    path = str(page)
    code = "\n    <option>C</option>\n"
    target = "<option>A</option> "
    missing_target = "<option>Z</option>"
    markers = ["marker", "{never}"]
    bad_code = 12345678  # not text: the write fails, the page stays
    objects = [path, code, target, missing_target, markers, bad_code] + markers
    folder = str(tmp_path / "missing")
    objects.append(folder)

    def once():
        page.write_text(base)
        with contextlib.redirect_stdout(io.StringIO()):
            installer.add_code_after_line(path, code, target)
            installer.add_code_after_two_lines(path, code, target)
            installer.add_code_after_three_lines(path, code, target)
            installer.add_code_after_line(path, code, missing_target)
            installer.add_code_after_line(path, bad_code, target)
            installer.add_code_after_line(folder, code, target)
        installer.delete_blocks_from_html_file(path, markers)
        installer.delete_blocks_from_js_file(path, markers)
        try:
            installer.delete_blocks_from_js_file(path, [None])
        except TypeError:
            pass
        try:
            installer.delete_blocks_from_html_file(folder, markers)
        except OSError:
            pass

    grown = exercise(once, scaled(600), objects)
    print(f"\ninstaller edits: {10 * scaled(600)} calls, RSS +{grown} bytes")


# ---------------------------------------------------------------------------
# The live session, on a host that answers with the same objects every time


class Pocket(int):
    """A result that is not one of the interpreter's shared small ints."""


class ConstHost:
    """A table whose every answer is one of a fixed set of objects, so their
    reference counts can be compared before and after many sessions."""

    def __init__(self):
        import random as _random

        self.rng = _random.Random(0)
        self.units = [0.1, 0.5, 1, 5]
        self.limits = [50.0, 100.0, 150.0, 200.0, 300.0, 1000.0, 2000.0]
        self.yes, self.no = [1], []
        self.pockets = [Pocket(i) for i in range(37)]
        self.duration = type("Duration", (), {})()
        self.combos = {}
        self.window = self._window()
        self.fail_at = None  # name of an operation that raises, for failure paths
        self.state = "open"
        self.pending = None
        self.stored = 0
        self.module = self._module()
        self.graph_module = types.ModuleType("Live_Graph")
        self.graph_module.LiveGraph = lambda title, label, icon, initial: self.window

    def objects(self):
        return ([self.units, self.limits, self.yes, self.no, self.duration, self.window]
                + self.units + self.limits + self.pockets + list(self.combos.values()))

    def _window(self):
        class Window:
            def update_graph(self, label, xs, ys, stake):
                pass

            def keep_alive(self):
                pass

            def run(self):
                pass

        return Window()

    def _module(self):
        host = self
        m = types.ModuleType("Mardell")

        def maybe_fail(name):
            if host.fail_at == name:
                raise RuntimeError(f"{name} failed")

        def get_base_units(casino, table, currency):
            maybe_fail("get_base_units")
            return host.units

        def max_bets(casino, table):
            maybe_fail("max_bets")
            return host.limits

        def find_best_combination(casino, table, currency, amount, version):
            maybe_fail("find_best_combination")
            combo = host.combos.get(amount)
            if combo is None:
                cents = round(amount * 100)
                combo = host.combos[amount] = {0.5: cents // 50, 0.1: (cents % 50) // 10}
            return combo

        def click_at_base_unit(casino, table, currency, bu, balance, initial, version):
            maybe_fail("click_at_base_unit")

        def click_on_twelve(casino, table, dozen):
            maybe_fail("click_on_twelve")

        def is_light(casino, table):
            return host.no

        def mute(casino, table):
            pass

        def speak_message():
            pass

        def result_check(casino, table, one):
            maybe_fail("result_check")
            if host.pending is None:
                return host.pockets[host.rng.randrange(37)]
            r, host.pending = host.pending, None
            return r

        def can_I_bet(casino, table):
            if host.state == "open":
                host.state = "closed"
                return host.yes
            if host.state == "spun":
                host.state = "open"
                return host.yes
            return host.no

        def bet_time_closed(casino, table):
            if host.state == "closed":
                host.state = "spun"
                host.pending = host.pockets[host.rng.randrange(37)]
                return host.yes
            return host.no

        def format_time(seconds):
            return host.duration

        def save_balance(values):
            maybe_fail("save_balance")

        def save_data(row):
            host.stored += 1

        def send_email(*args, from_addr):
            maybe_fail("send_email")

        for fn in [get_base_units, max_bets, find_best_combination, click_at_base_unit,
                   click_on_twelve, is_light, mute, speak_message, result_check, can_I_bet,
                   bet_time_closed, format_time, save_balance, save_data, send_email]:
            setattr(m, fn.__name__, fn)
        return m


def test_live_sessions_do_not_leak(monkeypatch):
    import Corvane
    from tests.support.faulty_host import Recorder, make_clock

    host = ConstHost()
    clock = make_clock()
    quiet = Recorder()
    # Arguments made at run time: none of them is shared or immortal.
    args = ["-".join(["casino", "1"]), "-".join(["table", "2"]), "EUR".lower(), Number(1.0),
            Number(100.0), Number(5.0), Number(10.0), [0], "x@y".upper(), "v".upper()]
    live = [[1], []]
    failures = [None, None, None, "click_on_twelve", "result_check", "max_bets",
                "get_base_units", "save_balance", "send_email", "find_best_combination"]
    for name, value in {"Mardell": host.module, "Live_Graph": host.graph_module, "time": clock,
                        "print": quiet}.items():
        monkeypatch.setattr(Corvane, name, value, raising=False)
    counter = [0]

    def once():
        k = counter[0] = counter[0] + 1
        host.fail_at = failures[k % len(failures)]
        host.state, host.pending = "open", None
        quiet.lines.clear()
        clock.sleeps.clear()
        try:
            Corvane.Corvane_Strategy(*args, live[k % 2])
        except RuntimeError:
            pass

    once()  # fills the combination cache before the counts are taken
    for _ in range(20):
        once()
    objects = args + live + host.objects() + [host.module, clock, quiet]
    n = scaled(2000)
    grown = exercise(once, n, objects)
    assert host.stored > n // 4  # many sessions did end normally
    print(f"\nlive sessions: {n} sessions ({host.stored} stored), RSS +{grown} bytes")


# ---------------------------------------------------------------------------
# The estimators


def test_simulator_does_not_leak():
    import fractions
    import random

    import Corvane

    plain = [Number(1.0), Number(100.0), Number(20.0), Number(50.0)]
    ints = [int("1"), int("1000"), int("300"), int("500")]
    exact = [fractions.Fraction(1, 2), fractions.Fraction(201, 2), fractions.Fraction(5),
             fractions.Fraction(20)]
    bad = [None, "1", Number(1.0), Number(1.0)]
    objects = plain + ints + exact + bad
    random.seed(1)

    def once():
        Corvane.Corvane_Simulator(*plain)
        Corvane.Corvane_Simulator(*ints)
        Corvane.Corvane_Simulator(*exact)
        try:
            Corvane.Corvane_Simulator(*bad)
        except TypeError:
            pass

    grown = exercise(once, scaled(3000), objects)
    print(f"\nCorvane_Simulator: {4 * scaled(3000)} calls, RSS +{grown} bytes")


def test_estimate_and_search_do_not_leak(monkeypatch):
    import Corvane

    # An estimate whose sessions cannot place a first stake costs nothing to run.
    cheap = [Number(10.0), Number(100.0), Number(10.0), Number(100.0), "user".upper()]
    flag = [1]
    # Eligible (not above goal, balance and loss limit) yet too big for a first stake.
    candidates = [Number(7.0), int("8"), Number(50.0), int("1000")]
    host = types.ModuleType("Mardell")
    host.get_base_units = lambda casino, table, currency: candidates
    table = ["-".join(["c", "1"]), "-".join(["t", "1"]), "EUR".lower()]
    objects = cheap + [flag, candidates, host] + candidates + table
    monkeypatch.setattr(Corvane, "Mardell", host)
    monkeypatch.setattr(Corvane, "print", lambda *a: None, raising=False)

    def once():
        Corvane.Corvane_Percentage(*cheap, flag)
        Corvane.Corvane_Percentage(*cheap, [])
        Corvane.Corvane_Optimal_Base_Unit(*table, cheap[1], cheap[2], cheap[3], cheap[4])
        try:
            Corvane.Corvane_Percentage(None, cheap[1], cheap[2], cheap[3], cheap[4], flag)
        except TypeError:
            pass

    grown = exercise(once, scaled(60, minimum=6), objects)
    print(f"\nestimates and searches: {4 * scaled(60, minimum=6)} calls, RSS +{grown} bytes")


def test_estimate_with_a_replaced_simulator_does_not_leak(monkeypatch):
    import Corvane

    answers = ["yes", "no".upper(), Number(1.0)]
    args = [Number(1.0), Number(100.0), Number(10.0), Number(50.0), "u".upper(), [1]]
    state = [0]

    def sim(*a):
        state[0] += 1
        return answers[state[0] % 3]

    monkeypatch.setattr(Corvane, "Corvane_Simulator", sim)
    objects = answers + args + [sim]

    def once():
        Corvane.Corvane_Percentage(*args)

    grown = exercise(once, scaled(60, minimum=6), objects)
    print(f"\nestimates on a replaced simulator: {scaled(60, minimum=6)} x 10000 sessions, "
          f"RSS +{grown} bytes")
