"""The installer module's edit functions, called directly: insertion, block
removal, their argument rules and messages, line ends, bad inputs, and the
rewrite through a temporary file (no page lost, nothing left behind)."""

import contextlib
import io
import os
import pathlib
import stat
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import installer_oracle as oracle
from installer_support import NL, installer, listing, run_python  # noqa: F401  (fixture)

INSERTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
REMOVALS = ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]


def native(text):
    """The bytes of a rewritten file: every LF as the platform writes it."""
    return text.replace("\n", NL).encode()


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
        assert printed == f"An error occurred: [Errno 2] No such file or directory: '{page}'\n"
        assert (after, raised, entries) == (None, None, [])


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
        assert raised == (FileNotFoundError, f"[Errno 2] No such file or directory: '{page}'")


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


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symlinks")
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
            sys.path.insert(0, {os.path.dirname(__file__)!r})
            import installer_oracle as oracle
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
        assert lines[1] == lines[2] == f"An error occurred: [Errno 13] Permission denied: '{locked_page}'"
        assert len(lines) == 3
        assert locked_page.read_bytes() == b"T\n" and open_page.read_bytes() == b"TX"
        assert listing(shared) == ["closed", "locked.html"] and listing(closed) == ["index.html"]
    finally:
        (shared / "closed").chmod(0o755)
        import shutil

        shutil.rmtree(shared)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_page_that_is_no_regular_file_is_written_in_place(tmp_path):
    # A pipe (as a device would) gets its content written into it; swapping
    # it for a regular file would break whatever reads it.
    fifo = tmp_path / "page.pipe"
    os.mkfifo(fifo)
    code = textwrap.dedent(
        f"""
        import sys, threading
        sys._MEIPASS = {str(tmp_path / 'nowhere')!r}
        import Add_strategy_Corvane as m
        received = []
        def other_end():
            with open({str(fifo)!r}, "w") as f:
                f.write("T\\nb\\nc\\n")
            with open({str(fifo)!r}) as f:
                received.append(f.read())
        t = threading.Thread(target=other_end)
        t.start()
        m.delete_blocks_from_js_file({str(fifo)!r}, ["b"])
        t.join()
        print(repr(received[0]))
        """
    )
    proc = run_python(code, cwd=tmp_path, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[1:] == [repr("T\nc\n")]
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
