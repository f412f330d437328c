"""The installer module's edit functions, called directly: insertion, block
removal, their argument rules and messages, line ends, bad inputs, and the
rewrite through a temporary file (no page lost, nothing left behind).

Then (marked `reliability`) the edits under bad arguments, bad files and a
failing file system: random combinations of paths that are not text, files
that cannot be decoded, directories, markers and targets of every kind, and
failures injected at every step of the read and of the rewrite (through the
module's own `open` and `os` bindings). Whatever happens: the interpreter
survives; an insertion prints at most one line and raises only what is no
ordinary error; a removal prints nothing and raises the interpreter's
exception; the page is either untouched or exactly what the plain Python edit
makes of it, never half written; and nothing is left beside it.
"""

import contextlib
import io
import os
import pathlib
import random
import stat
import sys
import textwrap
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.oracles import installer as oracle
from tests.support.faulty_host import scaled
from tests.support.installer_fixture import listing, native, run_python
from tests.support.installer_fixture import private_state  # noqa: F401  (fixture)

# A rewrite in place keeps its journal in a state folder of these tests.
pytestmark = pytest.mark.usefixtures("private_state")

INSERTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
REMOVALS = ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]


def outcome(fn, page, data, *args):
    """Runs fn(*args) against `page` holding `data` (None: no page) and returns
    what a caller can see: the page's bytes, the printed text, the exception
    raised (type and text) and the folder's entries."""
    if data is not None:
        page.write_bytes(data)
    out = io.StringIO()
    raised = None
    with contextlib.redirect_stdout(out):
        try:
            fn(*args)
        except Exception as e:  # compared, not swallowed
            raised = (type(e), str(e))
    after = page.read_bytes() if page.is_file() else None
    return after, out.getvalue(), raised, listing(page.parent)


def differential(installer, page, name, data, *args):
    """The module and the plain Python rendition agree on everything visible."""
    ours = outcome(getattr(installer, name), page, data, str(page), *args)
    reference = outcome(getattr(oracle, name), page, data, str(page), *args)
    assert ours == reference
    return ours


# --- module surface -------------------------------------------------------


HTML_DOC = (
    "\n    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    "
)
JS_DOC = (
    "\n    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    "
)


def test_docstrings(installer):
    assert installer.delete_blocks_from_html_file.__doc__ == HTML_DOC
    assert installer.delete_blocks_from_js_file.__doc__ == JS_DOC
    for name in INSERTIONS:
        assert getattr(installer, name).__doc__ is None


@pytest.mark.parametrize(
    "name, params",
    [(n, ["file_path", "code_to_add", "target_line"]) for n in INSERTIONS]
    + [(n, ["file_path", "start_markers"]) for n in REMOVALS],
)
def test_argument_rules(installer, tmp_path, name, params):
    fn = getattr(installer, name)
    page = tmp_path / "page.txt"
    page.write_text("T\n")
    values = {"file_path": str(page), "code_to_add": "X", "target_line": "zz", "start_markers": []}
    args = [values[p] for p in params]

    with contextlib.redirect_stdout(io.StringIO()):
        assert fn(*args) is None
        # By keyword, in any order, and mixed.
        assert fn(**{p: values[p] for p in reversed(params)}) is None
        assert fn(args[0], **{p: values[p] for p in params[1:]}) is None

    with pytest.raises(TypeError, match=rf"^{name}\(\) missing required argument '{params[-1]}' \(pos {len(params)}\)$"):
        fn(*args[:-1])
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most {len(params)} arguments \({len(params) + 1} given\)$"):
        fn(*args, None)
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing required argument '{params[0]}' \(pos 1\)$"):
        fn()
    # A stray keyword in place of a parameter leaves that parameter missing.
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing required argument '{params[-1]}'"):
        fn(*args[:-1], bogus=1)


# --- insertion --------------------------------------------------------------


