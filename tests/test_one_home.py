"""Rules both tools state once: the outcome list, the test of a whole number
of cents, and the odds tool's private modules staying its own."""
import ast
import os

import pytest

import corvane_workbench
from corvane_odds import api, live, outcomes, settings
from corvane_workbench import livechance, simbatch, simtable


def test_every_outcome_list_is_the_one_list():
    assert outcomes.NAMES == ("Won", "Table Limit", "Tied", "Lost")
    assert api.OUTCOMES == outcomes.KEYS
    assert live.OUTCOMES == simbatch.OUTCOMES == livechance.ENDS == outcomes.NAMES
    assert [outcomes.KEY[n] for n in outcomes.NAMES] == list(outcomes.KEYS)
    assert tuple(outcomes.MEANING) == outcomes.NAMES


@pytest.mark.parametrize("amount, want", [
    (0.1, 10), (0.1 * 3, 30), (1.9000000000000004, 190), (10 - 8.1, 190), (1e9, 100000000000),
    (123456.78, 12345678), (0, 0), (-2.5, -250), (0.015, None), (100.001, None), (0.005, None),
])
def test_the_three_readers_of_cents_agree(amount, want):
    assert settings.cents(amount) == want
    if want is None:
        with pytest.raises(ValueError, match="not a whole number of cents"):
            simtable.to_cents(amount)
        with pytest.raises(live.StateMissing, match="not a whole number of cents"):
            live._cents(amount, "balance")
    else:
        assert simtable.to_cents(amount) == want
        assert live._cents(amount, "balance") == want


def test_the_workbench_uses_no_private_module_of_the_odds_tool():
    folder = os.path.dirname(corvane_workbench.__file__)
    found = []
    for here, _, files in os.walk(folder):
        for f in files:
            if not f.endswith(".py"):
                continue
            path = os.path.join(here, f)
            with open(path, encoding="utf-8") as fh:
                tree = ast.parse(fh.read(), path)
            for node in ast.walk(tree):
                names = []
                if isinstance(node, ast.Import):
                    names = [a.name for a in node.names]
                elif isinstance(node, ast.ImportFrom) and node.module:
                    names = [node.module] + [f"{node.module}.{a.name}" for a in node.names]
                found += [(f, n) for n in names
                          if n.startswith("corvane_odds.") and
                          any(part.startswith("_") for part in n.split(".")[1:])]
    assert found == []
