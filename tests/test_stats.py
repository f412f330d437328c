"""The shared statistics against their definitions."""
import math
import random

import pytest

from corvane_odds.stats import quantile, quantile_of_counts, wilson


@pytest.mark.parametrize("n", [1, 7, 100, 10**6])
def test_wilson_is_exact_at_both_ends_and_brackets_the_share(n):
    assert wilson(0, n)[0] == 0.0 and wilson(n, n)[1] == 1.0
    for k in {0, 1, n // 3, n - 1, n}:
        lo, hi = wilson(k, n)
        assert 0 <= lo <= k / n <= hi <= 1


def test_wilson_matches_the_score_formula_inside():
    lo, hi = wilson(30, 100)
    z = 1.959963984540054
    # The interval's ends solve |p - 0.3| = z sqrt(p (1 - p) / n).
    for p in (lo, hi):
        assert abs(abs(p - 0.3) - z * math.sqrt(p * (1 - p) / 100)) < 1e-12
    assert wilson(0, 0) == (0.0, 1.0)
    with pytest.raises(ValueError):
        wilson(5, 4)


def test_quantile_is_the_inverse_empirical_distribution_and_a_histogram_agrees():
    rng = random.Random(3)
    for _ in range(200):
        values = [rng.randrange(40) for _ in range(rng.randrange(1, 60))]
        counts = {}
        for v in values:
            counts[v] = counts.get(v, 0) + 1
        for q in (0, 0.01, 0.5, 0.9, 0.99, 1):
            got = quantile(values, q)
            share = sum(v <= got for v in values) / len(values)
            smaller = [v for v in values if v < got]
            assert share >= q - 1e-12
            assert not smaller or sum(v <= max(smaller) for v in values) / len(values) < q
            assert quantile_of_counts(counts, q) == got
    assert quantile([], 0.5) is None and quantile_of_counts({}, 0.5) is None
    assert quantile([5, 1, 3], 0.5) == 3 and quantile([1, 2], 0.5) == 1
