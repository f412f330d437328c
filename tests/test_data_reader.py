"""read_data_from_file: a JSON data file, where an empty file means no data.

Then (marked `reliability`) the reader under bad paths, bad files and a
misbehaving environment. The reference is the same function written in Python:

    if os.stat(file_path).st_size == 0:
        return None
    with open(file_path, "r") as file:
        return json.load(file)

Whatever goes wrong must come out as that code's exception (the very object
where one was raised by a replaced binding), with the file closed.
"""
import builtins
import json
import os
import pathlib

import pytest

import Corvane
from tests.support.outcomes import outcome


@pytest.fixture
def opened(monkeypatch):
    """Every file the reader opens, through `open` as the module sees it."""
    files = []

    def recording_open(*args, **kwargs):
        f = builtins.open(*args, **kwargs)
        files.append((args, kwargs, f))
        return f

    monkeypatch.setattr(Corvane, "open", recording_open, raising=False)
    return files


@pytest.mark.parametrize("text, value", [
    ('{"a": 1, "b": [1.5, null, true]}', {"a": 1, "b": [1.5, None, True]}),
    ("[1, 2, 3]", [1, 2, 3]),
    ('"text"', "text"),
    ("12.5", 12.5),
    ("false", False),
    ("null", None),
    ('  {"x": "\\u00e9"}\n', {"x": "\u00e9"}),
])
def test_reads_the_stored_value(tmp_path, opened, text, value):
    path = tmp_path / "data.json"
    path.write_text(text)
    got = Corvane.read_data_from_file(str(path))
    assert got == value and type(got) is type(value)
    [(args, kwargs, f)] = opened
    assert args == (str(path), "r") and kwargs == {} and f.closed


def test_empty_file_is_none_without_opening(tmp_path, opened):
    path = tmp_path / "empty.json"
    path.write_bytes(b"")
    assert Corvane.read_data_from_file(str(path)) is None
    assert opened == []


@pytest.mark.parametrize("text", ["\n", "   ", "{", "nul", "[1,]"])
def test_invalid_content_raises_and_closes(tmp_path, opened, text):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(json.JSONDecodeError):
        Corvane.read_data_from_file(str(path))
    [(_, _, f)] = opened
    assert f.closed


def test_missing_file_fails_before_opening(tmp_path, opened):
    with pytest.raises(FileNotFoundError):
        Corvane.read_data_from_file(str(tmp_path / "nope.json"))
    assert opened == []


@pytest.mark.parametrize("kind", [str, pathlib.Path, lambda p: str(p).encode()])
def test_path_forms(tmp_path, kind):
    path = tmp_path / "d.json"
    path.write_text("[7]")
    assert Corvane.read_data_from_file(kind(path)) == [7]


def test_json_and_os_are_taken_from_the_namespace(tmp_path, monkeypatch, opened):
    path = tmp_path / "d.json"
    path.write_text("[1]")
    error = RuntimeError("reader broke")
    seen = []

    class FakeJson:
        @staticmethod
        def load(f):
            seen.append(f.read())
            raise error

    monkeypatch.setattr(Corvane, "json", FakeJson)
    with pytest.raises(RuntimeError) as info:
        Corvane.read_data_from_file(str(path))
    assert info.value is error and seen == ["[1]"]
    assert opened[0][2].closed

    class FakeOs:
        @staticmethod
        def stat(p):
            seen.append(p)
            return type("St", (), {"st_size": 0})()

    monkeypatch.setattr(Corvane, "os", FakeOs)
    assert Corvane.read_data_from_file("anything") is None
    assert seen[-1] == "anything"


def test_close_error_keeps_the_parse_error_as_context(tmp_path, monkeypatch):
    path = tmp_path / "bad.json"
    path.write_text("{")

    class Handle:
        def __init__(self, f):
            self.f = f

        def read(self, *a):
            return self.f.read(*a)

        def close(self):
            self.f.close()
            raise OSError("close failed")

    monkeypatch.setattr(Corvane, "open", lambda *a: Handle(builtins.open(*a)), raising=False)
    with pytest.raises(OSError, match="close failed") as info:
        Corvane.read_data_from_file(str(path))
    assert isinstance(info.value.__context__, json.JSONDecodeError)


