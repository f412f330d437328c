"""What the installed distribution carries besides the code: one exported
symbol per module, type stubs that match the modules and catch wrong calls,
the version from one place, the license metadata; and the plug-in's wheel as
the README builds it: no library with it, both modules working in an
environment that has nothing else, the odds tool naming what it misses."""
import ast
import importlib.util
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from importlib import metadata

import pytest

import Add_strategy_Corvane
import Corvane

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = sysconfig.get_paths()["platlib"]
MODULES = {"Corvane": Corvane, "Add_strategy_Corvane": Add_strategy_Corvane}


def stub_path(name):
    return os.path.join(SITE, name + ".pyi")


def stub_tree(name):
    with open(stub_path(name), encoding="utf-8") as f:
        return ast.parse(f.read())


# ------------------------------------------------------------ exports

@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) not installed")
@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_exports_only_its_init_function(name):
    path = MODULES[name].__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


# -------------------------------------------------------------- stubs

def stub_names(tree):
    """The names a stub exports: its functions and variables, and what it
    imports under the same name (`import os as os`), the form that type
    checkers take as a re-export."""
    names = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(a.asname for a in node.names if a.asname == a.name.rsplit(".", 1)[-1])
    return names


@pytest.mark.parametrize("name", sorted(MODULES))
def test_stub_names_are_the_module_namespace(name):
    module = MODULES[name]
    public = {k for k in vars(module) if not k.startswith("__")}
    assert stub_names(stub_tree(name)) == public


class Marker(Exception):
    pass


class Raiser:
    """A stand-in for a namespace module: any use raises Marker."""

    def __getattr__(self, attr):
        raise Marker(attr)


SAMPLE = {"float": 10, "str": "x", "object": "x", "Iterable[str]": ["<div id=x"]}


def stub_functions():
    cases = []
    for name in sorted(MODULES):
        for node in stub_tree(name).body:
            if isinstance(node, ast.FunctionDef):
                cases.append(pytest.param(name, node, id=f"{name}.{node.name}"))
    return cases


@pytest.mark.parametrize("name,node", stub_functions())
def test_stub_signature_is_the_modules(name, node, monkeypatch, tmp_path, capsys):
    """Every name the stub gives is one the module accepts, in the same
    order; a positional-only stub parameter is one the module refuses by
    keyword."""
    module = MODULES[name]
    func = getattr(module, node.name)
    if name == "Corvane":
        for bound in ("Mardell", "Live_Graph", "time", "random", "os", "json", "tk",
                      "datetime", "simpledialog"):
            monkeypatch.setattr(module, bound, Raiser())
    params = [a.arg for a in node.args.args]
    posonly = [a.arg for a in node.args.posonlyargs]
    values = {}
    for a in node.args.posonlyargs + node.args.args:
        values[a.arg] = SAMPLE.get(ast.unparse(a.annotation), "x")
    if "file_path" in values:
        values["file_path"] = str(tmp_path / "missing.html")

    if posonly:
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            func(**{p: values[p] for p in posonly})
        args = [values[p] for p in posonly]
        kwargs = {}
    else:
        # Leaving out each one in turn: the module misses exactly that one,
        # so the stub's names before it are the module's.
        for k, left_out in enumerate(params):
            given = {p: values[p] for p in params if p != left_out}
            with pytest.raises(TypeError, match=rf"missing required argument '{left_out}' \(pos {k + 1}\)"):
                func(**given)
        # The last one by its name, the rest by position: the call gets past
        # argument parsing into the function's own work.
        args = [values[p] for p in params[:-1]]
        kwargs = {params[-1]: values[params[-1]]}
    try:
        func(*args, **kwargs)
    except TypeError as exc:
        pytest.fail(f"the module refused the stub's arguments: {exc}")
    except (Marker, OSError):
        pass
    capsys.readouterr()


