"""A bare host frozen with PyInstaller: it imports the two modules and nothing
else (tests/frozen_host), with stand-in host modules that import nothing and
its page bundled as data at the bundle root.

- onedir, hooks found through the installed project's entry point and no
  hidden-import flags: two runs each print what the same host prints unfrozen,
  and the page holds the option line exactly once;
- the same build with the project's hook folder withheld from PyInstaller:
  it builds, then fails at run time with ModuleNotFoundError;
- onefile, the module files copied into the host's folder and the hooks
  passed with --additional-hooks-dir: each run edits the page in its own
  extraction folder, which is gone when the run ends.

Each build is made once per module and shared by the assertions on it.
"""

import ast
import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

import corvane_pyinstaller

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                       reason="a frozen bundle's bootloader cannot run with the sanitizer runtimes preloaded"),
]

HOST_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frozen_host")
HOST_FILES = ("host.py", "Mardell.py", "Live_Graph.py")
PAGE = os.path.join(HOST_SOURCE, "index.html")
AMBERVALE = '<option value="Ambervale">Ambervale</option> '
OPTION = '<option value="Corvane">Corvane</option>'
FOLDER_LINE = "bundle folder: "

# Runs PyInstaller, first taking the project's own hook folder out of what the
# entry points announce when asked to (the first argument, "drop" or "keep").
PYINSTALLER = """
import os, sys
import PyInstaller.__main__
import PyInstaller.building.build_main as build_main

drop, ours = sys.argv[1], os.path.realpath(sys.argv[2])
if drop == "drop":
    # Where PyInstaller asks the entry points; a build that can no longer be
    # stripped of our hooks this way must fail here, not pass by accident.
    discover = getattr(build_main, "discover_hook_directories")
    build_main.discover_hook_directories = lambda: [
        entry for entry in discover() if os.path.realpath(entry[0]) != ours]
PyInstaller.__main__.run(sys.argv[3:])
"""


def clean_env(**extra):
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "PYTHONSTARTUP")}
    env.update(extra)
    return env


def freeze(root, name, mode, *, drop_entry_point, hooks_dir=None, copy_modules=False):
    """Freezes the bare host under root/name; returns the path of the executable."""
    source = root / name / "source"
    source.mkdir(parents=True)
    for file in HOST_FILES:
        shutil.copy(os.path.join(HOST_SOURCE, file), source)
    if copy_modules:
        # As a host that keeps the module files in its own folder does.
        for module in ("Corvane", "Add_strategy_Corvane"):
            shutil.copy(importlib.util.find_spec(module).origin, source)
    args = [
        "--noconfirm", f"--{mode}", "--name", "host", "--log-level", "WARN",
        "--distpath", str(root / name / "dist"), "--workpath", str(root / name / "work"),
        "--specpath", str(root / name), "--add-data", f"{PAGE}{os.pathsep}.",
    ]
    if hooks_dir is not None:
        args += ["--additional-hooks-dir", str(hooks_dir)]
    log = root / name / "pyinstaller.log"
    with open(log, "w") as out:
        proc = subprocess.run(
            [sys.executable, "-c", PYINSTALLER, "drop" if drop_entry_point else "keep",
             corvane_pyinstaller.get_hook_dirs()[0], *args, str(source / "host.py")],
            stdout=out, stderr=subprocess.STDOUT, cwd=root / name, timeout=900,
            env=clean_env(PYINSTALLER_CONFIG_DIR=str(root / "pyinstaller-config")))
    assert proc.returncode == 0, log.read_text()[-4000:]
    if mode == "onedir":
        return root / name / "dist" / "host" / "host"
    return root / name / "dist" / "host"


def run(executable, cwd, **env):
    cwd.mkdir(parents=True, exist_ok=True)
    return subprocess.run([str(executable)], capture_output=True, text=True, cwd=cwd,
                          timeout=300, env=clean_env(**env))


def report(proc):
    """The host's `key: value` lines, the bundle folder apart."""
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    lines = proc.stdout.splitlines()
    assert lines[0].startswith(FOLDER_LINE), lines[:3]
    return lines[0][len(FOLDER_LINE):], lines[1:]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    return tmp_path_factory.mktemp("frozen")


