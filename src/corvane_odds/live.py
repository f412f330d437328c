"""The exact chance of reaching the goal from where a session stands now.

A solved plan chain holds each state's chance of winning (`PlanOdds.state_arrays`,
or `_engine.plan(...)["state_arrays"]`). `LiveChance` finds the plug-in's state
after a spin among them, first merging what the chain merges (the states that
nothing later tells apart), and answers with that state's chance: exact, never
a guess. A state the chain does not hold raises `StateMissing`.

A setting answered by the zone solve (past the whole chain's budget) holds no
per-state arrays: `ZoneChance` asks the kept solve instead, which solves the
state's block again from its values per high (a zone state's chance is its
zone map applied to the figures of the state it climbs to), as exact.
"""
import math

import numpy as np

from . import _engine
from .outcomes import NAMES as OUTCOMES
from .settings import cents

# The plan code of a state, as the core packs it.
_CODE_LIMIT = 2048


class StateMissing(LookupError):
    """The plug-in's state is not one of the chain's: the two disagree."""


def plan_code(open_dozen, streak, wait_zero, wait_triple, pending, forced, level):
    """The chain's state for the plug-in's plan variables, merged as the chain merges them.

    - before the first dozen only that matters (a zero's wait makes no difference);
    - a streak of three or more is one streak;
    - the streak does not matter while waiting for a different dozen or while a
      recovery is forced;
    - an armed recovery at a streak of 1 with no wait plays as a base bet.
    """
    if not open_dozen:
        return 0
    streak = min(int(streak), 3)
    if wait_triple or forced:
        streak = 0
    if pending and not forced and not wait_zero and not wait_triple and streak == 1:
        pending = False
    return (1 | (streak << 1) | (8 if wait_zero else 0) | (16 if wait_triple else 0)
            | (32 if pending else 0) | (64 if forced else 0) | (int(level) << 7))


