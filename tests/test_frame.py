"""The strategy module's frame: import-time bindings, namespace and argument rules."""
import datetime
import json
import os
import random
import subprocess
import sys
import textwrap
import time
import tkinter
import tkinter.simpledialog

import corvane_workbench

import pytest

import Corvane
import Live_Graph
import Mardell

NAMES = ["Mardell", "time", "random", "os", "json", "tk", "datetime", "Live_Graph",
         "simpledialog", "test", "read_data_from_file", "Corvane_Strategy", "Corvane_Simulator",
         "Corvane_Percentage", "Corvane_Optimal_Base_Unit"]
FUNCTIONS = NAMES[10:]


def test_namespace_in_order(tmp_path):
    # In a fresh interpreter: tests that delete a binding and put it back move it to the end.
    lines = import_in_subprocess(tmp_path, {"Mardell": STAND_IN, "Live_Graph": GRAPH},
                                 probe="print([n for n in vars(Corvane) if n[:2] != '__'])")
    assert lines == ["IMPORTED", repr(NAMES)]


def test_bindings():
    assert Corvane.Mardell is Mardell
    assert Corvane.time is time and Corvane.random is random
    assert Corvane.os is os and Corvane.json is json
    assert Corvane.tk is tkinter
    assert Corvane.datetime is datetime.datetime
    assert Corvane.Live_Graph is Live_Graph
    assert Corvane.simpledialog is tkinter.simpledialog
    assert Corvane.test == 0 and type(Corvane.test) is int


def test_no_docstrings():
    assert Corvane.__doc__ is None
    for name in FUNCTIONS:
        fn = getattr(Corvane, name)
        assert callable(fn) and fn.__doc__ is None, name


HOST = corvane_workbench.HOST_MODULES


def import_in_subprocess(tmp_path, modules, probe=""):
    """Imports Corvane with only the given host modules on the path."""
    for name, source in modules.items():
        (tmp_path / f"{name}.py").write_text(textwrap.dedent(source))
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import Corvane
        except BaseException as exc:
            print("RAISED", type(exc).__name__, exc)
        else:
            print("IMPORTED")
        {probe}
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert out.stderr == ""
    return out.stdout.splitlines()


STAND_IN = "def get_base_units(c, t, cur):\n    return [1]\n"
GRAPH = "class LiveGraph:\n    pass\n"


def test_import_prints_nothing_and_succeeds(tmp_path):
    lines = import_in_subprocess(tmp_path, {"Mardell": STAND_IN, "Live_Graph": GRAPH})
    assert lines == ["IMPORTED"]


def test_import_fails_without_mardell(tmp_path):
    lines = import_in_subprocess(tmp_path, {"Live_Graph": GRAPH},
                                 probe="print('tkinter' in sys.modules)")
    assert lines == ["RAISED ModuleNotFoundError No module named 'Mardell'", "False"]


def test_import_fails_with_the_error_mardell_raises(tmp_path):
    lines = import_in_subprocess(
        tmp_path, {"Mardell": "raise RuntimeError('host broke')", "Live_Graph": GRAPH},
        probe="print('Corvane' in sys.modules)")
    assert lines == ["RAISED RuntimeError host broke", "False"]


def test_import_stops_at_a_missing_live_graph(tmp_path):
    lines = import_in_subprocess(
        tmp_path, {"Mardell": STAND_IN},
        probe="print('tkinter' in sys.modules, 'tkinter.simpledialog' in sys.modules)")
    assert lines == ["RAISED ModuleNotFoundError No module named 'Live_Graph'", "True False"]


def test_import_uses_no_host_attribute(tmp_path):
    # modules without any of the operations still import
    lines = import_in_subprocess(tmp_path, {"Mardell": "", "Live_Graph": ""})
    assert lines == ["IMPORTED"]


def test_test_switch_is_a_plain_attribute(monkeypatch):
    monkeypatch.setattr(Corvane, "test", 1)
    assert Corvane.test == 1