HOST_SCRIPT = '''\
import Add_strategy_Corvane
import Corvane

percentage: float = Corvane.Corvane_Percentage(1, 100, 20, 50, "user", True)
answer = Corvane.Corvane_Simulator(base_unit=0.5, initial_balance=100, goal=20, max_loss=50)
if answer == "yes":
    print(percentage)
unit, chance = Corvane.Corvane_Optimal_Base_Unit("casino", "table", "EUR", 100, 20.5, 50, "user")
Corvane.Corvane_Strategy("casino", "table", "EUR", 1, 100, 20, 50, 0, "me@example.com", "v", False)
data = Corvane.read_data_from_file("settings.json")
Corvane.test = 1
window = Corvane.tk.Tk()
started = Corvane.datetime.now()
Add_strategy_Corvane.add_code_after_line(Add_strategy_Corvane.file_path_html, Add_strategy_Corvane.code1, "x")
Add_strategy_Corvane.delete_blocks_from_js_file("scripts.js", ["function a"])
Corvane.Corvane_Percentage(1, 100, 20, 50, "user")  # error: call-arg
Corvane.read_data_from_file(file_path="settings.json")  # error: call-arg
Corvane.Corvane_Simulator("1", 100, 20, 50)  # error: arg-type
text: str = Corvane.Corvane_Percentage(1, 100, 20, 50, "user", True)  # error: assignment
Add_strategy_Corvane.add_code_after_two_lines("index.html", "x")  # error: call-arg
if Corvane.Corvane_Simulator(1, 100, 20, 50) == "maybe":  # error: comparison-overlap
    pass
Add_strategy_Corvane.delete_blocks_from_html_file("index.html", [1])  # error: list-item
'''


def expected_errors(script):
    return {(n, m.group(1)) for n, line in enumerate(script.splitlines(), 1)
            if (m := re.search(r"# error: (\S+)", line))}