INSERTION_CASES = [
    # name, file text, code, target, expected text (None: not found, untouched)
    ("add_code_after_line", "a T1\nb T2\nc T3\n", "X\n", "T", "a T1X\nb T2\nc T3\n"),
    ("add_code_after_line", "the Target here\n", "X", "target", None),
    ("add_code_after_line", "the Target here\n", "X", "Target", "the Target hereX"),
    ("add_code_after_line", "<opt>\n", "X", "<opt> ", None),
    ("add_code_after_line", "<opt> \n", "\nX\n", "<opt> ", "<opt> \nX\n"),
    ("add_code_after_line", "a\nb\n", "X", "", "aXb\n"),
    ("add_code_after_line", "", "X", "", None),
    ("add_code_after_line", "T\nnext\n", "X\n", "T", "TX\nnext\n"),
    ("add_code_after_line", "a\nT", "\nC\n", "T", "a\nT\nC\n"),
    ("add_code_after_line", "T\n\n\nz\n", "X", "T", "TX\n\nz\n"),
    ("add_code_after_two_lines", "T\nb\nc\n", "X\n", "T", "T\nb\nX\nc\n"),
    ("add_code_after_two_lines", "a\nT\n", "X", "T", "a\nT\nX"),
    ("add_code_after_two_lines", "T\nb", "X", "T", "T\nbX"),
    ("add_code_after_two_lines", "T\nT\nT\n", "X\n", "T", "T\nT\nX\nT\n"),
    ("add_code_after_three_lines", "T\nb\nc\nd\ne\n", "X\n", "T", "T\nb\nc\nd\nX\ne\n"),
    ("add_code_after_three_lines", "T\nb\n", "X\n", "T", "T\nX\nb\n"),
    ("add_code_after_three_lines", "T\nb\nc\n", "X\n", "T", "T\nX\nb\nc\n"),
    ("add_code_after_three_lines", "a\nT\nb\nc\nd", "X", "T", "a\nT\nb\nc\ndX"),
    ("add_code_after_three_lines", "", "X", "T", None),
]


@pytest.mark.parametrize("name, text, code, target, expected", INSERTION_CASES)
def test_insertion_cases(installer, tmp_path, name, text, code, target, expected):
    page = tmp_path / "page.txt"
    after, printed, raised, entries = differential(installer, page, name, text.encode(), code, target)
    assert raised is None and entries == ["page.txt"]
    if expected is None:
        assert printed == f"Target line '{target}' not found in file. Code not added.\n"
        assert after == text.encode()
        # Not rewritten at all: same file, same modification time.
        identity = page.stat()
        with contextlib.redirect_stdout(io.StringIO()):
            getattr(installer, name)(str(page), code, target)
        assert (page.stat().st_ino, page.stat().st_mtime_ns) == (identity.st_ino, identity.st_mtime_ns)
    else:
        assert printed == ""
        assert after == native(expected)


def test_insertion_repeated_puts_newest_first(installer, tmp_path):
    page = tmp_path / "index.html"
    page.write_text("<ul>\n  <li>A</li>\n</ul>\n")
    for n in (1, 2):
        installer.add_code_after_line(str(page), f"\n  <li>new{n}</li>\n", "<li>A</li>")
    assert page.read_bytes() == native("<ul>\n  <li>A</li>\n  <li>new2</li>\n  <li>new1</li>\n</ul>\n")


@pytest.mark.parametrize("ending", ["\r\n", "\r", "\n"], ids=["crlf", "cr", "lf"])
@pytest.mark.parametrize("name", INSERTIONS)
def test_insertion_line_ends(installer, tmp_path, name, ending):
    text = ending.join(["a", "T ", "b", "c", "d", ""])
    page = tmp_path / "page.txt"
    after, printed, raised, _ = differential(installer, page, name, text.encode(), "\nC\n", "T ")
    assert printed == "" and raised is None
    expected = {
        "add_code_after_line": "a\nT \nC\nb\nc\nd\n",
        "add_code_after_two_lines": "a\nT \nb\n\nC\nc\nd\n",
        "add_code_after_three_lines": "a\nT \nb\nc\nd\n\nC\n",
    }[name]
    assert after == native(expected)
    # Only LF comes back from the read: a CR in the target never matches.
    assert outcome(getattr(installer, name), page, text.encode(), str(page), "X", "T \r")[1].startswith("Target line")


