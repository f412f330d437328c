"""Exact win chances written plainly in Python with numpy and scipy.

Two chains:

* the live plan: the dozen-fading plan as `Corvane_Strategy` plays it on a
  fair single-zero wheel, one step per betting window and result, with the
  plug-in's own amounts (every balance is the float the plug-in would hold);
  solved block by block from the highest session high down, one sparse LU
  per block;
* the estimators' model: one session of `Corvane_Simulator`, an acyclic chain
  over run-start balances, solved in one backward pass.

This is the reference the C++ core is measured and checked against; it is
written for clarity, not speed.
"""
import math

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

P_ZERO = 1.0 / 37.0
P_SAME = 12.0 / 37.0
P_OTHER = 24.0 / 37.0

WON, TABLE_LIMIT, TIED, LOST = 0, 1, 2, 3
OUTCOMES = ("won", "table_limit", "tied", "lost")
REC_COUNT = 12

# State fields, in tuple order.
FIELDS = ("balance", "high", "level", "pending", "forced", "wait_zero", "wait_triple", "streak")


class Plugin:
    """The plug-in's amounts for one setting: unit, stakes, limits, all as it computes them."""

    def __init__(self, base_unit, initial_balance, goal, max_loss, chips=(0.1, 0.5, 1, 5),
                 dozen_max=1000):
        self.initial_balance = initial_balance
        self.min_chip = chips[0]
        self.dozen_max = dozen_max
        self.unit = self.chip_floor(float(max(base_unit, self.min_chip)))
        if self.unit <= 0:
            self.unit = self.min_chip
        self.base_stake = self.chip_floor(float(self.unit))
        mults = [3]
        for _ in range(REC_COUNT - 1):
            mults.append(3 * mults[-1] + 2)
        self.rec_m = mults
        self.rec_stake = [self.chip_floor(float(m * self.unit)) for m in mults]
        self.goal = round(goal, 2)
        self.max_loss = round(max_loss, 2)
        self.start_balance = round(initial_balance, 2)

    def chip_floor(self, x):
        x = float(x)
        if self.min_chip <= 0:
            return round(x, 2)
        k = math.floor((x + 1e-9) / self.min_chip)
        return round(k * self.min_chip, 2)

    def limit_ok(self, stake_each):
        if self.dozen_max is None:
            return True
        try:
            return bool(round(float(stake_each), 2) <= self.dozen_max)
        except Exception:
            return True

    def lost(self, balance):
        return balance < self.initial_balance - self.max_loss

    def won(self, balance):
        return balance >= self.initial_balance + self.goal


def _step(pl, state):
    """What one betting window and its result do to a state.

    Returns ("stall", None) when the plan can never place its stake again, or
    ("spin", stake_total, [(probability, next_state), ...]).
    """
    b, h, lvl, pend, forced, w0, wt, s = state
    should_bet = s > 0 and not w0 and not wt
    rec_mode = should_bet and (forced or (pend and s == 2))
    stake = 0.0
    placed = False
    if should_bet:
        stake = pl.rec_stake[lvl] if rec_mode else pl.base_stake
        total = round(2 * stake, 2)
        refused = (stake <= 0 or not pl.limit_ok(float(stake))
                   or b - total < pl.initial_balance - pl.max_loss)
        if refused:
            if not rec_mode or forced:
                return ("stall", None)
        else:
            placed = True
    b_after = b
    if placed:
        b_after = round(b - 2 * stake, 2)
        if rec_mode and forced:
            forced = False
    outs = []
    kinds = (("zero", P_ZERO), ("same", P_SAME), ("other", P_OTHER)) if s > 0 else \
        (("zero", P_ZERO), ("other", P_SAME + P_OTHER))
    for kind, p in kinds:
        nb, nh, nl, np_, nf, nw0, nwt, ns = b_after, h, lvl, pend, forced, w0, wt, s
        if kind == "zero":
            nw0 = True
        else:
            nw0 = False
            if nwt and s > 0 and kind == "other":
                nwt = False
            ns = min(s + 1, 3) if kind == "same" else 1
        if placed:
            if kind == "other":
                nb = round(b_after + round(3 * stake, 2), 2)
                if nb > nh:
                    nh = nb
                    nl = 0
                np_, nf = False, False
            elif not rec_mode:
                if kind == "zero":
                    np_, nf = True, True
                elif ns == 2:
                    np_ = True
                elif ns >= 3:
                    np_, nwt = True, True
                else:
                    np_ = False
            else:
                nl = min(nl + 1, REC_COUNT - 1)
                np_ = True
                if kind == "zero":
                    nf = True
                else:
                    nwt = True
        outs.append((p, (nb, nh, nl, np_, nf, nw0, nwt, ns)))
    return ("spin", round(2 * stake, 2) if placed else 0, outs)