def test_no_handle_left_open(tmp_path):
    # ResourceWarning is an error here: an unclosed file would fail the test run
    path = tmp_path / "d.json"
    path.write_text('{"k": 1}')
    for _ in range(50):
        assert Corvane.read_data_from_file(str(path)) == {"k": 1}
    path.write_text("{")
    for _ in range(50):
        with pytest.raises(ValueError):
            Corvane.read_data_from_file(str(path))


# ---------------------------------------------------------------------------
# Bad paths, bad files and a misbehaving environment (reliability)

def py_read(file_path):
    if os.stat(file_path).st_size == 0:
        return None
    with open(file_path, "r") as file:
        return json.load(file)


class Raiser:
    """Raises its own, unique exception from the named dunder."""

    def __init__(self):
        self.exc = RuntimeError(f"raised by {id(self):#x}")

    def __fspath__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __eq__(self, other):
        raise self.exc

    __hash__ = None


def bad_paths(tmp_path):
    good = tmp_path / "good.json"
    good.write_text('{"a": [1, 2.5, "x", null]}')
    return {
        "none": None,
        "float": 1.5,
        "nan": float("nan"),
        "list": [str(good)],
        "dict": {},
        "object": object(),
        "empty text": "",
        "embedded nul": str(good) + "\0",
        "embedded nul bytes": os.fsencode(good) + b"\0",
        "missing": str(tmp_path / "missing.json"),
        "missing in missing folder": str(tmp_path / "no" / "such" / "file"),
        "directory": str(tmp_path),
        "directory bytes": os.fsencode(tmp_path),
        "bytes": os.fsencode(good),
        "pathlike": good,
        "negative fd": -1,
        "huge int": 10**40,
        "lone surrogate": str(tmp_path / "\udc80.json"),
        "very long": "x" * 100_000,
    }


@pytest.mark.reliability
def test_bad_paths_behave_like_python(tmp_path):
    for name, path in bad_paths(tmp_path).items():
        assert outcome(Corvane.read_data_from_file, path) == outcome(py_read, path), name


@pytest.mark.reliability
@pytest.mark.parametrize(
    "content",
    [
        b"\xff\xfe\x00{",  # not the default encoding
        b'{"a": "\xe9"}',  # latin-1 byte inside a string
        b"\n",
        b"   ",
        b"{",
        b"[1, 2,]",
        b"NaN",
        b"[" * 100_000,  # the JSON reader's own recursion limit
        b'"' + b"x" * 1_000_000 + b'"',
        b"\0",
        b"nulls are not whitespace\0",
    ],
)
def test_bad_content_behaves_like_python(tmp_path, content):
    path = tmp_path / "data.json"
    path.write_bytes(content)
    got = outcome(Corvane.read_data_from_file, str(path))
    assert got == outcome(py_read, str(path))


@pytest.mark.reliability
def test_file_descriptor_path_like_python(tmp_path):
    # os.stat and open both take a descriptor: the file is read and the descriptor closed.
    path = tmp_path / "fd.json"
    path.write_text("[1, 2, 3]")
    fd = os.open(path, os.O_RDONLY)
    assert Corvane.read_data_from_file(fd) == [1, 2, 3]
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.reliability
def test_path_whose_fspath_raises_gives_that_exception():
    path = Raiser()
    with pytest.raises(RuntimeError) as info:
        Corvane.read_data_from_file(path)
    assert info.value is path.exc


class TrackingOpen:
    """Stands in for `open` in the module namespace and remembers every handle."""

    def __init__(self, close_exc=None):
        self.handles = []
        self.close_exc = close_exc

    def __call__(self, *args, **kwargs):
        handle = open(*args, **kwargs)
        if self.close_exc is not None:
            real_close = handle.close
            exc = self.close_exc

            class Wrapped:
                def __getattr__(self, name):
                    return getattr(handle, name)

                def read(self, *a):
                    return handle.read(*a)

                def close(self):
                    real_close()
                    raise exc

            self.handles.append(handle)
            return Wrapped()
        self.handles.append(handle)
        return handle


class FakeJson:
    def __init__(self, load):
        self.load = load


@pytest.fixture
def json_file(tmp_path):
    path = tmp_path / "data.json"
    path.write_text('{"k": 1}')
    return str(path)