@pytest.mark.parametrize("name", INSERTIONS)
def test_insertion_keeps_bytes_of_other_lines(installer, tmp_path, name):
    # Text that decodes is written back with the very same bytes.
    text = "ä€𝄞 first\nT\nzweite Zeile ß\n\tdritte\n"
    page = tmp_path / "page.txt"
    after, printed, _, _ = differential(installer, page, name, text.encode(), "→", "T")
    assert printed == ""
    for piece in ("ä€𝄞 first", "zweite Zeile ß", "\tdritte", "→"):
        assert piece.encode() in after


# --- block removal -----------------------------------------------------------


REMOVAL_CASES = [
    # name, file text, markers, expected text
    ("delete_blocks_from_html_file", '<div id="m">x</div>\n<p>keep</p>\n', ['id="m"'], "<p>keep</p>\n"),
    ("delete_blocks_from_html_file", "a\nMARK\nb\n", ["MARK"], "a\nb\n"),
    ("delete_blocks_from_html_file", "<div M>\n<div>\n</div>\n</div>\n<p>\n", ["M"], "<p>\n"),
    ("delete_blocks_from_html_file", "<div M1>\n<div M2>\n</div>\n</div>\n", ["M1", "M2"], "</div>\n"),
    ("delete_blocks_from_html_file", "a\n<div M>\nb\nc\n", ["M"], "a\n"),
    (
        "delete_blocks_from_html_file",
        "<div M>\n</div></div>\nkeep\n<div M>\nx\n</div>\ntail\n",
        ["M"],
        "keep\ntail\n",
    ),
    ("delete_blocks_from_html_file", "a\r\nb\r\n", [], "a\nb\n"),
    ("delete_blocks_from_html_file", "a\nb\n<div>\n", [""], ""),
    (
        "delete_blocks_from_html_file",
        "pre <div M>\n<divider>\n</DIV>\n</ div>\n</div>\n</div> post\nkeep\n",
        ["M"],
        "keep\n",
    ),
    ("delete_blocks_from_html_file", "x<div M></div>\nkeep\n", ["zz", "M"], "keep\n"),
    ("delete_blocks_from_html_file", "<div M><div></div>\nin\n</div>\nkeep\n", ["zz", "M"], "keep\n"),
    ("delete_blocks_from_js_file", 'M() {\n  s = "{";\n}\n}\nkeep\n', ["M()"], "keep\n"),
    ("delete_blocks_from_js_file", "M() { // }\nkeep\n", ["M()"], "keep\n"),
    ("delete_blocks_from_js_file", "a\nM {\n/} {/.test(s)\n}\nb\n", ["M"], "a\nb\n"),
    ("delete_blocks_from_js_file", "M {\n<div>\n}\n", ["M"], ""),
    ("delete_blocks_from_js_file", "", ["M"], ""),
]


@pytest.mark.parametrize("name, text, markers, expected", REMOVAL_CASES)
def test_removal_cases(installer, tmp_path, name, text, markers, expected):
    page = tmp_path / "page.txt"
    after, printed, raised, entries = differential(installer, page, name, text.encode(), markers)
    assert (printed, raised, entries) == ("", None, ["page.txt"])
    assert after == native(expected)
    # A second pass has nothing left to remove.
    assert differential(installer, page, name, None, markers)[0] == native(expected)


