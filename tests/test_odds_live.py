"""The live chance: the chain's chance of winning from the state a session is in.

Checked against the plain rendition's own per-state values (its states are not
merged, so every merge the lookup applies is exercised), and as a martingale:
over many sessions played by the rendition's steps, the mean chance after k
results is the session's chance of winning.
"""
import math
import random

import numpy as np
import pytest
from tests.support.odds import rendition

from corvane_odds import _engine
from corvane_odds.live import LiveChance, StateMissing, plan_code
from corvane_odds.settings import Setting

CHIPS = (0.1, 0.5, 1, 5)
Z99 = 2.5758293035489004

SETTINGS = [
    pytest.param((1, 100, 10, 50, CHIPS, 1000), id="unit1"),
    pytest.param((0.5, 60, 20, 30, CHIPS, 1000), id="unit0.5"),
    pytest.param((1, 100, 30, 60, CHIPS, 20), id="dozen-max-refuses-recovery"),
    pytest.param((0.25, 30, 10, 15, (0.1, 0.5, 1), 1000), id="unit-off-chip"),
]


def solved(setting):
    s = Setting(*setting)
    return _engine.plan(s, 5_000_000, 10 ** 9)


def fields(st):
    """The rendition's state tuple as the plug-in's variables."""
    b, h, level, pending, forced, w0, wt, streak = st
    return dict(balance=b, high=h, level=level, pending=pending, forced=forced,
                wait_zero=w0, wait_triple=wt, streak=streak, open_dozen=streak > 0)


@pytest.mark.parametrize("setting", SETTINGS)
def test_every_state_of_the_unmerged_chain_has_its_own_value(setting):
    raw = solved(setting)
    live = LiveChance(raw["state_arrays"])
    ref = rendition.plan_chain(*setting)
    pl = rendition.Plugin(*setting)
    stalls = 0
    for i in range(ref["states"]):
        st = tuple(ref["state_" + f][i] for f in rendition.FIELDS)
        st = (float(st[0]), float(st[1])) + tuple(int(v) for v in st[2:])
        if rendition._step(pl, st)[0] == "stall":
            # Its next window can never place the stake: the session ends there.
            with pytest.raises(StateMissing):
                live.chance(**fields(st))
            stalls += 1
            continue
        assert live.chance(**fields(st)) == pytest.approx(ref["state_won"][i], abs=1e-12)
    if setting[-1] == 20:
        assert stalls > 0


def test_states_the_chain_merges_share_one_chance():
    raw = solved((1, 100, 10, 50, CHIPS, 1000))
    live = LiveChance(raw["state_arrays"])
    at = dict(balance=100, high=100)
    won = raw["won"]
    # Before the first dozen, a zero's wait changes nothing.
    assert live.chance(**at) == live.chance(**at, wait_zero=True) == won
    # Three in a row and more are one streak; the streak is not kept while
    # waiting for a different dozen.
    a = raw["state_arrays"]
    i = int(np.flatnonzero(a["streak"] == 3)[0])
    state = dict(balance=a["balance"][i], high=a["high"][i], open_dozen=True,
                 level=a["level"][i], pending=a["pending"][i], forced=a["forced"][i],
                 wait_zero=a["wait_zero"][i], wait_triple=a["wait_triple"][i])
    assert live.chance(**state, streak=3) == live.chance(**state, streak=9) == a["won"][i]
    j = int(np.flatnonzero(a["wait_triple"] & ~a["forced"])[0])
    assert a["streak"][j] == 0
    state = dict(balance=a["balance"][j], high=a["high"][j], open_dozen=True, wait_triple=True,
                 level=a["level"][j], pending=a["pending"][j], wait_zero=a["wait_zero"][j])
    assert live.chance(**state, streak=1) == live.chance(**state, streak=3) == a["won"][j]
    # An armed recovery at a streak of 1 plays as a base bet.
    assert (live.chance(**at, open_dozen=True, streak=1, pending=True)
            == live.chance(**at, open_dozen=True, streak=1))
    assert plan_code(True, 7, False, False, False, True, 4) == plan_code(True, 1, False, False,
                                                                           False, True, 4)