@pytest.mark.reliability
def test_handle_closed_after_success_and_after_decode_error(monkeypatch, tmp_path, json_file):
    tracking = TrackingOpen()
    monkeypatch.setattr(Corvane, "open", tracking, raising=False)
    assert Corvane.read_data_from_file(json_file) == {"k": 1}
    bad = tmp_path / "bad.json"
    bad.write_bytes(b"\xff{")
    with pytest.raises(UnicodeDecodeError):
        Corvane.read_data_from_file(str(bad))
    bad.write_text("{nope")
    with pytest.raises(json.JSONDecodeError):
        Corvane.read_data_from_file(str(bad))
    assert len(tracking.handles) == 3
    assert all(h.closed for h in tracking.handles)


@pytest.mark.reliability
def test_loader_exception_is_the_same_object_and_handle_closed(monkeypatch, json_file):
    tracking = TrackingOpen()
    exc = ValueError("unique loader failure")

    def load(file):
        raise exc

    monkeypatch.setattr(Corvane, "open", tracking, raising=False)
    monkeypatch.setattr(Corvane, "json", FakeJson(load))
    with pytest.raises(ValueError) as info:
        Corvane.read_data_from_file(json_file)
    assert info.value is exc
    assert tracking.handles[0].closed


@pytest.mark.reliability
def test_interrupt_inside_loader_passes_through_and_closes(monkeypatch, json_file):
    tracking = TrackingOpen()
    exc = KeyboardInterrupt()

    def load(file):
        raise exc

    monkeypatch.setattr(Corvane, "open", tracking, raising=False)
    monkeypatch.setattr(Corvane, "json", FakeJson(load))
    with pytest.raises(KeyboardInterrupt) as info:
        Corvane.read_data_from_file(json_file)
    assert info.value is exc
    assert tracking.handles[0].closed


@pytest.mark.reliability
def test_close_failure_after_load_failure_chains_like_a_with_block(monkeypatch, json_file):
    load_exc = ValueError("load failed")
    close_exc = OSError("close failed")

    def load(file):
        raise load_exc

    monkeypatch.setattr(Corvane, "open", TrackingOpen(close_exc), raising=False)
    monkeypatch.setattr(Corvane, "json", FakeJson(load))
    with pytest.raises(OSError) as info:
        Corvane.read_data_from_file(json_file)
    assert info.value is close_exc
    assert info.value.__context__ is load_exc


@pytest.mark.reliability
def test_close_failure_after_success_propagates(monkeypatch, json_file):
    close_exc = OSError("close failed")
    monkeypatch.setattr(Corvane, "open", TrackingOpen(close_exc), raising=False)
    with pytest.raises(OSError) as info:
        Corvane.read_data_from_file(json_file)
    assert info.value is close_exc


@pytest.mark.reliability
@pytest.mark.parametrize("loaded", [None, 0, "text", [1], {"a": object()}, float("nan")])
def test_whatever_the_loader_returns_is_returned_unchanged(monkeypatch, json_file, loaded):
    monkeypatch.setattr(Corvane, "json", FakeJson(lambda file: loaded))
    assert Corvane.read_data_from_file(json_file) is loaded


class FakeStatModule:
    def __init__(self, size):
        self.size = size

    def stat(self, path):
        size = self.size

        class Status:
            st_size = size

        return Status()


@pytest.mark.reliability
def test_odd_file_sizes_from_stat(monkeypatch, json_file):
    # A size that is not an integer is compared with 0 as Python would compare it.
    cases = {
        "zero float": (0.0, None),
        "negative zero": (-0.0, None),
        "false": (False, None),
        "nan": (float("nan"), {"k": 1}),
        "text": ("0", {"k": 1}),
        "none": (None, {"k": 1}),
        "huge": (10**100, {"k": 1}),
    }
    for name, (size, expected) in cases.items():
        monkeypatch.setattr(Corvane, "os", FakeStatModule(size))
        assert Corvane.read_data_from_file(json_file) == expected, name


@pytest.mark.reliability
def test_size_whose_comparison_raises(monkeypatch, json_file):
    size = Raiser()
    monkeypatch.setattr(Corvane, "os", FakeStatModule(size))
    with pytest.raises(RuntimeError) as info:
        Corvane.read_data_from_file(json_file)
    assert info.value is size.exc


@pytest.mark.reliability
@pytest.mark.parametrize("name", ["os", "json"])
def test_missing_binding_is_a_name_error(monkeypatch, json_file, name):
    monkeypatch.delattr(Corvane, name)
    with pytest.raises(NameError, match=name):
        Corvane.read_data_from_file(json_file)