def test_removal_markers_walked_per_line(installer, tmp_path):
    # Any iterable is walked afresh for each line: a one-shot iterator is spent on the first line.
    page = tmp_path / "page.txt"
    text = b"a\nM\nb\n"
    assert differential(installer, page, "delete_blocks_from_html_file", text, iter(["M"]))[0] == text
    assert differential(installer, page, "delete_blocks_from_html_file", text, ("M",))[0] == b"a\nb\n"
    # A text as the marker collection is its characters.
    assert differential(installer, page, "delete_blocks_from_js_file", b"xy\nq\nyz\n", "zq")[0] == b"xy\n"


# --- differential: random files ---------------------------------------------

FRAGMENTS = ["<div", "</div>", "{", "}", "T", "M", "x", " ", "é", "<divx", "</DIV>", "</ div>"]
ENDINGS = ["\n", "\r\n", "\r"]


@st.composite
def file_texts(draw):
    lines = draw(st.lists(st.lists(st.sampled_from(FRAGMENTS), max_size=5), max_size=8))
    ends = draw(st.lists(st.sampled_from(ENDINGS), min_size=len(lines), max_size=len(lines)))
    parts = ["".join(line) + end for line, end in zip(lines, ends)]
    if parts and draw(st.booleans()):
        parts[-1] = parts[-1].rstrip("\r\n")
    return "".join(parts).encode()


SETTINGS = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(
    name=st.sampled_from(INSERTIONS),
    data=file_texts(),
    code=st.sampled_from(["C", "\nC\n", "", "C\n", "\r\n", "é"]),
    target=st.sampled_from(["T", "", "x", "T ", "Tx", "é", "zz", "\n"]),
)
def test_insertion_matches_reference(installer, tmp_path, name, data, code, target):
    differential(installer, tmp_path / "page.txt", name, data, code, target)


@SETTINGS
@given(
    name=st.sampled_from(REMOVALS),
    data=file_texts(),
    markers=st.lists(st.sampled_from(["M", "", "T", "x", "zz", "<div"]), max_size=3),
)
def test_removal_matches_reference(installer, tmp_path, name, data, markers):
    differential(installer, tmp_path / "page.txt", name, data, markers)


# --- bad inputs ------------------------------------------------------------


def test_insertion_missing_page_creates_nothing(installer, tmp_path):
    page = tmp_path / "index.html"
    for name in INSERTIONS:
        after, printed, raised, entries = differential(installer, page, name, None, "X", "T")
        assert printed == f"An error occurred: [Errno 2] No such file or directory: {str(page)!r}\n"
        assert (after, raised, entries) == (None, None, [])


# Creating a symlink on Windows takes an administrator or developer mode.
needs_symlinks = pytest.mark.skipif(os.name != "posix", reason="symlinks (POSIX; on Windows only with extra rights)")


@needs_symlinks
def test_insertion_dangling_link_creates_nothing(installer, tmp_path):
    page = tmp_path / "index.html"
    page.symlink_to(tmp_path / "gone.html")
    _, printed, raised, entries = outcome(installer.add_code_after_line, page, None, str(page), "X", "")
    assert printed.startswith("An error occurred: [Errno 2]") and raised is None
    assert entries == ["index.html"] and not (tmp_path / "gone.html").exists()


@pytest.mark.parametrize("name", INSERTIONS + REMOVALS)
def test_directory_and_undecodable_page(installer, tmp_path, name):
    args = ("X", "T") if name in INSERTIONS else (["T"],)
    folder = tmp_path / "folder"
    folder.mkdir()
    ours = outcome(getattr(installer, name), folder / "x", None, str(folder), *args)
    reference = outcome(getattr(oracle, name), folder / "x", None, str(folder), *args)
    assert ours == reference
    if name in INSERTIONS:
        assert ours[1].startswith("An error occurred: [Errno 21] Is a directory")
    else:
        assert ours[2][0] is IsADirectoryError

    page = tmp_path / "page.txt"
    bad = b"T line\n\xff\xfe broken \x80\n"
    after, printed, raised, _ = differential(installer, page, name, bad, *args)
    assert after == bad
    if name in INSERTIONS:
        assert printed.startswith("An error occurred: 'utf-8' codec can't decode byte 0xff")
    else:
        assert raised[0] is UnicodeDecodeError


