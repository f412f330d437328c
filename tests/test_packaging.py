"""What the installed distribution carries besides the code: one exported
symbol per module, type stubs that match the modules and catch wrong calls,
the version from one place, the license metadata."""
import ast
import os
import re
import shutil
import subprocess
import sys
import sysconfig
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