def mypy(folder, *extra):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.path.join(folder, ".cache"),
         *extra, "host_script.py"],
        cwd=folder, capture_output=True, text=True)
    found = {(int(m.group(1)), m.group(2)) for m in
             re.finditer(r"^host_script\.py:(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.M)}
    return proc, found


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="type checking runs no code of the modules; left out of the sanitizer run")
@pytest.mark.parametrize("where", ["host folder", "site-packages"])
def test_stubs_check_a_host_script(where, tmp_path):
    """The good calls pass mypy --strict; each wrong call is reported on its
    line with its kind of error. In a host folder the stubs beside the
    modules serve; from site-packages the stub-only packages do."""
    (tmp_path / "host_script.py").write_text(HOST_SCRIPT, encoding="utf-8")
    if where == "host folder":
        for name in MODULES:
            shutil.copy(stub_path(name), tmp_path)
        proc, found = mypy(str(tmp_path), "--no-site-packages")
    else:
        proc, found = mypy(str(tmp_path), "--verbose")
        for name in MODULES:
            assert os.path.join(f"{name}-stubs", "__init__.pyi") in proc.stderr
    assert found == expected_errors(HOST_SCRIPT), proc.stdout
    assert proc.returncode == 1


# ----------------------------------------------------------- metadata

def test_version_comes_from_the_version_file():
    with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
        version = f.read().strip()
    assert metadata.version("corvane") == version


def test_wheel_metadata():
    dist = metadata.distribution("corvane")
    meta = dist.metadata
    assert meta["Metadata-Version"] == "2.4"
    assert meta["License-Expression"] == "LicenseRef-Proprietary"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert "License" not in meta  # the deprecated field is gone
    classifiers = set(meta.get_all("Classifier"))
    assert {"Operating System :: Microsoft :: Windows", "Programming Language :: Python :: 3.12",
            "Programming Language :: C++"} <= classifiers
    assert not any(c.startswith("License ::") for c in classifiers)
    files = {str(f).replace(os.sep, "/") for f in dist.files}
    assert {"Corvane.pyi", "Add_strategy_Corvane.pyi", "Corvane-stubs/__init__.pyi",
            "Add_strategy_Corvane-stubs/__init__.pyi"} <= files
    assert any(f.endswith("/licenses/LICENSE") for f in files)



# ------------------------------------------------- the plug-in's wheel
#
# Built once per module by the README's own command, then installed into a
# fresh environment that has nothing else.

README = os.path.join(ROOT, "README.md")
HOST_REFERENCE = os.path.join(ROOT, "docs", "host-reference.md")
FROZEN_HOST = os.path.join(ROOT, "tests", "frozen_host")
LIBRARIES = ("numpy", "matplotlib", "tqdm", "dash", "plotly")
HOOK_FILES = {"__init__.py", "hook-Corvane.py", "hook-Add_strategy_Corvane.py", "module_imports.py"}
OPTION = '<option value="Corvane">Corvane</option>'
EXIT_MISSING_LIBRARY = 3

def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def bin_path(venv, name):
    return os.path.join(str(venv), "Scripts" if os.name == "nt" else "bin", name)


def isolated_env(**extra):
    """No pip configuration (this machine's adds indexes and a wheel folder)
    and nothing put on the path: what a fresh environment elsewhere sees."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD")}
    env["PIP_CONFIG_FILE"] = os.devnull
    env.update(extra)
    return env


def readme_wheel_command():
    commands = [line.strip() for line in read(README).splitlines()
                if "-m pip wheel" in line and not line.startswith((" ", "`"))]
    assert len(commands) == 1, commands
    return shlex.split(commands[0])


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    """The README's wheel command, run by this interpreter in place of
    .venv/bin/python and into a new folder in place of dist."""
    if os.environ.get("CORVANE_SANITIZED"):
        pytest.skip("builds and installs a wheel; left out of the sanitizer run")
    if importlib.util.find_spec("scikit_build_core") is None:
        pytest.skip("the build tools are not installed (make install puts them in .venv)")
    argv = readme_wheel_command()
    assert argv[0] == ".venv/bin/python" and argv[argv.index("-w") + 1] == "dist", argv
    out = tmp_path_factory.mktemp("dist")
    argv[0] = sys.executable
    argv[argv.index("-w") + 1] = str(out)
    proc = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, timeout=900,
                          env=isolated_env())
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return out


@pytest.fixture(scope="module")
def wheel(wheel_dir):
    found = sorted(wheel_dir.iterdir())
    assert len(found) == 1 and found[0].suffix == ".whl", found
    return found[0]


@pytest.fixture(scope="module")
def fresh(wheel, tmp_path_factory):
    """A new environment of this interpreter's base, the wheel installed with no
    index and no wheel folder to draw from: a declared library cannot resolve."""
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                   timeout=120)
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "--python", bin_path(venv, "python"), "install",
         "--no-index", "--no-cache-dir", str(wheel)],
        capture_output=True, text=True, timeout=300, env=isolated_env())
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return venv


def run_python(python, args, cwd=None, **env):
    return subprocess.run([python, *args], capture_output=True, text=True, timeout=300,
                          cwd=cwd, env=isolated_env(**env))



def test_readme_wheel_is_alone_in_its_folder(wheel_dir, wheel):
    assert [p.name for p in wheel_dir.iterdir()] == [wheel.name]
    assert wheel.name.startswith(f"corvane-{metadata.version('corvane')}-cp312-cp312-")


def test_wheel_holds_the_modules_hooks_and_packages_only(wheel):
    """The host modules and their stubs at the top, the tools as packages; no
    stand-in for a host module anywhere at the top, where it would shadow the
    host's own."""
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    top_files = {n for n in names if "/" not in n}
    top_dirs = {n.split("/", 1)[0] for n in names if "/" in n}
    assert top_files == {f"Corvane{ext}", f"Add_strategy_Corvane{ext}", "Corvane.pyi",
                         "Add_strategy_Corvane.pyi"}
    needed = {"Corvane-stubs", "Add_strategy_Corvane-stubs", "corvane_pyinstaller",
              "corvane_odds", f"corvane-{metadata.version('corvane')}.dist-info"}
    assert needed <= top_dirs <= needed | {"corvane_workbench", "corvane_page"}
    hooks = {n.rsplit("/", 1)[1] for n in names if n.startswith("corvane_pyinstaller/hooks/")}
    assert hooks == HOOK_FILES
    # The freezing page names the same four.
    freezing = read(os.path.join(ROOT, "docs", "freezing.md"))
    assert "four files" in freezing and all(f"`{h}`" in freezing for h in HOOK_FILES)


def requirement_name(req):
    return re.match(r"\s*([A-Za-z0-9_.-]+(?:\[[^\]]*\])?)", req).group(1).lower()


def test_distribution_requires_no_library_and_the_extras_bring_them():
    requires = metadata.requires("corvane") or []
    by_extra = {}
    for req in requires:
        m = re.search(r"""extra\s*==\s*["']([^"']+)["']""", req)
        by_extra.setdefault(m.group(1) if m else None, set()).add(requirement_name(req))
    assert None not in by_extra, by_extra.get(None)
    assert {"numpy", "matplotlib", "tqdm", "dash"} <= by_extra["odds"]
    assert {"corvane[odds]", "pytest", "hypothesis", "selenium", "pyinstaller"} <= by_extra["test"]


def test_fresh_environment_holds_corvane_alone(fresh):
    code = ("import importlib.metadata as m, importlib.util as u, json; "
            "print(json.dumps([sorted(d.metadata['Name'] for d in m.distributions()), "
            f"[n for n in {LIBRARIES!r} if u.find_spec(n)]]))")
    proc = run_python(bin_path(fresh, "python"), ["-c", code])
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [["corvane"], []]


HOST_STARTER = """\
import runpy, sys
sys._MEIPASS = {folder!r}
sys.path.insert(0, {folder!r})
runpy.run_path({script!r}, run_name="__main__")
import Add_strategy_Corvane, Corvane
print("modules:", Corvane.__file__, Add_strategy_Corvane.__file__)
"""


def test_fresh_environment_plays_as_the_build_under_test(fresh, tmp_path):
    """The bare host of the frozen-host tests, unfrozen: the installer edits its
    page, the estimators, the data reader and a session run, and every line is
    the one the same host prints with the modules under test."""
    runs = {}
    for name, python in (("fresh", bin_path(fresh, "python")), ("here", sys.executable)):
        folder = tmp_path / name
        folder.mkdir()
        for file in ("host.py", "Mardell.py", "Live_Graph.py", "index.html"):
            shutil.copy(os.path.join(FROZEN_HOST, file), folder)
        starter = HOST_STARTER.format(folder=str(folder), script=str(folder / "host.py"))
        proc = run_python(python, ["-c", starter], cwd=folder)
        assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
        lines = proc.stdout.splitlines()
        assert lines[0] == f"bundle folder: {folder}"
        runs[name] = lines[1:-1], lines[-1]
    (fresh_lines, fresh_modules), (here_lines, _) = runs["fresh"], runs["here"]
    assert fresh_lines[0] == "options in page: 1"
    assert any(line.startswith("session: ") for line in fresh_lines)
    assert fresh_lines == here_lines
    site = os.path.realpath(str(fresh))
    assert all(os.path.realpath(p).startswith(site) for p in fresh_modules.split()[1:])


PURE = ["corvane_odds"] + [f"corvane_odds.{m}" for m in ("settings", "stats")
                           if os.path.exists(os.path.join(ROOT, "src", "corvane_odds", f"{m}.py"))]


def test_fresh_environment_imports_the_pure_modules_and_the_hooks(fresh):
    code = ("import os, corvane_pyinstaller; " + "".join(f"import {m}; " for m in PURE)
            + "print(sorted(os.listdir(corvane_pyinstaller.get_hook_dirs()[0])))")
    proc = run_python(bin_path(fresh, "python"), ["-c", code])
    assert proc.returncode == 0, proc.stderr
    assert set(ast.literal_eval(proc.stdout)) - {"__pycache__"} == HOOK_FILES


@pytest.mark.parametrize("module", PURE)
def test_pure_modules_load_none_of_the_libraries(module):
    # Here the libraries are installed: importing them would go unnoticed.
    code = f"import sys, {module}; print(sorted(n for n in {LIBRARIES!r} if n in sys.modules))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[]\n"


def test_package_names_resolve_on_first_use():
    import corvane_odds
    for name in corvane_odds.__all__:
        assert getattr(corvane_odds, name) is not None and name in dir(corvane_odds)
    with pytest.raises(AttributeError, match="no attribute 'plan_odd'"):
        corvane_odds.plan_odd


@pytest.mark.parametrize("fakes,args,missing", [
    ((), ["plan"], "numpy"),
    ((), [], "numpy"),
    (("numpy", "matplotlib"), ["backtest", "--sessions", "10"], "tqdm"),
    (("numpy", "matplotlib", "tqdm"), ["app"], "dash"),
])
@pytest.mark.parametrize("entry", ["script", "module"])
def test_odds_tool_without_its_libraries_names_the_extra(fresh, tmp_path, fakes, args, missing,
                                                          entry):
    """One line on stderr, status 3, nothing imported or written. The fakes of
    the libraries that are there fail when imported: the check finds them
    without running them."""
    for name in fakes:
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text("raise AssertionError('imported')\n")
    if entry == "script":
        command = [bin_path(fresh, "corvane-odds")]
    else:
        command = [bin_path(fresh, "python"), "-m", "corvane_odds"]
    before = sorted(os.listdir(tmp_path))
    proc = subprocess.run(command + args, capture_output=True, text=True, timeout=120,
                          cwd=tmp_path, env=isolated_env(PYTHONPATH=str(tmp_path)))
    assert proc.returncode == EXIT_MISSING_LIBRARY, proc.stderr
    assert proc.stdout == ""
    (line,) = proc.stderr.splitlines()
    assert line.startswith("corvane-odds: error: ")
    assert f"{missing} is not installed" in line and 'pip install "corvane[odds]"' in line
    assert sorted(os.listdir(tmp_path)) == before


def test_odds_tool_version_without_its_libraries(fresh):
    proc = subprocess.run([bin_path(fresh, "corvane-odds"), "--version"], capture_output=True,
                          text=True, timeout=120, env=isolated_env())
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0, f"corvane-odds {metadata.version('corvane')}\n", "")


