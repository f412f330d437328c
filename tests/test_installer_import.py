"""What importing the installer does, each case in a fresh interpreter: the
option line added to the host page once, the folder it is looked for in, the
module's attributes, and what happens when the page is missing or odd."""

import json
import os
import shutil
import textwrap

import pytest

from tests.support.installer_fixture import AMBERVALE_TARGET, CORVANE_OPTION, MODULE, listing, module_file, native, run_python
from tests.support.installer_fixture import private_state  # noqa: F401  (fixture)

# A rewrite in place keeps its journal in a state folder of these tests.
pytestmark = pytest.mark.usefixtures("private_state")

INDENT = " " * 44
PAGE = (
    '<select id="strategy">\n'
    f'{INDENT}<option value="Mardell">Mardell</option>\n'
    f"{INDENT}{AMBERVALE_TARGET}\n"
    f'{INDENT}<option value="Other">Other</option>\n'
    "</select>\n"
)
INSTALLED = PAGE.replace(f"{AMBERVALE_TARGET}\n", f"{AMBERVALE_TARGET}\n{INDENT}{CORVANE_OPTION}\n")
SCRIPTS = b"function a() {\r\n  return '\xc3\xa9';\r\n}\n\r"


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def importing(bundle, cwd, after=""):
    """Source that points sys._MEIPASS at `bundle` (None: leaves it unset),
    imports the module, then runs `after`."""
    meipass = "" if bundle is None else f"sys._MEIPASS = {str(bundle)!r}\n"
    return f"import sys\n{meipass}import {MODULE} as m\n" + textwrap.dedent(after)


@pytest.fixture
def bundle(tmp_path):
    folder = tmp_path / "bundle"
    folder.mkdir()
    return folder


