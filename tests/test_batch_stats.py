"""The batch's statistics as counts and histograms: the same numbers as the
shared definitions over the full lists, intervals exact at their ends, and
the table saying "yes" where a share of 0 or n meets an exact 0 or 1."""
import random
import types

import pytest

from corvane_odds import stats
from corvane_workbench import simbatch


def fake_results(n, rng):
    out = []
    for i in range(n):
        outcome = rng.choice(["Won", "Table Limit", "Table Limit", "Tied"])
        final = round(rng.choice([120, 100, 60.5, 99.9, 121.3]) + rng.randrange(-3, 4) / 10, 2)
        out.append({"index": i, "outcome": outcome, "spins": rng.randrange(5, 300),
                    "staked_cents": rng.randrange(0, 50000), "final": final,
                    "net": round(final - 100, 2), "drawdown": round(rng.random() * 40, 2),
                    "consistent": True, "disputed": None,
                    "path": ([0, 1], [100, final]) if i < simbatch.FAN_PATHS else None})
    return out


@pytest.mark.parametrize("n", [1, 2, 7, 500])
def test_histograms_give_the_quantiles_and_means_of_the_lists(n):
    results = fake_results(n, random.Random(n))
    got = simbatch.statistics(results)
    for key in ("net", "drawdown", "spins"):
        values = [r[key] for r in results]
        for q in (0.05, 0.5, 0.95):
            assert got[key][f"q{int(q * 100)}"] == stats.quantile(values, q), (key, q)
        assert got[key]["mean"] == pytest.approx(sum(values) / n, abs=1e-9)
    assert type(got["spins"]["q50"]) is int
    assert got["staked"] == round(sum(r["staked_cents"] for r in results) / 100, 2)
    assert got["counts"]["Won"] == sum(r["outcome"] == "Won" for r in results)


def test_the_tally_keeps_only_the_first_paths():
    tally = simbatch.Tally()
    for r in fake_results(300, random.Random(1)):
        tally.add(r)
    assert len(tally.paths) == simbatch.FAN_PATHS and tally.n == 300


@pytest.mark.parametrize("counts, exact", [
    ({"Won": 0, "Table Limit": 40, "Tied": 0, "Lost": 0},
     {"won": 0.0, "table_limit": 1.0, "tied": 0.0, "lost": 0.0}),
    ({"Won": 40, "Table Limit": 0, "Tied": 0, "Lost": 0},
     {"won": 1.0, "table_limit": 0.0, "tied": 0.0, "lost": 0.0}),
])
def test_zero_and_all_of_n_agree_with_an_exact_zero_and_one(counts, exact):
    results = []
    for outcome, k in counts.items():
        for _ in range(k):
            results.append({"outcome": outcome, "spins": 10, "staked_cents": 100, "final": 100,
                            "net": 0.0, "drawdown": 0.0, "consistent": True})
    odds = types.SimpleNamespace(method="exact", margin=0.0, **exact)
    lines = simbatch.report_lines(simbatch.statistics(results), odds)
    rows = [line for line in lines if line.split()[0] in ("Won", "Table", "Tied", "Lost")]
    assert len(rows) == 4 and all(line.endswith("yes") for line in rows), lines
    assert any("0.00 to " in line for line in rows) and any("to 100.00" in line for line in rows)