@pytest.fixture(scope="module")
def unfrozen(root):
    """The same host run by the test interpreter, its page in a folder named as _MEIPASS."""
    folder = root / "unfrozen"
    folder.mkdir()
    for file in HOST_FILES:
        shutil.copy(os.path.join(HOST_SOURCE, file), folder)
    shutil.copy(PAGE, folder)
    starter = ("import runpy, sys\n"
               f"sys._MEIPASS = {str(folder)!r}\n"
               f"sys.path.insert(0, {str(folder)!r})\n"
               f"runpy.run_path({str(folder / 'host.py')!r}, run_name='__main__')\n")
    proc = subprocess.run([sys.executable, "-c", starter], capture_output=True, text=True,
                          cwd=folder, timeout=300, env=clean_env())
    return report(proc)[1]


@pytest.fixture(scope="module")
def onedir(root):
    executable = freeze(root, "onedir", "onedir", drop_entry_point=False)
    runs = [run(executable, root / "onedir" / f"run{n}") for n in (1, 2)]
    return executable.parent, runs


@pytest.fixture(scope="module")
def onedir_without_hooks(root):
    executable = freeze(root, "bare", "onedir", drop_entry_point=True)
    return run(executable, root / "bare" / "run")


@pytest.fixture(scope="module")
def onefile(root):
    hooks = root / "hooks-copy"
    shutil.copytree(corvane_pyinstaller.get_hook_dirs()[0], hooks,
                    ignore=shutil.ignore_patterns("__pycache__"))
    executable = freeze(root, "onefile", "onefile", drop_entry_point=True, hooks_dir=hooks,
                        copy_modules=True)
    extract = root / "onefile" / "tmp"
    extract.mkdir()
    runs = [run(executable, root / "onefile" / f"run{n}", TMPDIR=str(extract)) for n in (1, 2)]
    return extract, runs


def test_unfrozen_host_plays_a_session(unfrozen, root):
    # The reference the frozen runs are held to must itself show working calls.
    values = dict(line.split(": ", 1) for line in unfrozen if not line.startswith("[Corvane]")
                  and ": " in line)
    assert values["options in page"] == "1"
    with open(root / "unfrozen" / "corvane-data.json") as data:
        assert values["data"] == repr(json.load(data))
    assert 0.0 < float(values["percentage"]) < 100.0
    unit, chance = ast.literal_eval(values["optimal base unit"])
    assert unit in (0.1, 0.5, 1, 5) and 0.0 < chance < 100.0
    session = ast.literal_eval(values["session"])
    assert session[1] == "Corvane" and session[6] in ("Won", "Lost")
    assert int(values["results read"]) > 2 and float(values["virtual seconds"]) > 0


def test_onedir_runs_twice_as_the_unfrozen_host(onedir, unfrozen):
    bundle, runs = onedir
    for proc in runs:
        folder, lines = report(proc)
        # sys._MEIPASS of a onedir build is the contents folder beside the executable.
        assert folder == str(bundle / "_internal")
        assert lines == unfrozen


def test_onedir_page_holds_the_option_once(onedir):
    bundle, runs = onedir
    assert [report(proc)[1][0] for proc in runs] == ["options in page: 1"] * 2
    lines = (bundle / "_internal" / "index.html").read_text().splitlines()
    assert [line.strip() for line in lines].count(OPTION) == 1
    below = lines.index(next(line for line in lines if line.endswith(AMBERVALE))) + 1
    assert lines[below] == " " * 44 + OPTION


def test_onedir_without_the_hooks_fails_at_run_time(onedir_without_hooks):
    proc = onedir_without_hooks
    assert proc.returncode != 0
    assert "ModuleNotFoundError: No module named 'Mardell'" in proc.stderr, proc.stderr[-2000:]


def test_onefile_edits_the_page_in_each_extraction_folder(onefile, unfrozen):
    extract, runs = onefile
    folders = []
    for proc in runs:
        folder, lines = report(proc)
        assert lines == unfrozen
        folders.append(folder)
    assert len(set(folders)) == 2
    assert all(os.path.dirname(folder) == str(extract) for folder in folders)
    # Both edits went with their folders when the runs ended.
    assert os.listdir(extract) == []
