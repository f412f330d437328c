"""Shared pieces of the odds tests and the validation script.

* `rendition`: the plain Python/scipy chains from bench/, the oracle of the C++ core;
* `replay`: the chain's own steps followed along a given pocket sequence, so one
  real session can be checked against the chain result by result;
* `play_real`: one real `Corvane_Strategy` session on the simulated table with a
  lean host (virtual clock, no files, no console), giving the outcome, the final
  balance and the pockets the table dealt.
"""
import contextlib
import os
import sys
import types


from corvane_workbench import simtable

from tests.oracles import odds_chain as rendition

OUTCOME_NAMES = {"Won": "won", "Table Limit": "table_limit", "Tied": "tied", "Lost": "lost"}


def replay(pl, pockets):
    """Follow the chain along `pockets` (the first is the table's previous result).

    Returns (outcome, final balance, spins) as the chain sees that sequence, or
    None for the outcome when the pockets ran out first.
    """
    first = pockets[0]
    st = rendition.start_distribution(pl)[0 if first == 0 else 1][1]
    open_dz = None if first == 0 else (first - 1) // 12 + 1
    t = rendition._terminal(pl, st[0], False)
    spins = 0
    for pocket in pockets[1:]:
        if t is not None:
            break
        res = rendition._step(pl, st)
        if res[0] == "stall":
            t = rendition._terminal(pl, st[0], True)
            break
        outs = res[2]
        dz = 0 if pocket == 0 else (pocket - 1) // 12 + 1
        if dz == 0:
            st = outs[0][1]
        elif open_dz is None:
            st = outs[1][1]
        elif dz == open_dz:
            st = outs[1][1]
        else:
            st = outs[2][1]
        if dz:
            open_dz = dz
        spins += 1
        t = rendition._terminal(pl, st[0], False)
    else:
        if t is None:
            res = rendition._step(pl, st)
            if res[0] == "stall":
                t = rendition._terminal(pl, st[0], True)
    name = None if t is None else rendition.OUTCOMES[t]
    return name, st[0], spins


class _LeanTable(simtable.Table):
    """The simulated table without records: the session's end is kept in memory."""

    def save_balance(self, values):
        self.saved_series.append(values)

    def save_data(self, row):
        self.summaries.append((None, list(row)))

    def send_email(self, *args, **kwargs):
        return None


def _lean_host(table):
    m = types.SimpleNamespace()
    m.get_base_units = lambda casino, t, currency: list(table.chips)
    m.max_bets = lambda casino, t: list(table.max_bets_list)
    m.find_best_combination = lambda casino, t, currency, amount, version: \
        table.find_best_combination(amount)
    m.click_at_base_unit = lambda casino, t, currency, bu, balance, initial, version: \
        table.click_at_base_unit(bu, balance, initial)
    m.click_on_twelve = lambda casino, t, dozen: table.click_on_twelve(dozen)
    m.is_light = lambda casino, t: False
    m.mute = lambda casino, t: None
    m.speak_message = lambda: None
    m.result_check = lambda casino, t, which: table.result_check()
    m.can_I_bet = lambda casino, t: table.can_i_bet()
    m.bet_time_closed = lambda casino, t: table.bet_time_closed()
    m.format_time = simtable.format_time
    m.save_balance = table.save_balance
    m.save_data = table.save_data
    m.send_email = lambda *a, **k: None
    return m


@contextlib.contextmanager
def lean_bindings(corvane):
    """Silence the plug-in's console and keep its host bindings as they were."""
    saved = {name: getattr(corvane, name) for name in ("Mardell", "time")}
    had_print = "print" in vars(corvane)
    old_print = vars(corvane).get("print")
    corvane.print = lambda *a, **k: None
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(corvane, name, value)
        if had_print:
            corvane.print = old_print
        else:
            del corvane.print


def play_real(corvane, seed, base_unit, balance, goal, max_loss, chips=(0.1, 0.5, 1, 5),
              dozen_max=1000, max_rounds=200000):
    """One real session (inside `lean_bindings`); returns (outcome, final balance, pockets)."""
    table = _LeanTable(seed=seed, chips=list(chips), dozen_max=dozen_max,
                       bankroll=round(balance, 2), data_dir=os.devnull, out=None,
                       verbose=False, max_rounds=max_rounds, max_idle_rounds=max_rounds)
    corvane.Mardell = _lean_host(table)
    corvane.time = table.clock
    corvane.Corvane_Strategy("Sim", "T1", "EUR", base_unit, balance, goal, max_loss, 0,
                             "x@example.com", 1, False)
    row = table.summaries[-1][1]
    assert not table.refused and not table.balance_mismatches
    return OUTCOME_NAMES[row[7]], row[6], list(table.history)

