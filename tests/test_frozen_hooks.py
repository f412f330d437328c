"""The PyInstaller hooks against the modules they describe: each hook's hidden
imports are what a fresh import of its module really binds (plus what the
module imports later, while it runs), the hook files work from a copied
folder with nothing of the project importable, and the installed project
announces the folder through the `pyinstaller40` entry point."""

import importlib.metadata
import json
import os
import shutil
import subprocess
import sys

import corvane_workbench

import pytest

import corvane_pyinstaller
from corvane_pyinstaller import ADD_STRATEGY_CORVANE, CORVANE, CORVANE_AT_RUN

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_DIR = corvane_workbench.HOST_MODULES

# module, what its import binds, what it imports later, its hook file
MODULES = [
    ("Corvane", CORVANE, CORVANE_AT_RUN, "hook-Corvane.py"),
    ("Add_strategy_Corvane", ADD_STRATEGY_CORVANE, (), "hook-Add_strategy_Corvane.py"),
]

# Run in a fresh interpreter: the modules bound in the namespace, in namespace
# order, by the name they are imported under (a class counts as its module).
BOUND_MODULES = """
import json, sys, types
sys.path.insert(0, sys.argv[2])
sys._MEIPASS = sys.argv[3]
module = __import__(sys.argv[1])
found = []
for key, value in vars(module).items():
    if key.startswith("__"):
        continue
    if isinstance(value, types.ModuleType):
        found.append(value.__name__)
    elif isinstance(value, type):
        found.append(value.__module__)
print(json.dumps(found))
"""

# Run by an interpreter without site-packages, where nothing of the project
# can be imported: the hook's hidden imports as PyInstaller reads them.
HOOK_IMPORTS = """
import importlib.util, json, runpy, sys
assert importlib.util.find_spec("corvane_pyinstaller") is None, "the project is importable"
print(json.dumps(runpy.run_path(sys.argv[1], run_name="hook")["hiddenimports"]))
"""


def last_json_line(proc):
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def bound(tmp_path_factory):
    """What a fresh import of each module binds, with the host's stand-ins on the path."""
    # The installer's import edits a page in the bundle folder; give it an empty folder.
    bundle = tmp_path_factory.mktemp("bundle")
    found = {}
    for module, *_ in MODULES:
        proc = subprocess.run([sys.executable, "-c", BOUND_MODULES, module, HOST_DIR, str(bundle)],
                              capture_output=True, text=True, cwd=bundle, timeout=120)
        found[module] = last_json_line(proc)
    return found


@pytest.mark.parametrize("module,binds,_later,_hook", MODULES, ids=[m[0] for m in MODULES])
def test_the_list_is_what_the_import_binds(bound, module, binds, _later, _hook):
    # In import order, each once: a binding added to the frame without the
    # list (or the other way round) shows here.
    assert bound[module] == list(binds)


@pytest.mark.parametrize("module,_binds,later,hook", MODULES, ids=[m[0] for m in MODULES])
def test_a_copied_hook_folder_names_every_import(bound, tmp_path, module, _binds, later, hook):
    copy = tmp_path / "hooks"
    shutil.copytree(corvane_pyinstaller.get_hook_dirs()[0], copy,
                    ignore=shutil.ignore_patterns("__pycache__"))
    proc = subprocess.run([sys.executable, "-S", "-c", HOOK_IMPORTS, str(copy / hook)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=60)
    hidden = last_json_line(proc)
    assert hidden == bound[module] + list(later)


def test_the_installed_project_announces_its_hook_folder():
    found = []
    for entry in importlib.metadata.entry_points(group="pyinstaller40", name="hook-dirs"):
        if entry.module == "corvane_pyinstaller":
            found.extend(entry.load()())
    assert len(found) == 1, found
    folder = found[0]
    # The installed copy, not the source tree: the wheel must carry the package.
    assert not os.path.realpath(folder).startswith(os.path.join(ROOT, "src") + os.sep)
    hooks = sorted(name for name in os.listdir(folder) if name.startswith("hook-"))
    assert hooks == sorted(hook for *_, hook in MODULES)
