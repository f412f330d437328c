"""The live plan's chain with no state merged, solved densely.

Beside `odds_chain` (the reference the C++ chain is measured against, which
merges states as the core does), this rendition keeps every raw state the
session can be in (the open dozen's streak up to 5, the waits and the
recovery flags as the session holds them) and solves the whole chain as one
dense linear system. So it checks what `odds_chain` cannot: that the core's
merges lose nothing. Small settings only.
"""
import math

import numpy as np

CHIPS = (0.1, 0.5, 1, 5)

P_ZERO, P_SAME, P_OTHER = 1 / 37, 12 / 37, 24 / 37
STREAK_CAP = 5  # any cap from 3 up changes nothing; 5 checks that the chain's 3 is enough


class Plan:
    """The session's constants and steps, transcribed from the session's Python rendition."""

    def __init__(self, base_unit, initial_balance, goal, max_loss, chips, dozen_max):
        self.min_chip = chips[0]
        self.dozen_max = dozen_max
        self.initial_balance = initial_balance
        self.goal = round(goal, 2)
        self.max_loss = round(max_loss, 2)
        self.UNIT = self.chip_floor(float(max(base_unit, self.min_chip)))
        if self.UNIT <= 0:
            self.UNIT = self.min_chip
        rec = [3]
        for _ in range(11):
            rec.append(3 * rec[-1] + 2)
        self.REC_M = rec

    def chip_floor(self, x):
        x = float(x)
        if self.min_chip <= 0:
            return round(x, 2)
        k = math.floor((x + 1e-9) / self.min_chip)
        return round(k * self.min_chip, 2)

    def recovery_each(self, level):
        return self.chip_floor(float(self.REC_M[max(0, min(level, 11))] * self.UNIT))

    def limit_ok(self, stake):
        return self.dozen_max is None or round(float(stake), 2) <= self.dozen_max

    def stop(self, balance):
        if balance < self.initial_balance - self.max_loss:
            return "Lost"
        if balance >= self.initial_balance + self.goal:
            return "Won"
        return None

    def betting(self, st, balance):
        """(decision, stake, balance after, state after): decision None, 'BASE', 'RECOVERY', 'END'."""
        open_dz, streak, wait0, waitT, pending, forced, level = st
        should_bet = open_dz and not wait0 and not waitT
        recovery = should_bet and (forced or (pending and streak == 2))
        if not should_bet:
            return None, 0, balance, st
        stake = self.recovery_each(level) if recovery else self.chip_floor(float(self.UNIT))
        total = round(2 * stake, 2)
        refused = (stake <= 0 or not self.limit_ok(stake)
                   or balance - total < self.initial_balance - self.max_loss)
        if refused:
            if not recovery or forced:
                return "END", 0, balance, st
            return None, 0, balance, st
        balance = round(balance - 2 * stake, 2)
        if recovery and forced:
            forced = False
        return ("RECOVERY" if recovery else "BASE"), stake, balance, (
            open_dz, streak, wait0, waitT, pending, forced, level)

    def settle(self, st, balance, high, bet, stake, result):
        """result: 'zero', 'same' (the open dozen) or 'other'."""
        open_dz, streak, wait0, waitT, pending, forced, level = st
        if result == "zero":
            wait0 = True
        else:
            wait0 = False
            if waitT and open_dz and result == "other":
                waitT = False
            if open_dz and result == "same":
                streak = min(streak + 1, STREAK_CAP)
            else:
                open_dz, streak = True, 1
        if bet in ("BASE", "RECOVERY"):
            if result == "other":
                balance = round(balance + round(3 * stake, 2), 2)
                if balance > high:
                    high = balance
                    level = 0
                pending = forced = False
            elif bet == "BASE":
                if result == "zero":
                    pending = forced = True
                elif streak == 2:
                    pending = True
                elif streak >= 3:
                    pending = waitT = True
                else:
                    pending = False
            else:
                level = min(level + 1, 11)
                pending = True
                if result == "zero":
                    forced = True
                else:
                    waitT = True
        return (open_dz, streak, wait0, waitT, pending, forced, level), balance, high