@pytest.mark.parametrize("command", [["corvane-odds"], ["python", "-m", "corvane_odds"]])
def test_odds_tool_version_here(command):
    scripts = sysconfig.get_path("scripts")
    program = sys.executable if command[0] == "python" else os.path.join(scripts, command[0])
    proc = subprocess.run([program, *command[1:], "--version"], capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stdout) == (0, f"corvane-odds {metadata.version('corvane')}\n")


# ------------------------------------------- what the pages tell a host developer

def python_prompt_lines(path, needle):
    """The `>>>` lines of the page's first Python block that mentions needle."""
    for block in re.findall(r"```python\n(.*?)```", read(path), re.S):
        if needle in block:
            return "\n".join(line[4:] for line in block.splitlines() if line.startswith(">>> "))
    pytest.fail(f"no Python block with {needle!r} in {path}")


def host_folder(tmp_path, page_text=None):
    """A host's folder: the installer module beside a page."""
    shutil.copy(Add_strategy_Corvane.__file__, tmp_path)
    if page_text is None:
        shutil.copy(os.path.join(FROZEN_HOST, "index.html"), tmp_path)
    else:
        (tmp_path / "index.html").write_text(page_text, encoding="utf-8")
    return tmp_path / "index.html"


def run_here(code, cwd):
    # -c puts the working folder first on sys.path: the module copied there is imported.
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


