"""Shared pieces of the installer tests: loading the module without letting its
import edit anything outside a temporary folder (the `installer` fixture,
provided to every module by conftest.py), the bytes a rewrite writes, and
running Python code in a fresh interpreter."""

import importlib.util
import os
import subprocess
import sys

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


def run_python(code, cwd, timeout=60):
    """Runs `code` in a fresh interpreter of this environment; returns the
    completed process with text stdout/stderr."""
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
