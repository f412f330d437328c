"""read_data_from_file: a JSON data file, where an empty file means no data."""
import builtins
import json
import pathlib

import pytest

import Corvane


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