@pytest.mark.parametrize(
    "code, target, message",
    [
        ("X", 5, "'in <string>' requires string as left operand, not int"),
        ("X", b"T", "'in <string>' requires string as left operand, not bytes"),
        # The page is emptied by nothing: the new content never reaches it.
        (5, "T", "write() argument must be str, not int"),
        (["X"], "T", "write() argument must be str, not list"),
        ("\ud800", "T", "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ],
)
@pytest.mark.parametrize("name", INSERTIONS)
def test_insertion_bad_text_arguments(installer, tmp_path, name, code, target, message):
    page = tmp_path / "page.txt"
    data = b"a\nT\nb\nc\nd\n"
    after, printed, raised, entries = outcome(getattr(installer, name), page, data, str(page), code, target)
    assert (after, printed, raised, entries) == (data, f"An error occurred: {message}\n", None, ["page.txt"])


class Shown:
    """A target whose text form is its own."""

    def __format__(self, spec):
        return "<shown>"


def test_insertion_not_found_message_uses_text_form(installer, tmp_path):
    page = tmp_path / "page.txt"
    for target in (Shown(), 3.0, None):
        # An empty page never tests the target; the message shows it as an f-string does.
        ours = outcome(installer.add_code_after_line, page, b"", str(page), "X", target)
        assert ours == outcome(oracle.add_code_after_line, page, b"", str(page), "X", target)
    assert ours[1] == "Target line 'None' not found in file. Code not added.\n"


@pytest.mark.parametrize(
    "file_path, message",
    [
        (3, "expected str, bytes or os.PathLike object, not int"),
        (True, "expected str, bytes or os.PathLike object, not bool"),
        (None, "expected str, bytes or os.PathLike object, not NoneType"),
        ("a\0b", "embedded null byte"),
    ],
)
def test_paths_that_are_not_paths(installer, tmp_path, file_path, message):
    # A file descriptor is refused rather than read and closed under its owner.
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for name in INSERTIONS:
            getattr(installer, name)(file_path, "X", "T")
    assert out.getvalue() == f"An error occurred: {message}\n" * 3
    for name in REMOVALS:
        with pytest.raises((TypeError, ValueError), match=message):
            getattr(installer, name)(file_path, ["T"])
    os.fstat(1)  # still open


@pytest.mark.parametrize("as_path", [bytes, pathlib.Path], ids=["bytes", "pathlike"])
def test_bytes_and_pathlike_paths(installer, tmp_path, as_path):
    page = tmp_path / "page.txt"
    page.write_bytes(b"T\nb\n")
    path = os.fsencode(page) if as_path is bytes else page
    installer.add_code_after_line(path, "X\n", "T")
    installer.delete_blocks_from_js_file(path, ["b"])
    assert page.read_bytes() == native("TX\n")
    page.unlink()
    with pytest.raises(FileNotFoundError) as info:
        installer.delete_blocks_from_html_file(path, [])
    with pytest.raises(FileNotFoundError) as expected:
        open(path)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "markers, error, message",
    [
        ([5], TypeError, "'in <string>' requires string as left operand, not int"),
        (["ok", None], TypeError, "'in <string>' requires string as left operand, not NoneType"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
@pytest.mark.parametrize("name", REMOVALS)
def test_removal_bad_markers(installer, tmp_path, name, markers, error, message):
    page = tmp_path / "page.txt"
    data = b"a\nb\n"
    after, printed, raised, entries = differential(installer, page, name, data, markers)
    assert (after, printed, raised, entries) == (data, "", (error, message), ["page.txt"])


def test_removal_missing_page_creates_nothing(installer, tmp_path):
    page = tmp_path / "index.html"
    for name in REMOVALS:
        after, printed, raised, entries = differential(installer, page, name, None, ["M"])
        assert (after, printed, entries) == (None, "", [])
        assert raised == (FileNotFoundError, f"[Errno 2] No such file or directory: {str(page)!r}")


# --- interrupts pass through ------------------------------------------------


class FailingOs:
    """Stands in for the module's `os`: one function fails, the rest is os."""

    def __init__(self, name, error):
        self._name, self._error = name, error

    def __getattr__(self, attribute):
        if attribute == self._name:
            def fail(*args, **kwargs):
                raise self._error
            return fail
        return getattr(os, attribute)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
@pytest.mark.parametrize("step", ["fspath", "replace"])
def test_interrupts_pass_through_insertions(installer, tmp_path, monkeypatch, step, error):
    page = tmp_path / "page.txt"
    page.write_bytes(b"T\n")
    monkeypatch.setattr(installer, "os", FailingOs(step, error))
    for name in INSERTIONS:
        with pytest.raises(type(error)):
            getattr(installer, name)(str(page), "X", "T")
    assert page.read_bytes() == b"T\n" and listing(tmp_path) == ["page.txt"]


def test_interrupt_while_walking_markers(installer, tmp_path):
    page = tmp_path / "page.txt"
    page.write_bytes(b"a\nb\n")

    def markers():
        yield "zz"
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        installer.delete_blocks_from_html_file(str(page), markers())
    assert page.read_bytes() == b"a\nb\n"


# --- the rewrite: permissions, links, failures part-way --------------------


EDITS = [
    ("add_code_after_line", ("X", "T")),
    ("add_code_after_two_lines", ("X", "T")),
    ("add_code_after_three_lines", ("X", "T")),
    ("delete_blocks_from_html_file", (["b"],)),
    ("delete_blocks_from_js_file", (["b"],)),
]


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755, 0o4711])
@pytest.mark.parametrize("name, args", EDITS)
def test_rewrite_keeps_permission_bits(installer, tmp_path, name, args, mode):
    page = tmp_path / "page.txt"
    page.write_bytes(b"T\nb\n")
    page.chmod(mode)
    before = page.read_bytes()
    getattr(installer, name)(str(page), *args)
    assert page.read_bytes() != before
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert listing(tmp_path) == ["page.txt"]


@needs_symlinks
@pytest.mark.parametrize("name, args", EDITS)
def test_rewrite_through_a_link(installer, tmp_path, name, args):
    real_folder, link_folder = tmp_path / "real", tmp_path / "link"
    real_folder.mkdir()
    link_folder.mkdir()
    target = real_folder / "index.html"
    target.write_bytes(b"T\nb\n")
    link = link_folder / "index.html"
    link.symlink_to(target)
    reference = tmp_path / "reference.txt"
    reference.write_bytes(b"T\nb\n")
    getattr(oracle, name)(str(reference), *args)

    getattr(installer, name)(str(link), *args)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() == reference.read_bytes()
    assert listing(real_folder) == ["index.html"] and listing(link_folder) == ["index.html"]


@pytest.mark.parametrize("step", ["chmod", "fsync", "replace"])
@pytest.mark.parametrize("name, args", EDITS)
def test_failure_after_writing_leaves_page_whole(installer, tmp_path, monkeypatch, name, args, step):
    page = tmp_path / "page.txt"
    page.write_bytes(b"T\nb\n")
    monkeypatch.setattr(installer, "os", FailingOs(step, OSError(28, "No space left on device")))
    after, printed, raised, entries = outcome(getattr(installer, name), page, None, str(page), *args)
    assert (after, entries) == (b"T\nb\n", ["page.txt"])
    if name in INSERTIONS:
        assert (printed, raised) == ("An error occurred: [Errno 28] No space left on device\n", None)
    else:
        assert (printed, raised) == ("", (OSError, "[Errno 28] No space left on device"))


def test_existing_file_with_the_temporary_name_is_left_alone(installer, tmp_path, monkeypatch):
    page = tmp_path / "page.txt"
    page.write_bytes(b"T\n")
    squatter = tmp_path / ".page.txt.000000000000.tmp"
    squatter.write_bytes(b"not ours")
    tokens = iter([b"\0" * 6, b"\0" * 6, b"\1" * 6])

    class FixedRandomOs(FailingOs):
        def urandom(self, n):
            return next(tokens)

    monkeypatch.setattr(installer, "os", FixedRandomOs("", None))
    installer.add_code_after_line(str(page), "X", "T")
    assert page.read_bytes() == native("TX")
    assert squatter.read_bytes() == b"not ours"
    assert listing(tmp_path) == [squatter.name, "page.txt"]


def test_long_page_name(installer, tmp_path):
    page = tmp_path / ("p" * 250)
    page.write_bytes(b"T\n")
    installer.add_code_after_line(str(page), "X", "T")
    assert page.read_bytes() == native("TX") and listing(tmp_path) == [page.name]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as on Linux")
def test_write_failing_part_way_leaves_page_whole(tmp_path):
    # A file size limit makes the new content fail to fit after a part of it
    # is written; each edit must leave its page as it was and nothing beside it.
    page = tmp_path / "index.html"
    body = "".join(f"<p>line {i:05d} T b</p>\n" for i in range(3000))
    page.write_text(body)
    before = page.read_bytes()
    assert len(before) > 32768
    code = textwrap.dedent(
        f"""
        import resource, sys
        sys._MEIPASS = {str(tmp_path / 'nowhere')!r}
        import Add_strategy_Corvane as m
        resource.setrlimit(resource.RLIMIT_FSIZE, (16384, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        page = {str(page)!r}
        for name in ("add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"):
            getattr(m, name)(page, "X" * 100, "T")
        for name in ("delete_blocks_from_html_file", "delete_blocks_from_js_file"):
            try:
                getattr(m, name)(page, ["line 00000"])
            except OSError as e:
                print("raised", type(e).__name__, e.errno)
        """
    )
    proc = run_python(code, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"An error occurred: [Errno 2] No such file or directory: '{tmp_path / 'nowhere' / 'index.html'}'",
        *["An error occurred: [Errno 27] File too large"] * 3,
        *["raised OSError 27"] * 2,
    ]
    assert page.read_bytes() == before
    assert listing(tmp_path) == ["index.html"]


NOBODY = 65534


@pytest.mark.skipif(os.name != "posix", reason="POSIX users")
def test_read_only_page_and_folder():
    # A page that may not be written fails as opening it for writing fails,
    # and stays whole; a writable page in a folder that takes no new file is
    # rewritten in place.
    import tempfile

    shared = pathlib.Path(tempfile.mkdtemp(prefix="corvane-ro-"))
    try:
        shared.chmod(0o777)
        locked_page = shared / "locked.html"
        locked_page.write_bytes(b"T\n")
        locked_page.chmod(0o444)
        closed = shared / "closed"
        closed.mkdir()
        open_page = closed / "index.html"
        open_page.write_bytes(b"T\n")
        open_page.chmod(0o666)
        closed.chmod(0o555)
        drop = f"import os; os.setgroups([]); os.setgid({NOBODY}); os.setuid({NOBODY})" if os.geteuid() == 0 else "pass"
        # Everything is imported before the privileges go: the checkout may sit
        # where the unprivileged user cannot read.
        code = textwrap.dedent(
            f"""
            import sys
            sys._MEIPASS = {str(shared)!r}
            import Add_strategy_Corvane as m
            sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})
            from tests.oracles import installer as oracle
            {drop}
            m.add_code_after_line({str(locked_page)!r}, "X", "T")
            oracle.add_code_after_line({str(locked_page)!r}, "X", "T")
            m.add_code_after_line({str(open_page)!r}, "X", "T")
            """
        )
        proc = run_python(code, cwd=shared)
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert lines[0].startswith("An error occurred: [Errno 2]")  # no index.html in `shared`
        assert lines[1] == lines[2] == f"An error occurred: [Errno 13] Permission denied: {str(locked_page)!r}"
        assert len(lines) == 3
        assert locked_page.read_bytes() == b"T\n" and open_page.read_bytes() == b"TX"
        assert listing(shared) == ["closed", "locked.html"] and listing(closed) == ["index.html"]
    finally:
        (shared / "closed").chmod(0o755)
        import shutil

        shutil.rmtree(shared)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_page_that_is_no_regular_file_is_refused(tmp_path):
    # A pipe with no writer would block the read for ever, and a device holds
    # no page: each edit refuses them as it refuses other file problems
    # (insertions print the error, removals raise it), and reads nothing.
    fifo = tmp_path / "page.pipe"
    os.mkfifo(fifo)
    code = textwrap.dedent(
        f"""
        import sys
        sys._MEIPASS = {str(tmp_path / 'nowhere')!r}
        import Add_strategy_Corvane as m
        for page in ({str(fifo)!r}, "/dev/null"):
            m.add_code_after_line(page, "X", "T")
            try:
                m.delete_blocks_from_js_file(page, ["b"])
            except OSError as e:
                print("raised", type(e).__name__, e)
        """
    )
    proc = run_python(code, cwd=tmp_path, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[1:] == [
        f"An error occurred: {str(fifo)!r} is a named pipe, not a regular file",
        f"raised OSError {str(fifo)!r} is a named pipe, not a regular file",
        "An error occurred: '/dev/null' is a device, not a regular file",
        "raised OSError '/dev/null' is a device, not a regular file",
    ]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(tmp_path) == ["page.pipe"]


def test_failing_print_keeps_the_error_as_context(installer, tmp_path, monkeypatch):
    # As in an except block: the print's own failure goes on, the edit's error attached.
    class ClosedOut:
        def write(self, text):
            raise ValueError("I/O operation on closed file.")

    monkeypatch.setattr(sys, "stdout", ClosedOut())
    with pytest.raises(ValueError) as info:
        installer.add_code_after_line(str(tmp_path / "missing.html"), "X", "T")
    assert isinstance(info.value.__context__, FileNotFoundError)
    # A failing not-found message is itself an ordinary error of the edit.
    page = tmp_path / "page.txt"
    page.write_bytes(b"a\n")
    with pytest.raises(ValueError) as info:
        installer.add_code_after_line(str(page), "X", "T")
    assert isinstance(info.value.__context__, ValueError)


# --- bad everything and a failing file system (reliability) -----------------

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


@pytest.mark.reliability
def test_random_edits_never_half_write(installer, tmp_path, monkeypatch):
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
        with monkeypatch.context() as mp:
            for binding, value in failing_bindings(failure).items():
                mp.setattr(installer, binding, value, raising=False)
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
            # A changed page is the complete new page, from an edit that went through:
            # with no failure, or past a refusal that the rewrite recovers from (a
            # swap refused, retried; a temporary file refused, the page written in place).
            seen["edited"] += 1
            assert path_kind == "page" and exc is None and out == "", where
            recovered = isinstance(failure.exc, PermissionError) and failure.step in ("replace", "open-temp")
            assert not failure.fired or recovered, where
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


@pytest.mark.reliability
def test_a_descriptor_is_refused_and_stays_open(installer, tmp_path):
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


@pytest.mark.reliability
@pytest.mark.parametrize("name", INSERTIONS + REMOVALS)
def test_interrupt_from_a_marker_or_target_passes_through(installer, tmp_path, monkeypatch, name):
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
        with monkeypatch.context() as mp:
            for binding, value in bindings.items():
                mp.setattr(installer, binding, value, raising=False)
            out, got = call(getattr(installer, name), (str(page), "x", "marker"))
    else:
        out, got = call(getattr(installer, name), (str(page),) + extra)
    assert got is exc and out == ""
    assert page.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["index.html"]