def _cents(amount, name):
    if isinstance(amount, bool) or not isinstance(amount, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {amount!r}")
    if not math.isfinite(amount):
        raise StateMissing(f"{name} {amount!r} is not an amount the chain holds")
    c = cents(amount)
    if c is None:
        raise StateMissing(f"{name} {amount!r} is not a whole number of cents, as every "
                           f"balance of the chain is")
    return c


class LiveChance:
    """Each state's chance of winning, looked up by the plug-in's state.

    `state_arrays`: the chain's per-state arrays as `_engine.plan` returns them
    (`balance`, `high`, `won`, and the decoded plan fields `open`, `streak`,
    `wait_zero`, `wait_triple`, `pending`, `forced`, `level`).
    """

    def __init__(self, state_arrays):
        a = state_arrays
        code = (np.asarray(a["open"], dtype=np.int64)
                | (np.asarray(a["streak"], dtype=np.int64) << 1)
                | (np.asarray(a["wait_zero"], dtype=np.int64) << 3)
                | (np.asarray(a["wait_triple"], dtype=np.int64) << 4)
                | (np.asarray(a["pending"], dtype=np.int64) << 5)
                | (np.asarray(a["forced"], dtype=np.int64) << 6)
                | (np.asarray(a["level"], dtype=np.int64) << 7))
        bal = np.rint(np.asarray(a["balance"], dtype=np.float64) * 100).astype(np.int64)
        high = np.rint(np.asarray(a["high"], dtype=np.float64) * 100).astype(np.int64)
        self._won = np.asarray(a["won"], dtype=np.float64)
        self.states = len(self._won)
        if self.states == 0:
            self._keys = np.zeros(0, dtype=np.int64)
            self._order = np.zeros(0, dtype=np.int64)
            return
        # Balances and highs in steps of the grid they all lie on, packed with
        # the code into one sortable key.
        self._b0 = int(bal.min())
        self._h0 = int(high.min())
        step = int(np.gcd.reduce(np.concatenate([bal - self._b0, high - self._h0])))
        self._step = step if step > 0 else 1
        bi = (bal - self._b0) // self._step
        hi = (high - self._h0) // self._step
        self._hspan = int(hi.max()) + 1
        if (int(bi.max()) + 1) * self._hspan * _CODE_LIMIT >= 2 ** 62:
            raise ValueError("the chain's balances span too far to index")
        keys = (bi * self._hspan + hi) * _CODE_LIMIT + code
        self._order = np.argsort(keys, kind="stable")
        self._keys = keys[self._order]

    @classmethod
    def of(cls, plan):
        """The live chance of an exact `PlanOdds` (a back-test has no states): from
        the whole chain's states, or from the zone solve that answered it."""
        if plan.method != "exact":
            raise ValueError("the live chance needs the exact chain; this setting was "
                             f"answered by a {plan.method}")
        if not plan.state_arrays and plan.zone is not None:
            return ZoneChance(plan.zone)
        return cls(plan.state_arrays)

    def chance(self, *, balance, high, level=0, pending=False, forced=False, wait_zero=False,
               wait_triple=False, streak=0, open_dozen=False, outcome=None):
        """The exact chance that the session wins from its state after a spin.

        balance, high: the session's balance and its high so far (the plug-in's
          floats or ints); level: the recovery level, 0 to 11; pending, forced: a
          recovery armed, a recovery forced; wait_zero: waiting after a zero;
          wait_triple: waiting for a different dozen; streak: results in a row in
          the open dozen; open_dozen: whether a dozen has been seen.
        outcome: for a session that has ended, its outcome ("Won", "Table Limit",
          "Tied" or "Lost"): the chance is then 1.0 for "Won" and 0.0 otherwise,
          whatever the state.

        Raises StateMissing when the chain holds no such state.
        """
        if outcome is not None:
            if outcome not in OUTCOMES:
                raise ValueError(f"outcome must be one of {', '.join(OUTCOMES)}, not {outcome!r}")
            return 1.0 if outcome == "Won" else 0.0
        if not 0 <= int(level) <= 11:
            raise StateMissing(f"recovery level {level!r} is not 0 to 11")
        code = plan_code(open_dozen, streak, wait_zero, wait_triple, pending, forced, level)
        b, h = _cents(balance, "balance"), _cents(high, "high")
        i = self._find(b, h, code)
        if i < 0:
            raise StateMissing(
                f"the chain has no state at balance {balance!r}, high {high!r} with "
                f"open_dozen={bool(open_dozen)}, streak={streak}, wait_zero={bool(wait_zero)}, "
                f"wait_triple={bool(wait_triple)}, pending={bool(pending)}, "
                f"forced={bool(forced)}, level={level}: the session and the chain disagree")
        return float(self._won[i])

    def _find(self, b, h, code):
        if self.states == 0:
            return -1
        db, dh = b - self._b0, h - self._h0
        if db < 0 or dh < 0 or db % self._step or dh % self._step:
            return -1
        bi, hi = db // self._step, dh // self._step
        if hi >= self._hspan:
            return -1
        key = (bi * self._hspan + hi) * _CODE_LIMIT + code
        if key >= 2 ** 62:
            return -1
        pos = int(np.searchsorted(self._keys, key))
        if pos >= len(self._keys) or int(self._keys[pos]) != key:
            return -1
        return int(self._order[pos])


def _check_state(level, balance, high, open_dozen, streak, wait_zero, wait_triple, pending,
                 forced):
    """The chain's code and the amounts in cents of the plug-in's state."""
    if not 0 <= int(level) <= 11:
        raise StateMissing(f"recovery level {level!r} is not 0 to 11")
    code = plan_code(open_dozen, streak, wait_zero, wait_triple, pending, forced, level)
    return code, _cents(balance, "balance"), _cents(high, "high")


class ZoneChance:
    """Each state's chance of winning, asked of a kept zone solve (`PlanOdds.zone`,
    or `_engine.plan_zone(..., keep=True)["solve"]`), with `LiveChance.chance`'s
    arguments and answers. Asking states of one session high in a row is cheap
    (the solve keeps the last block); a new high solves its block (milliseconds
    to a few tenths of a second on the largest settings)."""

    def __init__(self, solve):
        self._solve = solve

    def chance(self, *, balance, high, level=0, pending=False, forced=False, wait_zero=False,
               wait_triple=False, streak=0, open_dozen=False, outcome=None):
        """As `LiveChance.chance`."""
        if outcome is not None:
            if outcome not in OUTCOMES:
                raise ValueError(f"outcome must be one of {', '.join(OUTCOMES)}, not {outcome!r}")
            return 1.0 if outcome == "Won" else 0.0
        code, b, h = _check_state(level, balance, high, open_dozen, streak, wait_zero,
                                  wait_triple, pending, forced)
        got = _engine.zone_state(self._solve, b, h, code)
        if got is None:
            raise StateMissing(
                f"the chain has no state at balance {balance!r}, high {high!r} with "
                f"open_dozen={bool(open_dozen)}, streak={streak}, wait_zero={bool(wait_zero)}, "
                f"wait_triple={bool(wait_triple)}, pending={bool(pending)}, "
                f"forced={bool(forced)}, level={level}: the session and the chain disagree")
        return float(got["won"])
