"""The host's table module, simulated: every operation goes to the current `simtable.Table`.

Set up a table with `configure(...)` (the keyword arguments of
`simtable.Table`) or install one with `install(table)`; operations called
before that use a default table with the chips of `BASE_UNITS`.
The casino, table, currency and version arguments are accepted and, as
identifiers of the one simulated table, not inspected.
"""
from corvane_workbench import simtable

BASE_UNITS = [0.1, 0.5, 1, 5]

_table = None


def configure(**settings):
    """Create a table from `simtable.Table`'s keyword arguments and make it current."""
    return install(simtable.Table(**settings))


def install(table):
    global _table
    _table = table
    return table


def current():
    """The current table, created with the default chips on first use."""
    if _table is None:
        install(simtable.Table(chips=BASE_UNITS))
    return _table


def get_base_units(casino, table, currency):
    # Without a configured table the chip list is BASE_UNITS as it stands now.
    if _table is None:
        return list(BASE_UNITS)
    return list(_table.chips)


def max_bets(casino, table):
    return list(current().max_bets_list)


def find_best_combination(casino, table, currency, amount, version):
    return current().find_best_combination(amount)


def click_at_base_unit(casino, table, currency, base_unit, balance, initial_balance, version):
    current().click_at_base_unit(base_unit, balance, initial_balance)


def click_on_twelve(casino, table, dozen):
    current().click_on_twelve(dozen)


def is_light(casino, table):
    return current().is_light()


def mute(casino, table):
    current().mute()


def speak_message():
    current().speak_message()


def result_check(casino, table, which):
    return current().result_check()


def can_I_bet(casino, table):
    return current().can_i_bet()


def bet_time_closed(casino, table):
    return current().bet_time_closed()


def format_time(seconds):
    return simtable.format_time(seconds)


def save_balance(values):
    current().save_balance(values)


def save_data(row):
    current().save_data(row)


def send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance, balance,
               goal, total_time, strategy, from_addr=None):
    current().send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance,
                         balance, goal, total_time, strategy, from_addr)
