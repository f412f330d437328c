"""corvane_odds against the plain Python/scipy chains: the same numbers, state by state."""
import os

import numpy as np
import pytest

import corvane_odds
from tests.support.odds import rendition

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))

PLAN_SETTINGS = [
    # base unit, balance, goal, max loss, chips, dozen maximum
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 1000),
    (1, 100, 10, 50, (0.1, 0.5, 1, 5), 1000),
    (0.5, 100, 20, 50, (0.1, 0.5, 1, 5), 1000),
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), 10),         # recovery from 11 refused by the table
    (0.25, 60, 15, 30, (0.1, 0.5, 1, 5), 20),       # snapped to 0.2
    (0.75, 80, 20, 40, (0.5, 1, 5), 1000),          # snapped to the 0.5 grid
    (2, 100.5, 30, 60.25, (1, 5), 1000),            # integer chips, odd cents
    (0.3, 41.7, 6.35, 17.05, (0.1, 0.5, 1, 5), 5),  # amounts off the cent grid of whole units
    (1, 10, 1, 2, (0.1, 0.5, 1, 5), 1000),          # one bet, then stalled
    (1, 100, 10, 1, (0.1, 0.5, 1, 5), 1000),        # no stake ever fits
    (1, 100, 0, 50, (0.1, 0.5, 1, 5), 1000),        # goal reached at once
    (1, 100, 50, 50, (0.1, 0.5, 1, 5), None),       # no maximum per dozen
]
if not SANITIZED:
    PLAN_SETTINGS.append(pytest.param((0.1, 50, 10, 20, (0.1, 0.5, 1, 5), 1000),
                                      marks=pytest.mark.slow, id="unit 0.1, 330000 states"))


@pytest.fixture(scope="module", params=PLAN_SETTINGS, ids=str)
def both(request):
    setting = request.param
    ours = corvane_odds.plan_odds(*setting)
    ref = rendition.plan_chain(*setting, length_steps=6000)
    return setting, ours, ref


def test_outcomes_and_expectations_agree(both):
    setting, ours, ref = both
    assert ours.method == "exact" and ours.margin == 0.0
    for k in ("won", "table_limit", "tied", "lost"):
        assert getattr(ours, k) == pytest.approx(ref[k], abs=1e-12), k
    for k in ("expected_spins", "expected_staked", "expected_net"):
        assert getattr(ours, k) == pytest.approx(ref[k], rel=1e-11, abs=1e-11), k
    assert ours.unit == ref["unit"] and type(ours.unit) is type(ref["unit"])
    if ref["states"]:
        want = rendition.length_quantiles(ref["length_pmf"])
        assert [ours.length_quantiles[q] for q in (50, 90, 99)] == want
        n = min(len(ours.length_pmf), len(ref["length_pmf"]))
        assert np.allclose(ours.length_pmf[:n], ref["length_pmf"][:n], rtol=0, atol=1e-12)
    # The final balances hold every end but what they leave out (final_rest: 0
    # for the forward pass over the highs); the won ones end at the goal or above.
    rest = ours.final_rest
    assert ours.final_prob.sum() + rest == pytest.approx(1.0, abs=1e-9)
    top = setting[1] + round(setting[2], 2)
    won_mass = ours.final_prob[ours.final_balance >= top].sum()
    assert ours.won - rest - 1e-9 <= won_mass <= ours.won + 1e-9


def test_every_state_has_the_reference_chance(both):
    """Each state of the core has the chance of the reference states it stands for.

    The core folds what no longer matters (the streak in some states, the wait
    after a zero before any dozen has been seen); its streak 0 with an open
    dozen stands for any streak.
    """
    _, ours, ref = both
    # As lists: the same values (a float64 hashes and compares as the float it
    # holds), read without a numpy scalar made for each element.
    columns = [ref["state_" + name].tolist() for name in rendition.FIELDS]
    ref_won = ref["state_won"].tolist()
    groups = {}
    for j, f in enumerate(zip(*columns)):
        key = (f[0], f[1], int(f[2]), bool(f[3]), bool(f[4]), bool(f[6]), f[7] > 0)
        groups.setdefault(key, []).append((bool(f[5]), int(f[7]), ref_won[j]))
    a = {name: values.tolist() for name, values in ours.state_arrays.items()}
    matched = 0
    for i in range(len(a["won"])):
        key = (a["balance"][i], a["high"][i], int(a["level"][i]), bool(a["pending"][i]),
               bool(a["forced"][i]), bool(a["wait_triple"][i]), bool(a["open"][i]))
        streak, w0 = int(a["streak"][i]), bool(a["wait_zero"][i])
        same = [won for w, s, won in groups.get(key, ())
                if (w == w0 or not key[-1]) and (streak == 0 or s == streak)]
        if i == ours.start:
            assert ours.won == pytest.approx(a["won"][i], abs=1e-15)
        if not same:
            continue
        matched += 1
        assert max(abs(w - a["won"][i]) for w in same) <= 1e-12, key
    # Nearly every state of the core is one the reference holds too.
    # The core also holds a few states no session reaches (well under 1 % here).
    assert matched >= 0.98 * len(a["won"])


@pytest.mark.parametrize("setting", [
    (1, 100, 10, 50), (0.1, 100, 20, 50), (1, 1000, 200, 500), (0.5, 200, 100, 150),
    (0.3, 20, 3.1, 12.7), (1, 100.005, 5, 20), (10, 100, 10, 100), (1, 100, 0, 50),
    (0.07, 33.3, 4.44, 9.99),
])
def test_estimator_model_agrees(setting):
    want = rendition.estimator_chain(*setting)["won"]
    got = corvane_odds.estimator_odds(*setting)
    assert got.won == pytest.approx(want, abs=1e-13)
    # The rendition's band is in percent, the API's in fractions.
    assert [100 * b for b in got.band95] == pytest.approx(rendition.band95(want), abs=1e-9)


def test_backtest_lands_near_the_exact_chances():
    setting = (1, 100, 50, 50)
    exact = corvane_odds.plan_odds(*setting)
    n = 20000 if SANITIZED else 400000
    bt = corvane_odds.backtest(*setting, sessions=n, seed=11, threads=4)
    for k in ("won", "table_limit", "tied"):
        p = getattr(exact, k)
        # Four and a half standard errors: a wrong plan shifts these by far more.
        assert abs(getattr(bt, k) - p) <= 4.5 * np.sqrt(p * (1 - p) / n), k
        lo, hi = bt.intervals[k]
        assert lo <= getattr(bt, k) <= hi
    assert bt.stats["length"]["mean"] == pytest.approx(exact.expected_spins, rel=0.03)
    assert bt.stats["net"]["mean"] == pytest.approx(exact.expected_net, abs=0.5)
    assert sum(bt.counts.values()) == n
    lengths, counts = bt.histograms["length"]
    assert bt.spins == int((lengths * counts).sum())


def test_backtest_is_reproducible_for_a_seed_and_thread_count():
    a = corvane_odds.backtest(0.5, 100, 20, 50, sessions=3000, seed=5, threads=3)
    b = corvane_odds.backtest(0.5, 100, 20, 50, sessions=3000, seed=5, threads=3)
    c = corvane_odds.backtest(0.5, 100, 20, 50, sessions=3000, seed=6, threads=3)
    assert a.to_dict() == b.to_dict()
    assert all(np.array_equal(x, y) for name in a.histograms
               for x, y in zip(a.histograms[name], b.histograms[name]))
    assert a.counts == b.counts
    assert a.to_dict() != c.to_dict()