def test_reader_is_positional_only(tmp_path):
    path = tmp_path / "d.json"
    path.write_text("[1]")
    assert Corvane.read_data_from_file(str(path)) == [1]
    with pytest.raises(TypeError, match="read_data_from_file"):
        Corvane.read_data_from_file(file_path=str(path))
    with pytest.raises(TypeError, match="read_data_from_file"):
        Corvane.read_data_from_file()
    with pytest.raises(TypeError, match="read_data_from_file"):
        Corvane.read_data_from_file(str(path), str(path))


def test_simulator_keywords_in_any_mix():
    def run(*args, **kwargs):
        random.seed(1)
        return Corvane.Corvane_Simulator(*args, **kwargs), random.getstate()

    base = run(1, 100, 10, 50)
    assert run(max_loss=50, goal=10, initial_balance=100, base_unit=1) == base
    assert run(1, 100, max_loss=50, goal=10) == base


def test_percentage_keywords():
    random.seed(2)
    a = Corvane.Corvane_Percentage(1, 100, 10, 50, "u", True)
    random.seed(2)
    b = Corvane.Corvane_Percentage(already_checked=True, username="u", max_loss=50, goal=10,
                                   initial_balance=100, base_unit=1)
    assert a == b


def test_optimal_keywords(monkeypatch):
    calls = []
    monkeypatch.setattr(Corvane, "Corvane_Percentage", lambda *a: calls.append(a) or 1.0)
    got = Corvane.Corvane_Optimal_Base_Unit(username="u", max_loss=50, goal=20,
                                            initial_balance=100, currency="EUR", table="t",
                                            casino="c")
    assert got == (0.1, 1.0)
    assert calls[0] == (0.1, 100, 20, 50, "u", True) and len(calls) == 4


BAD_CALLS = [
    ("Corvane_Simulator", (1, 100, 10), {}),
    ("Corvane_Simulator", (1, 100, 10, 50, 5), {}),
    ("Corvane_Simulator", (1, 100, 10), {"maxloss": 50}),
    ("Corvane_Simulator", (1, 100, 10, 50), {"base_unit": 1}),
    ("Corvane_Percentage", (1, 100, 10, 50, "u"), {}),
    ("Corvane_Percentage", (1, 100, 10, 50, "u", True), {"extra": 1}),
    ("Corvane_Optimal_Base_Unit", ("c", "t", "EUR", 100, 20, 50), {}),
    ("Corvane_Optimal_Base_Unit", ("c", "t", "EUR", 100, 20, 50, "u"), {"casino": "c"}),
    ("Corvane_Strategy", ("c", "t", "EUR", 1, 100, 20, 50, 1, "a", "v"), {}),
    ("Corvane_Strategy", ("c", "t", "EUR", 1, 100, 20, 50, 1, "a", "v", False), {"live": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_errors_come_before_any_work(monkeypatch, capsys, name, args, kwargs):
    asked = []
    monkeypatch.setattr(Corvane, "Mardell", type("Host", (), {
        "__getattr__": lambda self, attr: asked.append(attr)})())
    random.seed(3)
    before = random.getstate()
    with pytest.raises(TypeError, match=rf"\b{name}\(\)"):
        getattr(Corvane, name)(*args, **kwargs)
    assert random.getstate() == before
    assert capsys.readouterr().out == "" and asked == []


def test_argument_error_texts_are_the_interpreters():
    with pytest.raises(TypeError) as info:
        Corvane.Corvane_Simulator(1, 100, 10, 50, base_unit=1)   # given twice
    assert str(info.value) == "Corvane_Simulator() takes at most 4 arguments (5 given)"
    with pytest.raises(TypeError) as info:
        Corvane.Corvane_Percentage(1, 100, 10, 50, "u")
    assert str(info.value) == ("Corvane_Percentage() missing required argument "
                               "'already_checked' (pos 6)")
    with pytest.raises(TypeError) as info:
        Corvane.read_data_from_file(file_path="x")
    assert str(info.value) == "Corvane.read_data_from_file() takes no keyword arguments"
