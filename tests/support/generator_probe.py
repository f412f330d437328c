"""Where the interpreter's generator stands relative to a seed."""
import random


def blocks_to_reach(state, seed, limit=400_000):
    """Whole 624-word blocks drawn since `seed` when the generator is in `state`, or None."""
    probe = random.Random(seed)
    target = state[1][:624]
    for blocks in range(limit):
        if probe.getstate()[1][:624] == target:
            return blocks
        probe.getrandbits(624 * 32)
    return None