def start_distribution(pl):
    """The plan's first state: the table's previous result sets the open dozen or the wait."""
    b = pl.start_balance
    return [(P_ZERO, (b, b, 0, False, False, True, False, 0)),
            (1.0 - P_ZERO, (b, b, 0, False, False, False, False, 1))]


def _terminal(pl, balance, stalled):
    if pl.lost(balance):
        return LOST
    if pl.won(balance):
        return WON
    if not stalled:
        return None
    return TIED if balance == pl.initial_balance else TABLE_LIMIT


def plan_chain(base_unit, initial_balance, goal, max_loss, chips=(0.1, 0.5, 1, 5),
               dozen_max=1000, length_steps=0):
    """Solve the live plan's chain exactly.

    Returns a dict: the four outcome probabilities from the start, expected
    spins, staked amount and net result, the number of states, the per-state
    arrays (fields of FIELDS plus the win chance from each state), and, when
    `length_steps` > 0, the session length distribution over that many spins.
    """
    pl = Plugin(base_unit, initial_balance, goal, max_loss, chips, dozen_max)
    index = {}
    states = []
    start = []
    for p, st in start_distribution(pl):
        t = _terminal(pl, st[0], False)
        start.append((p, t, st))
        if t is None and st not in index:
            index[st] = len(states)
            states.append(st)
    # Breadth-first over the reachable states; terminal targets are kept by outcome.
    rows, cols, vals = [], [], []
    absorb = []          # (row, outcome, probability, final balance)
    spin_cost = []       # per state: 1 if the window leads to a result, else 0
    staked = []
    i = 0
    while i < len(states):
        st = states[i]
        res = _step(pl, st)
        if res[0] == "stall":
            absorb.append((i, _terminal(pl, st[0], True), 1.0, st[0]))
            spin_cost.append(0.0)
            staked.append(0.0)
        else:
            _, total, outs = res
            spin_cost.append(1.0)
            staked.append(float(total))
            for p, nst in outs:
                t = _terminal(pl, nst[0], False)
                if t is not None:
                    absorb.append((i, t, p, nst[0]))
                    continue
                j = index.get(nst)
                if j is None:
                    j = index[nst] = len(states)
                    states.append(nst)
                rows.append(i)
                cols.append(j)
                vals.append(p)
        i += 1
    n = len(states)
    highs = np.array([st[1] for st in states], dtype=float)
    # Highest high first; a block is a contiguous range of the new order.
    order = np.argsort(-highs, kind="stable")
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(n)
    q = sp.csr_matrix((vals, (rank[np.array(rows, dtype=np.int64)],
                              rank[np.array(cols, dtype=np.int64)])), shape=(n, n))
    # Right-hand sides: the four outcomes, spins, staked, final balance.
    rhs = np.zeros((n, 7))
    for r, t, p, fb in absorb:
        rhs[rank[r], t] += p
        rhs[rank[r], 6] += p * float(fb)
    rhs[:, 4] = np.array(spin_cost)[order]
    rhs[:, 5] = np.array(staked)[order]
    x = np.zeros((n, 7))
    hs = highs[order]
    bounds = np.flatnonzero(np.diff(hs)) + 1
    starts = np.concatenate(([0], bounds))
    ends = np.concatenate((bounds, [n]))
    for a, b in zip(starts, ends):
        rows_block = q[a:b]
        known = rows_block @ x                       # only higher blocks are filled in yet
        inner = rows_block[:, a:b]
        m = (sp.identity(b - a, format="csc") - inner.tocsc())
        lu = spla.splu(m)
        x[a:b] = lu.solve(rhs[a:b] + known)
    sol = np.empty_like(x)
    sol[order] = x
    result = {"states": n}
    totals = np.zeros(7)
    for p, t, st in start:
        if t is None:
            totals += p * sol[index[st]]
        else:
            totals[t] += p
            totals[6] += p * float(st[0])
    for k, name in enumerate(OUTCOMES):
        result[name] = float(totals[k])
    result["expected_spins"] = float(totals[4])
    result["expected_staked"] = float(totals[5])
    result["expected_net"] = float(totals[6]) - float(initial_balance)
    result["unit"] = pl.unit
    for k, f in enumerate(FIELDS):
        result["state_" + f] = np.array([st[k] for st in states],
                                        dtype=float if k < 2 else np.int64)
    result["state_won"] = sol[:, WON].copy()
    if length_steps:
        result["length_pmf"] = _length_pmf(q, rank, start, index, rhs, length_steps)
    return result


def _length_pmf(q, rank, start, index, rhs, steps):
    """P(session ends after exactly t spins), t = 0 .. steps, by pushing the mass forward
    (stopping early once all but 1e-9 of it has ended)."""
    n = q.shape[0]
    mass = np.zeros(n)
    pmf = np.zeros(steps + 1)
    for p, t, st in start:
        if t is None:
            mass[rank[index[st]]] += p
        else:
            pmf[0] += p
    stall = rhs[:, 4] == 0            # states that end at their betting window, before a result
    qt = q.T.tocsr()
    for t in range(steps + 1):
        pmf[t] += mass[stall].sum()
        mass[stall] = 0.0
        if t == steps or mass.sum() < 1e-9:
            break
        nxt = qt @ mass
        pmf[t + 1] += mass.sum() - nxt.sum()
        mass = nxt
    return pmf


