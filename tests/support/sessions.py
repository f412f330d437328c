"""One live session on the scripted host (tests/support/fakehost.py), alone or beside
the reference session (tests/session_oracle.py) on an identical host.

Unless a test says otherwise the host splits every amount greedily over the
chips 5, 1, 0.5 and 0.1, and the session runs with `session_args`' defaults.
"""
import pytest

import Corvane
from tests.oracles import session as session_oracle
from tests.support.fakehost import FakeHost, greedy, run_session, session_args, spin_script

DEFAULT_SPINS = [20, 7, 0, 14, 30]


def play_script(script, answers=None, test=0, clock_step=0.0, **kw):
    """The extension's session on `script`: (host, result, exception)."""
    host = FakeHost(script, {"find_best_combination": greedy(), **(answers or {})},
                    clock_step=clock_step)
    result, exc = run_session(Corvane, host, session_args(**kw), test=test)
    return host, result, exc


def play(results, start=5, windows=None, answers=None, **kw):
    """The extension's session on a table that spins `results`: (host, exception)."""
    host, _, exc = play_script(spin_script(results, start=start, windows=windows), answers, **kw)
    return host, exc


def both(script=None, answers=None, names=None, record_builtins=(), **kw):
    """The extension's session; the reference must have ended the same way, with
    the same result, after exactly the same host calls and lines.

    `names` are bound in each module's namespace for its run; `record_builtins`
    as for fakehost.installed. A callable `liveStats` is called once per run (a
    fresh object for each). Returns the extension's (host, exception).
    """
    runs = []
    for module in (Corvane, session_oracle):
        base = spin_script(DEFAULT_SPINS) if script is None else script
        host = FakeHost(base, {"find_best_combination": greedy(), **(answers or {})})
        args = session_args(**{k: (v() if callable(v) and k == "liveStats" else v)
                               for k, v in kw.items()})
        with pytest.MonkeyPatch.context() as mp:
            for name, value in (names or {}).items():
                mp.setattr(module, name, value, raising=False)
            result, exc = run_session(module, host, args, record_builtins=record_builtins)
        runs.append((host, result, exc))
    (ours, our_result, our_exc), (ref, ref_result, ref_exc) = runs
    assert type(our_exc) is type(ref_exc) and str(our_exc) == str(ref_exc)
    assert our_result is ref_result
    assert ours.trace == ref.trace
    return ours, our_exc
