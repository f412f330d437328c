"""The page rewrite where the swap through a temporary file is refused: a
page that another program holds open (on Windows os.replace then raises
PermissionError), and a folder that takes no new file. A short hold is
waited out; a page held throughout is reported as any failed write and left
as it was; a folder that refuses the temporary file gets the page edited in
place, as the plain Python rendition edits it."""
import builtins
import os
import pathlib
import shutil
import tempfile
import textwrap
import time

import pytest

from tests.oracles import installer as oracle
from tests.support.installer_fixture import AMBERVALE_TARGET, installer, listing, run_python  # noqa: F401  (fixture)
from tests.support.installer_fixture import private_state  # noqa: F401  (fixture)

# A rewrite in place keeps its journal in a state folder of these tests.
pytestmark = pytest.mark.usefixtures("private_state")

PAGE = "<select>\nT\nb\n</select>\n"
EDITS = [("add_code_after_line", ("X", "T")), ("delete_blocks_from_js_file", (["b"],))]


class HeldOpenOs:
    """os, with replace refusing as Windows refuses to replace an open file:
    the first `refusals` calls (all of them for None) raise PermissionError."""

    def __init__(self, refusals, error=None):
        self.refusals = refusals
        self.error = error or PermissionError(13, "Permission denied")
        self.calls = []

    def replace(self, src, dst):
        self.calls.append(time.monotonic())
        if self.refusals is None or len(self.calls) <= self.refusals:
            raise self.error
        return os.replace(src, dst)

    def __getattr__(self, name):
        return getattr(os, name)


def reference(tmp_path, name, args):
    ref = tmp_path / "reference" / "page.html"
    ref.parent.mkdir(exist_ok=True)
    ref.write_text(PAGE)
    getattr(oracle, name)(str(ref), *args)
    return ref.read_bytes()


def run_edit(installer, page, name, args, capsys):
    raised = None
    try:
        getattr(installer, name)(str(page), *args)
    except Exception as e:  # compared, not swallowed
        raised = (type(e), str(e))
    return capsys.readouterr().out, raised


@pytest.mark.parametrize("refusals,tries", [(1, 2), (4, 5), (10, 11)])
def test_swap_is_retried_while_the_page_is_held(installer, tmp_path, monkeypatch, capsys, refusals, tries):
    page = tmp_path / "page.html"
    page.write_text(PAGE)
    held = HeldOpenOs(refusals)
    monkeypatch.setattr(installer, "os", held)
    assert run_edit(installer, page, "add_code_after_line", ("X", "T"), capsys) == ("", None)
    assert len(held.calls) == tries
    assert page.read_bytes() == reference(tmp_path, "add_code_after_line", ("X", "T"))
    assert listing(tmp_path) == ["page.html", "reference"]


@pytest.mark.parametrize("name,args", EDITS)
def test_page_held_open_throughout_reports_the_error(installer, tmp_path, monkeypatch, capsys, name, args):
    page = tmp_path / "page.html"
    page.write_text(PAGE)
    before = page.read_bytes()
    held = HeldOpenOs(None)
    monkeypatch.setattr(installer, "os", held)
    printed, raised = run_edit(installer, page, name, args, capsys)
    # Eleven tries, about a second apart in all, then the refusal is reported
    # as any other failed write: the page keeps its content, nothing is left beside it.
    assert len(held.calls) == 11 and held.calls[-1] - held.calls[0] >= 0.9
    message = str(held.error)
    if name.startswith("add_code"):
        assert (printed, raised) == (f"An error occurred: {message}\n", None)
    else:
        assert (printed, raised) == ("", (PermissionError, message))
    assert page.read_bytes() == before and listing(tmp_path) == ["page.html"]


@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), FileNotFoundError(2, "gone")])
def test_other_swap_errors_are_not_retried(installer, tmp_path, monkeypatch, capsys, error):
    page = tmp_path / "page.html"
    page.write_text(PAGE)
    before = page.read_bytes()
    held = HeldOpenOs(None, error)
    monkeypatch.setattr(installer, "os", held)
    printed, raised = run_edit(installer, page, "add_code_after_line", ("X", "T"), capsys)
    assert (printed, raised) == (f"An error occurred: {error}\n", None)
    assert len(held.calls) == 1
    assert page.read_bytes() == before and listing(tmp_path) == ["page.html"]


NOBODY = 65534


@pytest.mark.skipif(os.name != "posix", reason="POSIX users and permission bits")
def test_installer_run_in_a_read_only_host_folder(installer):
    """The host's folder takes no new file, its page may be written: the
    import, run by a user who is not root, edits the page in place and leaves
    nothing beside it."""
    page_text = f"<select>\n    {AMBERVALE_TARGET}\n</select>\n"
    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-host-"))
    try:
        module_file = shutil.copy(installer.__file__, folder)
        page = folder / "index.html"
        page.write_text(page_text)
        page.chmod(0o666)
        expected = folder.parent / (folder.name + ".expected.html")
        expected.write_text(page_text)
        oracle.add_code_after_line(str(expected), installer.code1, AMBERVALE_TARGET)
        folder.chmod(0o555)
        drop = (f"os.setgroups([]); os.setgid({NOBODY}); os.setuid({NOBODY})"
                if os.geteuid() == 0 else "pass")
        # The module is found while the interpreter's files are still readable
        # (they may lie where the unprivileged user cannot look) and runs after.
        code = textwrap.dedent(f"""
            import importlib.util, os, sys
            spec = importlib.util.spec_from_file_location("Add_strategy_Corvane", {module_file!r})
            {drop}
            assert os.geteuid() != 0
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            print(module.base_path)
            """)
        proc = run_python(code, cwd=str(folder.parent))
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == f"{folder}\n"
        assert page.read_bytes() == expected.read_bytes()
        assert listing(folder) == sorted(["index.html", os.path.basename(module_file)])
    finally:
        folder.chmod(0o755)
        shutil.rmtree(folder)
        (folder.parent / (folder.name + ".expected.html")).unlink(missing_ok=True)
