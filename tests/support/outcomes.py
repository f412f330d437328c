"""What a call gives, in a form the extension and a Python rendition can be compared by."""
import math
import random


def outcome(fn, *args):
    """("ok", value), or ("raised", type, text) when fn(*args) raises an ordinary exception."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the exception is the result under test
        return ("raised", type(exc), str(exc))


def outcome_and_state(fn, *args):
    """The outcome, then the shared generator's state after the call."""
    return outcome(fn, *args), random.getstate()


def on_same_seed(seed, ours, reference, *args):
    """(ours, reference) outcomes with states, each call starting from `seed`."""
    random.seed(seed)
    a = outcome_and_state(ours, *args)
    random.seed(seed)
    b = outcome_and_state(reference, *args)
    return a, b


def same(a, b):
    """Outcomes equal, NaN equal to NaN, a float never equal to an int."""
    if a[0] != b[0]:
        return False
    if a[0] == "raised":
        return a == b
    x, y = a[1], b[1]
    if type(x) is not type(y):
        return False
    if isinstance(x, float) and math.isnan(x):
        return math.isnan(y)
    return x == y