def length_quantiles(pmf, qs=(0.5, 0.9, 0.99)):
    cdf = np.cumsum(pmf)
    out = []
    for qv in qs:
        k = int(np.searchsorted(cdf, qv - 1e-12))
        out.append(k if k < len(cdf) else None)
    return out


# ---- the estimators' model ----------------------------------------------------

def estimator_chain(base_unit, initial_balance, goal, max_loss):
    """The chance that one `Corvane_Simulator` session says "yes", exactly.

    A run starts at counter 0; its losses are deterministic, and each win ends
    a run above the balance the run started from, so run starts taken from the
    highest down see every successor already solved.
    """
    upper = initial_balance + goal
    lower = initial_balance - max_loss
    first_bet = round(16 * base_unit, 2)
    bets = [first_bet]

    def bet(k):
        while len(bets) <= k:
            bets.append(round(2 * bets[-1] + 2 * base_unit, 2))
        return bets[k]

    def run(start):
        """(probability, next run start) pairs of one run, and the run's end with "no"."""
        out = []
        b, k, reach = start, 0, 1.0
        while True:
            if not b < upper:
                out.append((reach, None, True))
                return out
            if not b - bet(k) >= lower:
                return out
            if bet(k) == 0:
                raise ValueError("base_unit gives a stake of 0, the session could never end")
            b1 = round(b - bet(k), 2)
            straight = round(b1 + 36 * 2 ** k * base_unit, 2)
            six = round(b1 + 6 * (0.5 * round(bet(k) - 6 * 2 ** k * base_unit, 2)), 2)
            out.append((reach * 6 / 37, straight, False))
            out.append((reach * 12 / 37, six, False))
            reach *= 19 / 37
            b, k = b1, k + 1

    start = round(initial_balance, 2)
    runs = {}
    todo = [start]
    while todo:
        s0 = todo.pop()
        if s0 in runs:
            continue
        runs[s0] = run(s0)
        for _, nxt, _ in runs[s0]:
            if nxt is not None and nxt not in runs:
                if not nxt > s0:
                    raise AssertionError("a win ended a run at or below its start")
                todo.append(nxt)
    value = {}
    for s0 in sorted(runs, reverse=True):
        v = 0.0
        for p, nxt, done in runs[s0]:
            v += p if done else p * value[nxt]
        value[s0] = v
    return {"won": value[start], "runs": len(runs)}


def band95(p, sessions=10000):
    """Where a `sessions`-session estimate of p falls, 95 % of the time, in percent."""
    half = 1.96 * math.sqrt(p * (1 - p) / sessions)
    return (100 * (p - half), 100 * (p + half))


# ---- a plain back-test of the live plan ----------------------------------------

def backtest(base_unit, initial_balance, goal, max_loss, chips=(0.1, 0.5, 1, 5),
             dozen_max=1000, sessions=1000, seed=0):
    """Sessions of the chain's own steps on a seeded wheel: outcomes, net results, lengths."""
    import random
    rng = random.Random(seed)
    pl = Plugin(base_unit, initial_balance, goal, max_loss, chips, dozen_max)
    steps = {}
    counts = [0, 0, 0, 0]
    nets, lengths, drawdowns = [], [], []
    spins_total = 0
    for _ in range(sessions):
        st = start_distribution(pl)[0 if rng.randrange(37) == 0 else 1][1]
        t = _terminal(pl, st[0], False)
        n = 0
        peak, worst = st[0], 0.0
        while t is None:
            res = steps.get(st)
            if res is None:
                res = steps[st] = _step(pl, st)
            if res[0] == "stall":
                t = _terminal(pl, st[0], True)
                break
            pocket = rng.randrange(37)
            outs = res[2]
            # By symmetry the open dozen may be taken as dozen 1.
            if pocket == 0:
                st = outs[0][1]
            elif len(outs) == 2 or pocket <= 12:
                st = outs[1][1]
            else:
                st = outs[2][1]
            n += 1
            peak = max(peak, st[0])
            worst = max(worst, float(peak) - float(st[0]))
            t = _terminal(pl, st[0], False)
        counts[t] += 1
        nets.append(float(st[0]) - float(initial_balance))
        lengths.append(n)
        drawdowns.append(worst)
        spins_total += n
    out = {name: counts[k] for k, name in enumerate(OUTCOMES)}
    out.update(sessions=sessions, spins=spins_total, net=np.array(nets),
               length=np.array(lengths), drawdown=np.array(drawdowns))
    return out
