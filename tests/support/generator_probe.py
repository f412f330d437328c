"""Where the interpreter's generator stands relative to a seed."""
import random


def _temper(word):
    """The Mersenne Twister's output for one state word."""
    word ^= word >> 11
    word ^= (word << 7) & 0x9D2C5680
    word ^= (word << 15) & 0xEFC60000
    return word ^ (word >> 18)


def blocks_to_reach(state, seed, limit=400_000):
    """Whole 624-word blocks drawn since `seed` when the generator is in `state`, or None."""
    probe = random.Random(seed)
    target = state[1][:624]
    if probe.getstate()[1][:624] == target:
        return 0
    # A block drawn from a fresh block boundary is the tempered words of the state
    # it leaves (tempering is one-to-one): comparing the draw with the target's
    # tempered words compares the states, without a getstate() per block.
    want = sum(_temper(word) << (32 * i) for i, word in enumerate(target))
    for blocks in range(1, limit):
        if probe.getrandbits(624 * 32) == want:
            return blocks
    return None
