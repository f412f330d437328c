"""The live session with the interpreter's own builtins in the namespace.

The session rounds, converts and formats plain ints and floats itself when
`round`, `float`, `int` and `str` are the builtins, and compares its stop
rules on plain numbers itself. The random scenarios of the differential
test, with nothing shadowed this time, and a table of amounts chosen to be
hard for those shortcuts (exact ties of the binary value, numbers whose
repr is long or in exponent form, ints at the edge of the exact range,
NaN), run against the Python rendition: every host call with its
arguments' types and values, and every line, must be the same.
"""
import pytest

import Corvane
from tests.oracles import session as session_oracle
from tests.support.fakehost import FakeHost, greedy, run_session, session_args, spin_script
from tests.support.session_scenarios import build


def trace_of(module, make_host, args, test=0):
    host = make_host()
    result, exc = run_session(module, host, args, test=test)
    return host.trace, result, None if exc is None else (type(exc).__name__, str(exc))


def same_as_rendition(make_host, args, test=0):
    ours = trace_of(Corvane, make_host, args, test)
    ref = trace_of(session_oracle, make_host, args, test)
    assert ours[1:] == ref[1:]
    for k, (x, y) in enumerate(zip(ours[0], ref[0])):
        assert x == y, f"call {k} differs:\n ours {x}\n ref  {y}"
    assert len(ours[0]) == len(ref[0])


@pytest.mark.parametrize("seed", range(0, 400, 3))
def test_random_scenarios_with_the_builtins(seed):
    make_host, args, test = build(seed)
    same_as_rendition(make_host, args, test)


RESULTS = [5, 20, 7, 0, 30, 14, 14, 2, 25, 36, 0, 13, 1, 26, 9, 22, 33, 4, 18, 29] * 3

# (base_unit, initial_balance, goal, max_loss, chips)
AMOUNTS = {
    "exact ties of the binary value": (2.675, 100.125, 10.005, 50.015, [0.005, 0.01, 1]),
    "halves of a cent": (0.125, 99.995, 5.5, 20.5, [0.005, 0.01]),
    "float noise in every sum": (0.1, 0.3, 0.7, 0.2, [0.1]),
    "balance in exponent form": (1e15, 1e16, 1e16, 1e16, [1e15]),
    "tiny amounts": (1e-5, 0.001, 0.005, 0.001, [1e-5]),
    "ints near 2**53": (1, 2**53 - 10, 5, 20, [1]),
    "ints beyond 2**53": (1, 2**53 + 10, 5, 20, [1]),
    "float balance beyond 2**53": (1.0, 2.0**53 + 2.0, 6.0, 20.0, [1]),
    "int balance, float goal": (1, 100, 10.000000000000002, 50, [0.5, 1]),
    "negative amounts": (-1.5, -100.0, 10, 50, [0.5]),
    "nan goal": (1.0, 100, float("nan"), 50, [1]),
    "infinite loss limit": (1.0, 100, 10, float("inf"), [1]),
    "bool amounts": (True, 100, True, 50, [True]),
}


@pytest.mark.parametrize("amounts", AMOUNTS.values(), ids=AMOUNTS.keys())
def test_hard_amounts(amounts):
    base_unit, initial_balance, goal, max_loss, chips = amounts

    def make_host():
        return FakeHost(spin_script(RESULTS), {"get_base_units": chips,
                                               "find_best_combination": greedy(chips)})

    args = session_args(base_unit=base_unit, initial_balance=initial_balance, goal=goal,
                        max_loss=max_loss)
    same_as_rendition(make_host, args)


class Money(float):
    """A float of another type: every shortcut must leave it to the interpreter."""

    def __round__(self, ndigits=None):
        return Money(float.__round__(self, ndigits) + 0.0)

    def __str__(self):
        return f"Money({float(self)!r})"


def test_float_subclass_goes_through_the_interpreter():
    def make_host():
        return FakeHost(spin_script(RESULTS[:20]), {"find_best_combination": greedy()})

    args = session_args(base_unit=Money(1.0), initial_balance=Money(100.0), goal=Money(10.0),
                        max_loss=Money(50.0))
    same_as_rendition(make_host, args)
