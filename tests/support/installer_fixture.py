"""Shared pieces of the installer tests: loading the module without letting its
import edit anything outside a temporary folder (the `installer` fixture,
provided to every module by conftest.py), the bytes a rewrite writes, and
running Python code in a fresh interpreter."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

MODULE = "Add_strategy_Corvane"
NL = os.linesep
CORVANE_OPTION = '<option value="Corvane">Corvane</option>'
AMBERVALE_TARGET = '<option value="Ambervale">Ambervale</option> '


def module_file():
    """Path of the built extension, found without importing it."""
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, f"{MODULE} is not installed"
    return spec.origin


@pytest.fixture(scope="session")
def installer(tmp_path_factory):
    """The module, imported in this process against a bundle folder whose page
    is installed already, so the import itself changes nothing."""
    if MODULE in sys.modules:
        return sys.modules[MODULE]
    bundle = tmp_path_factory.mktemp("bundle")
    page = bundle / "index.html"
    page.write_text(f"<select>\n    {CORVANE_OPTION}\n</select>\n")
    before = page.read_bytes()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sys, "_MEIPASS", str(bundle), raising=False)
        module = importlib.import_module(MODULE)
    assert page.read_bytes() == before
    return module


def native(text):
    """The bytes of a rewritten file: every LF as the platform writes it."""
    return text.replace("\n", NL).encode()


def listing(folder):
    return sorted(os.listdir(folder))


def run_python(code, cwd, timeout=60, env=None):
    """Runs `code` in a fresh interpreter of this environment; returns the
    completed process with text stdout/stderr."""
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture(scope="module")
def private_state(tmp_path_factory):
    """This user's state folder for a test module, so that a rewrite in place
    keeps its journal there (in `private_state / "corvane"`) rather than in
    the real home; inherited by the tests' child processes."""
    state = tmp_path_factory.mktemp("state")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_STATE_HOME", str(state))
        yield state


# --- a second user -------------------------------------------------------------

NOBODY = 65534
# The modules a child that drops to another user needs after the drop: the
# interpreter's own library may sit where that user cannot read (a pyenv
# under a private home), so they are imported while the child is still root.
PRELOADED = "builtins, fcntl, hashlib, importlib, io, pwd, resource, signal, stat, tempfile, time"


def can_change_user():
    return os.name == "posix" and os.geteuid() == 0


@pytest.fixture(scope="session")
def shared_modules():
    """A copy of the built installer in a folder that every user may read: a
    test that imports it as another user depends on nothing of the checkout
    (which may sit in a folder only its owner can enter)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-modules-"))
    folder.chmod(0o755)
    built = pathlib.Path(module_file())
    copy = folder / built.name
    shutil.copyfile(built, copy)
    copy.chmod(0o644)
    yield folder
    shutil.rmtree(folder)


def as_user_code(body, modules, meipass, uid=NOBODY, import_first=True):
    """Python code that imports the installer from `modules` with
    sys._MEIPASS = `meipass`, drops to `uid` (when run as root) and runs
    `body`, with the module as `m` if it was imported before the drop. With
    import_first false the import (and its edit of the page) is the body's,
    as that user."""
    import textwrap

    drop = (f"os.setgroups([]); os.setgid({uid}); os.setuid({uid})"
            if can_change_user() else "pass")
    return textwrap.dedent(f"""
        import os, sys
        import {PRELOADED}
        sys.path.insert(0, {str(modules)!r})
        sys._MEIPASS = {str(meipass)!r}
        {"import Add_strategy_Corvane as m" if import_first else "pass"}
        {drop}
        """) + textwrap.dedent(body)


def user_env(home=None, tmp=None, **more):
    """The environment of a child run as another user: its own HOME (or
    none), its own temporary folder, no state folder of this user's."""
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "HOME", "TMPDIR")}
    if home is not None:
        env["HOME"] = str(home)
    if tmp is not None:
        env["TMPDIR"] = str(tmp)
    env.update({k: str(v) for k, v in more.items()})
    return env
