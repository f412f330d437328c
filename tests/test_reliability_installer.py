"""The installer's edit functions under bad arguments, bad files and a failing
file system.

Random combinations of paths that are not text, files that cannot be decoded,
directories, markers and targets of every kind, and failures injected at every
step of the read and of the rewrite (through the module's own `open` and `os`
bindings). Whatever happens: the interpreter survives; an insertion prints at
most one line and raises only what is no ordinary error; a removal prints
nothing and raises the interpreter's exception; the page is either untouched
or exactly what the plain Python edit makes of it, never half written; and
nothing is left beside it.
"""
import contextlib
import io
import os
import pathlib
import random
import shutil
import types

import pytest

import installer_oracle as oracle
from faulty_host import scaled
from installer_support import installer  # noqa: F401  (fixture)

INSERTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
REMOVALS = ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]
TARGET = '<option value="Ambervale">Ambervale</option> '

PIECES = ["<div", "</div>", "<div class='m'>", "{", "}", "function f() {", TARGET, "marker",
          "text", " ", "\t", "é", "€", "\U0001f600", "\n", "\r\n", "\r", "\x00", "\x0b", "\x1c",
          "\u2028"]
RAW_BYTES = [b"\xff", b"\xc3", b"\xe9", b"\x80\x80", b"\xed\xa0\x80"]  # none of them UTF-8


def random_content(rng):
    parts = []
    if rng.random() < 0.5:
        parts.append(rng.choice([f"  {TARGET}\n", "<div marker>\n<div>\n</div>\n</div>\n",
                                 "marker {\n  x {}\n}\n"]).encode())
    for _ in range(rng.randrange(0, 25)):
        if rng.random() < 0.04:
            parts.append(rng.choice(RAW_BYTES))
        else:
            parts.append(rng.choice(PIECES).encode())
    return b"".join(parts)