def test_import_adds_the_option_line(bundle, tmp_path):
    (bundle / "index.html").write_bytes(crlf(PAGE))
    (bundle / "scripts.js").write_bytes(SCRIPTS)
    proc = run_python(importing(bundle, tmp_path), cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert (bundle / "index.html").read_bytes() == native(INSTALLED)
    assert (bundle / "scripts.js").read_bytes() == SCRIPTS
    assert listing(bundle) == ["index.html", "scripts.js"]


@pytest.mark.parametrize(
    "line",
    [
        '<option value="Ambervale">Ambervale</option>',
        '<option value="Ambervale">Ambervale</option>\t',
        '<option value="ambervale">Ambervale</option> ',
    ],
    ids=["no-blank", "tab", "case"],
)
def test_import_without_the_target_line(bundle, tmp_path, line):
    page = crlf(PAGE.replace(AMBERVALE_TARGET, line))
    (bundle / "index.html").write_bytes(page)
    proc = run_python(importing(bundle, tmp_path), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"Target line '{AMBERVALE_TARGET}' not found in file. Code not added.\n"
    assert (bundle / "index.html").read_bytes() == page
    assert listing(bundle) == ["index.html"]


def test_later_host_starts_leave_the_page_alone(bundle, tmp_path):
    page = bundle / "index.html"
    page.write_bytes(crlf(PAGE))
    first = run_python(importing(bundle, tmp_path), cwd=tmp_path)
    assert (first.returncode, first.stdout) == (0, "")
    # As the host's own page would be, in the platform's line ends.
    page.write_bytes(crlf(INSTALLED))
    identity = page.stat()
    for _ in range(2):
        again = run_python(importing(bundle, tmp_path), cwd=tmp_path)
        assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
    # Not even rewritten: CR LF ends, file and time stamp all as they were.
    assert page.read_bytes() == crlf(INSTALLED)
    assert (page.stat().st_ino, page.stat().st_mtime_ns) == (identity.st_ino, identity.st_mtime_ns)


def test_page_with_the_entry_but_no_target_is_left_alone(bundle, tmp_path):
    page = crlf(f"<select>\n{INDENT}{CORVANE_OPTION}\n</select>\n")
    (bundle / "index.html").write_bytes(page)
    proc = run_python(importing(bundle, tmp_path), cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (0, "")
    assert (bundle / "index.html").read_bytes() == page


def test_direct_calls_keep_adding(bundle, tmp_path):
    # Only the import looks for an earlier entry; the function itself does not.
    (bundle / "index.html").write_bytes(PAGE.encode())
    after = """
        m.add_code_after_line(m.file_path_html, m.code1, '<option value="Ambervale">Ambervale</option> ')
    """
    proc = run_python(importing(bundle, tmp_path, after), cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    twice = INSTALLED.replace(f"{CORVANE_OPTION}\n", f"{CORVANE_OPTION}\n{INDENT}{CORVANE_OPTION}\n")
    assert (bundle / "index.html").read_bytes() == native(twice)


def test_body_runs_once_per_process(bundle, tmp_path):
    # After the first import the page is put back; a second import, a reload
    # and a new creation of the module must all leave it so.
    page = bundle / "index.html"
    page.write_bytes(PAGE.encode())
    after = f"""
        import importlib, importlib.util
        page = {str(page)!r}
        first = open(page).read()
        with open(page, "w") as f:
            f.write({PAGE!r})
        import {MODULE} as again
        reloaded = importlib.reload(m)
        del sys.modules[{MODULE!r}]
        fresh = importlib.import_module({MODULE!r})
        spec = importlib.util.find_spec({MODULE!r})
        made = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(made)
        print(first == {INSTALLED!r}, again is m, reloaded is m, fresh is m, made is m)
        print(open(page).read() == {PAGE!r})
    """
    proc = run_python(importing(bundle, tmp_path, after), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True True True True\nTrue\n"


def test_folder_of_the_module_file_without_meipass(tmp_path):
    # A copy of the built module in a folder of its own, found first on sys.path.
    bundle = tmp_path / "app"
    bundle.mkdir()
    shutil.copy2(module_file(), bundle / os.path.basename(module_file()))
    (bundle / "index.html").write_bytes(PAGE.encode())
    after = f"""
        print(m.__file__.startswith({str(bundle) + os.sep!r}), hasattr(sys, "_MEIPASS"))
        print(m.base_path)
    """
    code = f"import sys\nsys.path.insert(0, {str(bundle)!r})\n" + importing(None, tmp_path, after)
    proc = run_python(code, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"True False\n{bundle}\n"
    assert (bundle / "index.html").read_bytes() == native(INSTALLED)


def test_meipass_wins_over_the_module_folder(bundle, tmp_path):
    own = tmp_path / "own"
    own.mkdir()
    shutil.copy2(module_file(), own / os.path.basename(module_file()))
    (own / "index.html").write_bytes(PAGE.encode())
    (bundle / "index.html").write_bytes(PAGE.encode())
    code = f"import sys\nsys.path.insert(0, {str(own)!r})\n" + importing(bundle, tmp_path, "print(m.__file__)")
    proc = run_python(code, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(str(own))
    assert (bundle / "index.html").read_bytes() == native(INSTALLED)
    assert (own / "index.html").read_bytes() == PAGE.encode()
    # No scripts.js appears where there was none.
    assert listing(bundle) == ["index.html"]


def test_module_attributes(bundle, tmp_path):
    (bundle / "index.html").write_bytes(PAGE.encode())
    after = """
        import json, os
        names = [n for n in vars(m) if not n.startswith("__")]
        functions = names[2:7]
        print(json.dumps({
            "names": names,
            "os": m.os is os, "sys": m.sys is sys,
            "functions": [[getattr(m, n).__name__, getattr(m, n).__self__ is m] for n in functions],
            "code1": m.code1, "base_path": m.base_path,
            "html": m.file_path_html, "js": m.file_path_js,
            "doc": m.__doc__, "file": m.__file__,
        }))
    """
    proc = run_python(importing(bundle, tmp_path, after), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    functions = [
        "add_code_after_line",
        "add_code_after_two_lines",
        "add_code_after_three_lines",
        "delete_blocks_from_html_file",
        "delete_blocks_from_js_file",
    ]
    assert seen["names"] == ["os", "sys", *functions, "code1", "base_path", "file_path_html", "file_path_js"]
    assert seen["os"] and seen["sys"]
    assert seen["functions"] == [[n, True] for n in functions]
    assert seen["code1"] == "\n" + " " * 44 + '<option value="Corvane">Corvane</option>' + "\n"
    assert seen["base_path"] == str(bundle)
    assert seen["html"] == os.path.join(str(bundle), "index.html")
    assert seen["js"] == os.path.join(str(bundle), "scripts.js")
    assert seen["doc"] is None
    assert seen["file"] == module_file()


def test_missing_page_creates_nothing(bundle, tmp_path):
    proc = run_python(importing(bundle, tmp_path, "print(m.file_path_js)"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    html = bundle / "index.html"
    assert proc.stdout == (
        f"An error occurred: [Errno 2] No such file or directory: {str(html)!r}\n{bundle / 'scripts.js'}\n"
    )
    assert listing(bundle) == []


def read_error(page):
    """What reading the page as the interpreter reads text files raises here:
    the message differs by platform (a folder is [Errno 21] on POSIX,
    [Errno 13] on Windows) and by default encoding."""
    try:
        with open(page) as f:
            f.readlines()
    except (OSError, UnicodeDecodeError) as e:
        return str(e)
    pytest.skip("the default text encoding decodes these bytes (it is not UTF-8 here)")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda page: page.write_bytes(b"<select>\n\xff\xfe\n"), "'utf-8' codec can't decode byte 0xff"),
        (lambda page: page.mkdir(), "[Errno 21] Is a directory" if os.name == "posix" else "[Errno 13] Permission denied"),
    ],
    ids=["undecodable", "directory"],
)
def test_unreadable_page(bundle, tmp_path, make, message):
    page = bundle / "index.html"
    make(page)
    before = page.read_bytes() if page.is_file() else None
    expected = read_error(page)
    assert expected.startswith(message)
    proc = run_python(importing(bundle, tmp_path, "print('imported')"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    printed, imported = proc.stdout.splitlines()
    assert printed == f"An error occurred: {expected}" and imported == "imported"
    assert (page.read_bytes() if page.is_file() else None) == before
    assert listing(bundle) == ["index.html"]


def test_failure_before_the_edit_fails_the_import(bundle, tmp_path):
    # A frozen folder that is no path: the import fails, the page is not
    # touched, and a later import in the same process starts afresh.
    (bundle / "index.html").write_bytes(PAGE.encode())
    code = f"""
        import sys
        sys._MEIPASS = 5
        try:
            import {MODULE}
        except TypeError as e:
            print("failed:", e)
        print({MODULE!r} in sys.modules, open({str(bundle / 'index.html')!r}).read() == {PAGE!r})
        sys._MEIPASS = {str(bundle)!r}
        import {MODULE} as m
        print(m.base_path)
    """
    proc = run_python(textwrap.dedent(code), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "failed: expected str, bytes or os.PathLike object, not int",
        "False True",
        str(bundle),
    ]
    assert (bundle / "index.html").read_bytes() == native(INSTALLED)