def rendition(base_unit, initial_balance, goal, max_loss, chips=CHIPS, dozen_max=1000):
    """The chain with every raw state kept, solved densely: the session's figures."""
    plan = Plan(base_unit, initial_balance, goal, max_loss, chips, dozen_max)
    b0 = round(initial_balance, 2)
    index, states, rows, ends = {}, [], [], []

    def node(balance, high, st):
        kind = plan.stop(balance)
        if kind is None:
            decision = plan.betting(st, balance)[0]
            if decision == "END":
                kind = "Tied" if balance == initial_balance else "Table Limit"
        if kind is not None:
            return ("end", kind, balance)
        key = (balance, high, st)
        if key not in index:
            index[key] = len(states)
            states.append(key)
        return ("state", index[key])

    zero_start = node(b0, b0, (False, 0, True, False, False, False, 0))
    dozen_start = node(b0, b0, (True, 1, False, False, False, False, 0))
    i = 0
    while i < len(states):
        balance, high, st = states[i]
        bet, stake, after, st2 = plan.betting(st, balance)
        row = []
        for result, p in (("zero", P_ZERO), ("same", P_SAME), ("other", P_OTHER)):
            st3, b3, h3 = plan.settle(st2, after, high, bet, stake, result)
            row.append((p, node(b3, h3, st3)))
        rows.append((row, 2 * stake if bet else 0))
        i += 1

    n = len(states)
    kinds = ["Won", "Table Limit", "Tied", "Lost"]
    q = np.zeros((n, n))
    b = np.zeros((n, 7))
    for i, (row, staked) in enumerate(rows):
        b[i, 4] += 1
        b[i, 5] += staked
        for p, target in row:
            if target[0] == "state":
                q[i, target[1]] += p
            else:
                b[i, kinds.index(target[1])] += p
                b[i, 6] += p * target[2]
    # One more right-hand side per final balance: the chance of ending there.
    finals = sorted({t[2] for row, _ in rows for _, t in row if t[0] == "end"}
                    | {t[2] for t in (zero_start, dozen_start) if t[0] == "end"})
    for j, balance in enumerate(finals):
        column = np.zeros((n, 1))
        for i, (row, _) in enumerate(rows):
            column[i, 0] = sum(p for p, t in row if t[0] == "end" and t[2] == balance)
        b = np.hstack([b, column])
    x = np.linalg.solve(np.eye(n) - q, b) if n else np.zeros((0, b.shape[1]))

    def value(target):
        if target[0] == "state":
            return x[target[1]]
        v = np.zeros(b.shape[1])
        v[kinds.index(target[1])] = 1
        v[6] = target[2]
        v[7 + finals.index(target[2])] = 1
        return v

    start = P_ZERO * value(zero_start) + (1 - P_ZERO) * value(dozen_start)
    # Session length: the start distribution pushed forward, edge by edge.
    src, dst, prob = (np.array(v) for v in zip(*[
        (i, target[1], p) for i, (row, _) in enumerate(rows) for p, target in row
        if target[0] == "state"])) if n else (np.zeros(0, int),) * 2 + (np.zeros(0),)
    leaving = 1 - np.bincount(src, weights=prob, minlength=n)
    mass = np.zeros(n)
    ended = 0.0
    for w, target in ((P_ZERO, zero_start), (1 - P_ZERO, dozen_start)):
        if target[0] == "state":
            mass[target[1]] += w
        else:
            ended += w
    quantiles, t, pmf = [], 0, [ended]
    while len(quantiles) < 3:
        while len(quantiles) < 3 and ended >= (0.5, 0.9, 0.99)[len(quantiles)]:
            quantiles.append(t)
        if len(quantiles) == 3:
            break
        pmf.append(float(mass @ leaving))
        ended += pmf[-1]
        mass = np.bincount(dst, weights=prob * mass[src], minlength=n)
        t += 1
    return {
        "won": start[0], "table_limit": start[1], "tied": start[2], "lost": start[3],
        "expected_spins": start[4], "expected_staked": start[5],
        "expected_net": start[6] - initial_balance, "length_quantiles": tuple(quantiles),
        "unit": plan.UNIT, "raw_states": n, "length_pmf": pmf,
        "final_balance": finals, "final_prob": list(start[7:]),
    }