class Unhappy:
    """An object whose every use as text raises its own exception."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *a):
        raise self.exc

    __str__ = __format__ = __iter__ = __contains__ = __fspath__ = _raise
    __eq__ = __hash__ = _raise

    def __repr__(self):
        return f"Unhappy({self.exc!r})"


class TextSub(str):
    pass


class Opaque:
    def __repr__(self):
        return "Opaque()"


def random_text(rng, pool):
    kind = rng.randrange(12)
    if kind < 6:
        return rng.choice(pool)
    return rng.choice([None, 5, 2.5, b"marker", ["marker"], TextSub(rng.choice(pool)), "\udc80",
                       "", Unhappy(RuntimeError("unhappy text")), Opaque()])


def random_markers(rng):
    words = ["marker", "<div", "{", "text", "", "é", TARGET]
    kind = rng.randrange(12)
    if kind < 4:
        return [rng.choice(words) for _ in range(rng.randrange(0, 4))]
    return rng.choice([
        tuple(rng.choice(words) for _ in range(2)),
        (w for w in ["marker", "{"]),  # walked once only
        "marker",  # a text is walked letter by letter
        {"marker": 1},
        {"marker"},
        ["marker", 5],
        [None],
        [b"marker"],
        5,
        None,
        Unhappy(ValueError("no markers")),
        [TextSub("marker"), Unhappy(KeyError("bad marker"))],
    ])


class Failure:
    """Decides at which step of the file handling an error is injected."""

    STEPS = ["open-read", "readlines", "read-close", "open-temp", "write", "flush", "fsync",
             "close", "replace", "chmod", "stat", "realpath", "fspath", "open-probe"]

    def __init__(self, rng):
        self.step = rng.choice(self.STEPS) if rng.random() < 0.35 else None
        self.after = rng.randrange(3)  # for write: how many writes succeed first
        interrupt = rng.random() < 0.1
        self.exc = (KeyboardInterrupt if interrupt else rng.choice(
            [OSError, PermissionError, ValueError, RuntimeError]))(f"injected at {self.step}")
        self.fired = False

    def at(self, step):
        if step == self.step and not self.fired:
            if step == "write" and self.after > 0:
                self.after -= 1
                return
            self.fired = True
            raise self.exc


class FileProxy:
    def __init__(self, file, failure, writing):
        self._file = file
        self._failure = failure
        self._writing = writing

    def readlines(self):
        self._failure.at("readlines")
        return self._file.readlines()

    def write(self, text):
        self._failure.at("write")
        return self._file.write(text)

    def flush(self):
        self._failure.at("flush")
        return self._file.flush()

    def close(self):
        self._file.close()
        self._failure.at("close" if self._writing else "read-close")

    def __getattr__(self, name):
        return getattr(self._file, name)


def failing_bindings(failure):
    def open_(path, mode="r", *args, **kwargs):
        failure.at("open-read" if mode == "r" else "open-temp")
        return FileProxy(open(path, mode, *args, **kwargs), failure, mode != "r")

    fake_os = types.ModuleType("os")
    fake_os.__dict__.update({k: v for k, v in vars(os).items() if not k.startswith("__")})
    fake_path = types.ModuleType("os.path")
    fake_path.__dict__.update({k: v for k, v in vars(os.path).items() if not k.startswith("__")})
    fake_os.path = fake_path

    def wrap(owner, name, step):
        real = getattr(owner, name)

        def fn(*args, **kwargs):
            failure.at(step)
            return real(*args, **kwargs)

        return fn

    for name, step in [("fsync", "fsync"), ("replace", "replace"), ("chmod", "chmod"),
                       ("stat", "stat"), ("fspath", "fspath"), ("open", "open-probe")]:
        setattr(fake_os, name, wrap(os, name, step))
    fake_path.realpath = wrap(os.path, "realpath", "realpath")
    return {"open": open_, "os": fake_os}


@contextlib.contextmanager
def bound(module, names):
    missing = object()
    saved = {n: module.__dict__.get(n, missing) for n in names}
    try:
        module.__dict__.update(names)
        yield
    finally:
        for n, v in saved.items():
            if v is missing:
                module.__dict__.pop(n, None)
            else:
                module.__dict__[n] = v


def call(fn, args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            fn(*args)
            return out.getvalue(), None
        except BaseException as exc:  # noqa: BLE001 - every way out is checked
            return out.getvalue(), exc


def make_path(rng, folder, page):
    kind = rng.randrange(16)
    if kind < 8:
        return str(page), "page"
    if kind == 8:
        return os.fsencode(page), "page"
    if kind == 9:
        return pathlib.Path(page), "page"
    return rng.choice([
        (str(folder), "folder"),
        (str(folder / "missing.html"), "missing"),
        (None, "odd"),
        (7.5, "odd"),
        (str(page) + "\0", "odd"),
        (Unhappy(OSError("no path")), "odd"),
    ])


def make_extra(name, rng):
    if name in INSERTIONS:
        return (random_text(rng, ["\n    <option>x</option>\n", "code", "", "\n"]),
                random_text(rng, [TARGET, "marker", "text", "{", ""]))
    return (random_markers(rng),)


def test_random_edits_never_half_write(installer, tmp_path):  # noqa: F811
    n = scaled(2500)
    seen = {"printed": 0, "raised": 0, "edited": 0, "untouched": 0, "failures injected": 0}
    for seed in range(n):
        rng = random.Random(seed)
        folder = tmp_path / f"f{seed}"
        folder.mkdir()
        page = folder / "index.html"
        content = random_content(rng)
        name = rng.choice(INSERTIONS + REMOVALS)
        path, path_kind = make_path(rng, folder, page)
        extra_seed = rng.random()
        failure = Failure(rng)

        # First the plain Python edit, on the same path with the real file system.
        page.write_bytes(content)
        ref_out, ref_exc = call(getattr(oracle, name),
                                (path,) + make_extra(name, random.Random(extra_seed)))
        ref_bytes = page.read_bytes()
        page.write_bytes(content)

        extra = make_extra(name, random.Random(extra_seed))
        before = sorted(os.listdir(folder))
        with bound(installer, failing_bindings(failure)):
            out, exc = call(getattr(installer, name), (path,) + extra)
        after = page.read_bytes()
        where = f"seed {seed}: {name}({path!r}, {extra!r}), failure at {failure.step}"

        assert sorted(os.listdir(folder)) == before, where  # nothing left beside the page
        assert not isinstance(exc, SystemError), where
        if exc is not None:
            seen["raised"] += 1
            if name in INSERTIONS:
                # Only what is no ordinary error gets past an insertion.
                assert not isinstance(exc, Exception), f"{where}: raised {exc!r}"
            if not isinstance(exc, Exception):
                assert exc is failure.exc, where
        if name in REMOVALS:
            assert out == "", where
        elif out:
            seen["printed"] += 1
            assert out.count("\n") == 1, where
            assert out.startswith(("An error occurred: ", "Target line '")), where

        if after == content:
            seen["untouched"] += 1
        else:
            # A changed page is the complete new page, from an edit that went through.
            seen["edited"] += 1
            assert path_kind == "page" and exc is None and out == "", where
            assert not failure.fired, where
            assert after == ref_bytes, where
        seen["failures injected"] += failure.fired
        if not failure.fired:
            # Without an injected failure the module says what the plain edit says,
            # and where the plain edit went through, writes what it writes.
            assert out == ref_out, where
            assert type(exc) is type(ref_exc), where
            assert str(exc) == str(ref_exc), where
            if ref_exc is None and ref_out == "":
                assert after == ref_bytes, where
    print(f"\n{n} random edits: {seen}")
    assert seen["edited"] > n // 20 and seen["printed"] > n // 10 and seen["raised"] > n // 20
    assert seen["failures injected"] > n // 10


def test_a_descriptor_is_refused_and_stays_open(installer, tmp_path):  # noqa: F811
    page = tmp_path / "index.html"
    page.write_text(TARGET + "\n")
    fd = os.open(page, os.O_RDONLY)
    try:
        for name in INSERTIONS:
            out, exc = call(getattr(installer, name), (fd, "x", TARGET))
            assert exc is None and out.startswith("An error occurred: ")
        for name in REMOVALS:
            out, exc = call(getattr(installer, name), (fd, ["x"]))
            assert isinstance(exc, TypeError)
        os.fstat(fd)  # still ours
    finally:
        os.close(fd)
    assert page.read_text() == TARGET + "\n"


@pytest.mark.parametrize("name", INSERTIONS + REMOVALS)
def test_interrupt_from_a_marker_or_target_passes_through(installer, tmp_path, name):  # noqa: F811
    page = tmp_path / "index.html"
    page.write_text("a\nb marker\n<div>\n</div>\n")
    before = page.read_bytes()
    exc = KeyboardInterrupt()

    class InterruptingText(str):
        pass

    def markers():
        yield "zzz"
        raise exc

    extra = ("x", Unhappy(exc)) if name in INSERTIONS else (markers(),)
    if name in INSERTIONS:
        # str.__contains__ takes only text; an interrupt must come from the file system then.
        bindings = failing_bindings(types.SimpleNamespace(at=lambda step: (_ for _ in ()).throw(exc)
                                                          if step == "readlines" else None))
        with bound(installer, bindings):
            out, got = call(getattr(installer, name), (str(page), "x", "marker"))
    else:
        out, got = call(getattr(installer, name), (str(page),) + extra)
    assert got is exc and out == ""
    assert page.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["index.html"]
