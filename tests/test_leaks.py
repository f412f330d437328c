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
import sys

from faulty_host import SANITIZED, scaled
from installer_support import installer  # noqa: F401  (fixture)

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# Growth allowed over the measured half of a run. What a leak-free run shows
# here is a few hundred kilobytes at most (allocator and cache noise); a leak
# of one small object per call already passes it at these counts.
RSS_BOUND = 1 << 20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def refcounts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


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


def test_installer_edits_do_not_leak(installer, tmp_path):  # noqa: F811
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
