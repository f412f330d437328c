"""Back-tests reproduce on any machine: session i is played from (seed, i) alone.

The oracle: a Python rendition of the documented stream (splitmix64 of the seed
and the session index feeding xoshiro256**, pockets from 32-bit halves with
rejection) fed to the chain's own steps (odds_support.replay) must give each
session's outcome, final balance and length exactly as the core played them.
"""
import json
import os
import re

import numpy as np
import pytest

import corvane_odds
from corvane_odds import _core, _engine, cli

from tests.support import odds as odds_support
from tests.support.odds import rendition

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
CHIPS = (0.1, 0.5, 1, 5)
M64 = 2**64 - 1
GAMMA = 0x9E3779B97F4A7C15


def splitmix64(x):
    x = (x + GAMMA) & M64
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return x, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def pockets(seed, session):
    """Session `session`'s pockets, as the documented stream deals them."""
    _, key = splitmix64(seed)
    x = (key + session * 4 * GAMMA) & M64
    s = []
    for _ in range(4):
        x, w = splitmix64(x)
        s.append(w)
    reject = 2**32 % 37
    while True:
        word = (rotl((s[1] * 5) & M64, 7) * 9) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        for half in (word >> 32, word & 0xFFFFFFFF):
            m = half * 37
            if (m & 0xFFFFFFFF) >= reject:
                yield m >> 32


def replay_session(pl, seed, session):
    stream = pockets(seed, session)
    dealt = [next(stream) for _ in range(400)]
    while True:
        outcome, balance, spins = odds_support.replay(pl, dealt)
        if outcome is not None:
            return outcome, balance, spins
        dealt += [next(stream) for _ in range(len(dealt))]


NAMES = {"won": 0, "table_limit": 1, "tied": 2, "lost": 3}


@pytest.mark.parametrize("setting, seed", [
    ((1, 100, 20, 50, CHIPS, 1000), 0),
    ((0.5, 60, 20, 30, CHIPS, 1000), 2**64 - 1),
    ((1, 100, 30, 60, CHIPS, 20), 12345678901234567890),   # recovery refused at the table
])
def test_each_session_is_the_documented_stream_of_its_seed_and_index(setting, seed):
    n = 40 if SANITIZED else 120
    pl = rendition.Plugin(*setting)
    d = _core.backtest(*setting, n, seed, 3, per_session=True)
    net = np.frombuffer(d["net"], dtype=np.float64)
    length = np.frombuffer(d["length"], dtype=np.int32)
    outcomes = [0, 0, 0, 0]
    for i in range(n):
        outcome, balance, spins = replay_session(pl, seed, i)
        outcomes[NAMES[outcome]] += 1
        assert (float(balance) - setting[1], spins) == (net[i], length[i]), i
    assert outcomes == [d[k] for k in NAMES]


def test_a_session_does_not_depend_on_the_count_or_the_threads():
    setting = (1, 100, 30, 50, CHIPS, 1000)
    small = _core.backtest(*setting, 1000, 77, 1, per_session=True)
    for threads in (2, 7):
        large = _core.backtest(*setting, 3000, 77, threads, per_session=True)
        for key in ("net", "drawdown", "length", "staked"):
            width = len(small[key])
            assert large[key][:width] == small[key], key


def without_threads(d):
    return {k: v for k, v in d.items() if k != "threads"}


