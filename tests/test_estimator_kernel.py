"""The estimators' fast path at its seams, against the Python rendition
(sim_oracle): answers and the generator state afterwards.

The fast path draws pockets a generator block at a time and hands the state
back word-exactly; it keeps amounts in whole cents within fixed bounds and
plays whole sessions back to back, stopping now and then to look at signals.
Each seam is where a wrong count of words, a wrong handover between the cent
and double loops or a wrong resumption would show.
"""
import random

import pytest

import Corvane
from tests.oracles import simulator as oracle

SHORT = (1, 100, 10, 50)  # about 1.5 spins per session


def both(fn_native, fn_oracle, state, *args):
    """(answer, state after) of each, started from `state`."""
    random.setstate(state)
    native = fn_native(*args)
    native_state = random.getstate()
    random.setstate(state)
    expected = fn_oracle(*args)
    return (native, native_state), (expected, random.getstate())


def state_at(seed, words):
    """The generator `words` 32-bit words after `seed`."""
    random.seed(seed)
    for _ in range(words):
        random.getrandbits(32)
    return random.getstate()


def rejected_tail_seed(tail):
    """A seed whose first block ends in `tail` words that randint(0, 36) rejects."""
    for seed in range(10000):
        rng = random.Random(seed)
        words = [rng.getrandbits(32) for _ in range(624)]
        if all(w >> 26 >= 37 for w in words[-tail:]) and words[-tail - 1] >> 26 < 37:
            return seed
    raise AssertionError("no such seed")


# Generator positions: block starts and ends, a block whose rest is only
# rejected words (the next draw twists first), the state just loaded.
POSITIONS = {
    "block start": (11, 0),
    "one word in": (11, 1),
    "mid block": (11, 311),
    "last word": (11, 623),
    "block used up": (11, 624),
    "rest of block rejected (1 word)": (rejected_tail_seed(1), 623),
    "rest of block rejected (2 words)": (rejected_tail_seed(2), 622),
}


@pytest.mark.parametrize("seed, words", POSITIONS.values(), ids=POSITIONS.keys())
@pytest.mark.parametrize("fn", ["estimate", "simulator"])
def test_every_generator_position(fn, seed, words):
    state = state_at(seed, words)
    if fn == "estimate":
        got, want = both(Corvane.Corvane_Percentage, oracle.percentage, state, *SHORT, "u", True)
    else:
        got, want = both(Corvane.Corvane_Simulator, oracle.simulator, state, *SHORT)
    assert got == want


def test_consecutive_estimates_share_the_generator():
    # Each estimate hands the state back where the next one picks it up.
    state = state_at(5, 100)
    random.setstate(state)
    native = [Corvane.Corvane_Percentage(*SHORT, "u", True) for _ in range(3)]
    native_state = random.getstate()
    random.setstate(state)
    expected = [oracle.percentage(*SHORT, "u", True) for _ in range(3)]
    assert (native, native_state) == (expected, random.getstate())


# Amounts around the bounds of the cent loop (2**34 units), on both sides,
# ints and floats; units the cent loop leaves to the double loop.
BOUNDARY = {
    "balance below the bound": (1, 2**34 - 100, 10, 50),
    "balance at the bound": (1, 2**34, 10, 50),
    "balance above the bound": (1, 2**34 + 100, 10, 50),
    "float balance above the bound": (0.5, float(2**34 + 100), 10, 50),
    "target beyond the bound": (1, 2**34 - 5, 10, 50),
    "limit below minus the bound": (1, 100, 10, 2**34 + 100),
    "limit at minus the bound": (1, 100, 10, 2**34 + 100 - 1),
    "negative unit": (-1, 100, 10, 50),
    "negative cent unit": (-0.5, 100, 10, 50),
    "unit off the cent grid": (0.125, 100, 10, 50),
    "unit above the unit bound": (2**30 + 1, 2**34, 10, 2**33),
}


@pytest.mark.parametrize("args", BOUNDARY.values(), ids=BOUNDARY.keys())
def test_amounts_at_the_bounds_of_the_cent_loop(args):
    state = state_at(3, 50)
    got, want = both(Corvane.Corvane_Percentage, oracle.percentage, state, *args, "u", True)
    assert got == want
    got, want = both(Corvane.Corvane_Simulator, oracle.simulator, state, *args)
    assert got == want


def test_estimate_without_a_draw_leaves_the_generator_alone():
    # Stake above the loss limit, and a goal already met: no session draws.
    state = state_at(9, 7)
    for args in [(10, 100, 10, 100), (1, 100, 0, 50), (0.1, 100.25, 0, 50)]:
        got, want = both(Corvane.Corvane_Percentage, oracle.percentage, state, *args, "u", True)
        assert got == want
        assert got[1] == state


@pytest.mark.slow
def test_estimate_across_signal_checks():
    # About two million spins: the fast path stops twice in the middle of a
    # session to look at signals, hands the state back and resumes.
    args = (0.01, 100, 20, 99, "u", True)
    got, want = both(Corvane.Corvane_Percentage, oracle.percentage, state_at(7, 0), *args)
    assert got == want