@pytest.mark.parametrize("page", [README, HOST_REFERENCE], ids=["README", "host-reference"])
def test_documented_removal_gives_the_page_back(page, tmp_path):
    index = host_folder(tmp_path)
    original_bytes = index.read_bytes()
    original = index.read_text(encoding="utf-8")
    proc = run_here("import Add_strategy_Corvane", tmp_path)
    assert (proc.returncode, proc.stdout) == (0, "")
    assert index.read_text(encoding="utf-8").count(OPTION) == 1
    proc = run_here(python_prompt_lines(page, "delete_blocks_from_html_file"), tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert index.read_text(encoding="utf-8") == original
    if os.name != "nt":  # rewritten with the platform's line ends
        assert index.read_bytes() == original_bytes


def test_documented_ambervale_line_is_the_one_the_installer_needs(tmp_path):
    section = read(HOST_REFERENCE).split("## The page's Ambervale line", 1)[1]
    line = re.search(r"```text\n(.*?)\n```", section, re.S).group(1)
    assert line.endswith("</option> ") and f"`{line}`" in read(README)
    for variant, added in ((line, True), (line.rstrip(), False)):
        folder = tmp_path / ("kept" if added else "stripped")
        folder.mkdir()
        page = f'<select id="strategy">\n            {variant}\n</select>\n'
        index = host_folder(folder, page)
        proc = run_here("import Add_strategy_Corvane", folder)
        assert proc.returncode == 0, proc.stderr
        if added:
            assert proc.stdout == ""
            assert index.read_text(encoding="utf-8").splitlines()[2] == " " * 44 + OPTION
        else:
            assert proc.stdout == f"Target line '{line}' not found in file. Code not added.\n"
            assert index.read_text(encoding="utf-8") == page
