"""No import cycles among the project's Python modules.

Two checks, as each misses what the other finds: the import graph read from
the sources (every import, also those inside functions, since a call-time
import back into a caller is still a loop between two modules), and a fresh
interpreter importing each module alone (an order-dependent loop fails only
when the "wrong" module comes first).
"""
import ast
import concurrent.futures
import os
import subprocess
import sys

import pytest

import corvane_workbench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
# (folder, dotted prefix of its modules): packages under src/, the test helpers
# and oracles, and the workbench's stand-ins, which import as top-level modules.
TREES = [(os.path.join(SRC, name), name) for name in sorted(os.listdir(SRC))
         if os.path.isfile(os.path.join(SRC, name, "__init__.py"))]
TREES += [(os.path.join(ROOT, "tests", "support"), "tests.support"),
          (os.path.join(ROOT, "tests", "oracles"), "tests.oracles")]
HOSTMODS = corvane_workbench.HOST_MODULES


def project_modules():
    """Dotted module name -> (file, is_package) for every module of the trees."""
    found = {}
    for folder, prefix in TREES:
        for here, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if os.path.isfile(os.path.join(here, d, "__init__.py"))]
            rel = os.path.relpath(here, folder)
            package = prefix if rel == "." else prefix + "." + rel.replace(os.sep, ".")
            for f in files:
                if f.endswith(".py"):
                    name = package if f == "__init__.py" else package + "." + f[:-3]
                    found[name] = (os.path.join(here, f), f == "__init__.py")
    for f in os.listdir(HOSTMODS):
        if f.endswith(".py"):
            found[f[:-3]] = (os.path.join(HOSTMODS, f), False)
    return found


def imports_of(name, path, is_package, modules):
    """The project modules that `name` imports anywhere in its source."""
    with open(path, encoding="utf-8") as fh:
        tree = ast.parse(fh.read(), path)
    package = name if is_package else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - node.level + 1]
                mod = ".".join(base + ([node.module] if node.module else []))
            else:
                mod = node.module
            for a in node.names:
                # `from pkg import sub` imports the submodule when there is one.
                sub = f"{mod}.{a.name}"
                targets.add(sub if sub in modules else mod)
    # A module's own packages are imported before it whatever it says (and
    # `from . import _core` names a compiled submodule): no edge to them.
    ancestors = {name.rsplit(".", k)[0] for k in range(1, name.count(".") + 1)}
    return {t for t in targets if t in modules and t != name and t not in ancestors}


def cycles(graph):
    """The strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


MODULES = project_modules()


def test_the_trees_are_found():
    names = set(MODULES)
    for expected in ("corvane_odds.settings", "corvane_workbench.player", "Mardell",
                     "tests.support.fakehost", "tests.oracles.session"):
        assert expected in names


def test_the_import_graph_has_no_cycle():
    graph = {name: imports_of(name, path, pkg, MODULES) for name, (path, pkg) in MODULES.items()}
    assert cycles(graph) == []


def package_of(name):
    """The package a module belongs to: the tree its file is in (a package
    under src/, or a folder of the tests; the stand-ins for the host's modules
    are the workbench's), or the module itself outside them."""
    path = MODULES[name][0] if name in MODULES else ""
    if os.path.dirname(path) == HOSTMODS:
        return "corvane_workbench"
    for folder, prefix in TREES:
        if path.startswith(folder + os.sep):
            return prefix
    return name


def package_graph(graph, package=package_of):
    """The module graph seen a package at a time: an edge where a module of
    one package imports a module of another."""
    out = {}
    for name, targets in graph.items():
        here = package(name)
        out.setdefault(here, set()).update(
            package(t) for t in targets if package(t) != here)
    return out


def test_the_packages_depend_on_each_other_one_way():
    # The page above the workbench above the odds tool: a loop of packages is
    # a loop even when no two modules import each other.
    graph = {name: imports_of(name, path, pkg, MODULES) for name, (path, pkg) in MODULES.items()}
    packages = package_graph(graph)
    assert cycles(packages) == []
    for low, high in (("corvane_odds", "corvane_workbench"), ("corvane_odds", "corvane_page"),
                      ("corvane_workbench", "corvane_page")):
        assert high not in packages[low], f"{low} imports {high}"


def private_reaches(graph):
    """(module, private module of another package it imports) pairs: a name
    with a part that starts with one underscore, outside the importer's own
    package. The tests' trees may reach into what they test."""
    out = []
    for name, targets in graph.items():
        if package_of(name).startswith("tests."):
            continue
        for t in targets:
            private = any(p.startswith("_") and not p.startswith("__") for p in t.split("."))
            if private and package_of(t) != package_of(name):
                out.append((name, t))
    return sorted(out)


def test_no_package_reaches_into_another_packages_private_modules():
    graph = {name: imports_of(name, path, pkg, MODULES) for name, (path, pkg) in MODULES.items()}
    assert private_reaches(graph) == []


def test_the_package_graph_sees_a_loop_no_two_modules_make():
    # p.a imports q.b and q.c imports p.d: no module loop, but p and q need each other.
    graph = {"p.a": {"q.b"}, "q.b": set(), "q.c": {"p.d"}, "p.d": set(), "r": {"p.a"}}
    assert cycles(graph) == []
    packages = package_graph(graph, package=lambda name: name.partition(".")[0])
    assert packages == {"p": {"q"}, "q": {"p"}, "r": {"p"}}
    assert cycles(packages) == [["p", "q"]]


def test_the_cycle_finder_finds_a_call_time_loop(tmp_path):
    # The shape that once stood between the demo runner and the batch runner.
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}, "e": set()}
    assert cycles(graph) == [["a", "b", "c"]]
    (tmp_path / "m.py").write_text("def f():\n    from . import n\n")
    found = imports_of("pkg.m", str(tmp_path / "m.py"), False, {"pkg.m", "pkg.n", "pkg"})
    assert found == {"pkg.n"}


IMPORT_ALONE = """
import sys
import corvane_workbench
# The tests run with the stand-ins on the path (conftest); the packages must not need it.
if sys.argv[1] in ("Mardell", "Live_Graph") or sys.argv[1].startswith("tests."):
    corvane_workbench.use_simulated_host()
import importlib
importlib.import_module(sys.argv[1])
"""


def import_alone(name):
    return name, subprocess.run([sys.executable, "-c", IMPORT_ALONE, name], cwd=ROOT,
                                capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="a fresh interpreter per module is slow under the sanitizers; "
                           "the import graph above covers the same loops")
def test_every_module_imports_alone_in_a_fresh_interpreter():
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        failed = {name: proc.stderr.strip().splitlines()[-1]
                  for name, proc in pool.map(import_alone, sorted(
                      m for m in MODULES if not m.endswith("__main__")))
                  if proc.returncode != 0}
    assert failed == {}