@pytest.mark.parametrize("state, why", [
    (dict(balance=100.5, high=100.5, open_dozen=True, streak=1), "off the grid of the stakes"),
    (dict(balance=100.001, high=100.001), "not on the cents"),
    (dict(balance=99, high=100, open_dozen=True, streak=1), "a fall below the high no step makes"),
    (dict(balance=100, high=100, open_dozen=True, streak=1, level=5), "a level the start cannot have"),
    (dict(balance=120, high=120, open_dozen=True, streak=1), "at the goal: the session has ended"),
    (dict(balance=100, high=100, open_dozen=True, streak=1, level=12), "no such level"),
    (dict(balance=float("nan"), high=100), "not an amount"),
])
def test_a_state_the_chain_lacks_is_an_error(state, why):
    live = LiveChance(solved((1, 100, 20, 50, CHIPS, 1000))["state_arrays"])
    with pytest.raises(StateMissing, match="chain|level|cents"):
        live.chance(**state)


def test_an_ended_session_counts_its_outcome():
    live = LiveChance(solved((1, 100, 10, 50, CHIPS, 1000))["state_arrays"])
    assert live.chance(balance=110, high=110, outcome="Won") == 1.0
    for outcome in ("Table Limit", "Tied", "Lost"):
        assert live.chance(balance=40, high=104, outcome=outcome) == 0.0
    with pytest.raises(ValueError, match="outcome must be one of"):
        live.chance(balance=100, high=100, outcome="won")


def play(pl, live, rng, spins):
    """One session on the rendition's steps: the live chance after 0..spins results."""
    st = rendition.start_distribution(pl)[0 if rng.randrange(37) == 0 else 1][1]
    end = rendition._terminal(pl, st[0], False)
    chances = []
    for _ in range(spins + 1):
        if end is None and rendition._step(pl, st)[0] == "stall":
            end = rendition._terminal(pl, st[0], True)
        if end is not None:
            chances.append(live.chance(balance=st[0], high=st[1],
                                       outcome=("Won", "Table Limit", "Tied", "Lost")[end]))
            continue
        chances.append(live.chance(**fields(st)))
        outs = rendition._step(pl, st)[2]
        pocket = rng.randrange(37)
        # By symmetry the open dozen may be taken as the first.
        if pocket == 0:
            st = outs[0][1]
        elif len(outs) == 2 or pocket <= 12:
            st = outs[1][1]
        else:
            st = outs[2][1]
        end = rendition._terminal(pl, st[0], False)
    return chances


@pytest.mark.parametrize("setting", SETTINGS[:3])
def test_the_mean_chance_after_k_results_is_the_chance_of_winning(setting):
    raw = solved(setting)
    live = LiveChance(raw["state_arrays"])
    pl = rendition.Plugin(*setting)
    rng = random.Random(20260)
    sessions = 3000
    paths = np.array([play(pl, live, rng, 50) for _ in range(sessions)])
    assert np.all(paths[:, 0] >= 0) and np.all(paths <= 1)
    for k in (5, 20, 50):
        column = paths[:, k]
        half = Z99 * column.std(ddof=1) / math.sqrt(sessions)
        assert abs(column.mean() - raw["won"]) <= half, (k, column.mean(), raw["won"], half)
    # Some sessions have ended by spin 50, some are still playing.
    assert 0 < np.mean((paths[:, 50] == 0) | (paths[:, 50] == 1)) < 1


def test_the_start_state_holds_the_sessions_chance():
    raw = solved((0.5, 60, 20, 30, CHIPS, 1000))
    live = LiveChance.of(type("Plan", (), {"method": "exact", "state_arrays": raw["state_arrays"]}))
    assert live.chance(balance=60, high=60) == raw["won"]
    assert live.states == raw["states"]
    with pytest.raises(ValueError, match="exact chain"):
        LiveChance.of(type("Plan", (), {"method": "back-test"}))
