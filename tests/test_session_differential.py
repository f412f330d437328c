"""The extension's session against the Python reference session, on random host scripts.

Both run on identical scripted hosts; the complete traces (every host call
with argument types and values, every printed line, in order) and the way
each session ended must be the same.
"""

import ast
import collections

import pytest

import Corvane
from tests.oracles import session as session_oracle
from tests.support.fakehost import ScriptExhausted, run_session
from tests.support.session_scenarios import build

SEEDS = range(400)


def play(module, seed):
    make_host, args, test = build(seed)
    host = make_host()
    # round, float and int are shadowed by recorders: the money arithmetic
    # must take the same path with the same argument types, not just agree
    # on the printed results
    result, exc = run_session(module, host, args, test=test,
                              record_builtins=("round", "float", "int"))
    return host, result, exc


def ending(host, exc):
    if exc is None:
        return "ended:" + ast.literal_eval(host.calls("save_data")[0][0][1][7][1])
    if isinstance(exc, ScriptExhausted):
        return "script ran out"
    return "raised:" + type(exc).__name__


def describe(exc):
    return None if exc is None else (type(exc).__name__, str(exc))


def first_difference(a, b):
    for k, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return k, x, y
    return min(len(a), len(b)), a[len(b):len(a)][:1], b[len(a):len(b)][:1]


@pytest.fixture(scope="module")
def endings():
    return collections.Counter()


@pytest.mark.parametrize("seed", SEEDS)
def test_same_session_as_reference(seed, endings):
    ours, our_result, our_exc = play(Corvane, seed)
    ref, ref_result, ref_exc = play(session_oracle, seed)
    assert describe(our_exc) == describe(ref_exc)
    assert our_result is ref_result
    if ours.trace != ref.trace:
        k, x, y = first_difference(ours.trace, ref.trace)
        pytest.fail(f"seed {seed}: traces differ at call {k}:\n ours {x}\n ref  {y}")
    endings[ending(ours, our_exc)] += 1


def test_scenarios_reach_every_kind_of_end(endings):
    # Runs after the parametrized cases: the random scripts must keep
    # exercising every way a session ends, or the comparison proves little.
    if sum(endings.values()) < len(SEEDS):
        pytest.skip("differential cases were not all run")
    print(dict(endings))
    for kind in ("ended:Won", "ended:Lost", "ended:Tied", "ended:Table Limit", "script ran out",
                 "raised:TypeError", "raised:ValueError", "raised:HostError"):
        assert endings[kind] >= 3, (kind, dict(endings))