def cli_json(capsys, *argv):
    assert cli.main([*argv, "--json"]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    return json.loads(out)


def test_the_same_backtest_on_1_3_and_8_threads_gives_identical_json(capsys):
    base = ["backtest", "--base-unit", "0.5", "--balance", "100", "--goal", "20",
            "--max-loss", "50", "--sessions", "30000", "--seed", "424242"]
    runs = [cli_json(capsys, *base, "--threads", str(t)) for t in (1, 3, 8)]
    assert [r["backtest"]["threads"] for r in runs] == [1, 3, 8]
    # The thread count is the only thing that differs: it is echoed, not played.
    first = json.dumps(without_threads(runs[0]["backtest"]), sort_keys=True)
    for r in runs[1:]:
        assert json.dumps(without_threads(r["backtest"]), sort_keys=True) == first
        assert r["setting"] == runs[0]["setting"]
    other = cli_json(capsys, *base[:-1], "424243", "--threads", "3")
    assert without_threads(other["backtest"]) != without_threads(runs[0]["backtest"])


def test_the_api_gives_the_same_result_on_any_thread_count():
    results = [corvane_odds.backtest(1, 100, 50, 50, sessions=20000, seed=2**63, threads=t)
               for t in (1, 3, 8)]
    dicts = [without_threads(r.to_dict()) for r in results]
    assert dicts[0] == dicts[1] == dicts[2]
    for name, (values, counts) in results[0].histograms.items():
        for r in results[1:]:
            assert np.array_equal(r.histograms[name][0], values), name
            assert np.array_equal(r.histograms[name][1], counts), name
    assert without_threads(corvane_odds.backtest(1, 100, 50, 50, sessions=20000, seed=2**63 + 1,
                                                 threads=3).to_dict()) != dicts[0]


@pytest.mark.parametrize("setting", [
    (1, 100, 20, 50, CHIPS, 1000),
    (1, 20.004, 5, 10.006, CHIPS, None),        # odd cents: net off the cent grid
    (0.3, 7, 1.5, 3.3, (0.2, 1), 2),
])
def test_the_tallies_give_the_figures_of_the_sessions(setting):
    """Mean and quantiles from the tallies equal numpy's over every session's figures."""
    d = _core.backtest(*setting, 5000, 3, 4, per_session=True)
    each = {"net": np.frombuffer(d["net"], dtype=np.float64),
            "drawdown": np.frombuffer(d["drawdown"], dtype=np.float64),
            "length": np.frombuffer(d["length"], dtype=np.int32),
            "staked": np.frombuffer(d["staked"], dtype=np.float64)}
    s = corvane_odds.Setting(*setting)
    stats = _engine.backtest(s, 5000, 3, 4)["stats"]
    for name, values in each.items():
        for q in (50, 90, 99):
            assert stats[name][f"q{q}"] == np.quantile(values, q / 100, method="inverted_cdf"), name
        assert stats[name]["mean"] == pytest.approx(values.mean(), rel=1e-12, abs=1e-12), name
    assert int(each["length"].sum()) == d["spins"]
    values, counts = _engine.histogram(d["final_cents"])
    assert int(counts.sum()) == 5000
    assert np.array_equal(np.repeat(values / 100 - setting[1], counts), np.sort(each["net"]))


@pytest.mark.parametrize("seed, says", [
    (-7, "seed must be a whole number from 0 to 2**64 - 1, not -7"),
    (2**64, "not 18446744073709551616"),
    (True, "seed must be"),
    (1.0, "seed must be"),
])
def test_seeds_outside_the_generator_are_refused_not_reduced(seed, says):
    with pytest.raises(corvane_odds.SettingError, match=re.escape(says)):
        corvane_odds.backtest(1, 100, 20, 50, sessions=10, seed=seed)
    if isinstance(seed, int) and not isinstance(seed, bool):
        with pytest.raises(ValueError, match=re.escape("seed must be a whole number from 0 to 2**64 - 1")):
            _core.backtest(1, 100, 20, 50, CHIPS, 1000, 10, seed)


def test_negative_and_wrapped_seeds_are_not_copies_of_others():
    top = corvane_odds.backtest(1, 100, 20, 50, sessions=3000, seed=2**64 - 1, threads=2)
    zero = corvane_odds.backtest(1, 100, 20, 50, sessions=3000, seed=0, threads=2)
    assert without_threads(top.to_dict()) != without_threads(zero.to_dict())
