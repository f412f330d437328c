"""The host's table module as the bare host ships it: a scripted table that
imports nothing, so the bundle holds it only if the hooks name it.

Rounds cycle through three answers: a betting window, then the betting time
closes, then the wheel has spun and the next window opens with a new result.
The wheel is a fixed linear congruential sequence, the same on every run.
"""

CHIPS = [0.1, 0.5, 1, 5]

calls = {}  # operation -> number of calls
records = []  # (operation, value) of what the session hands over at its end

_phase = "betting"
_state = 20240611
_last = 14  # the result shown before the session starts


def _count(op):
    calls[op] = calls.get(op, 0) + 1


def _spin():
    global _state, _last
    _state = (_state * 1103515245 + 12345) % 2**31
    _last = (_state >> 16) % 37


def get_base_units(casino, table, currency):
    _count("get_base_units")
    return list(CHIPS)


def max_bets(casino, table):
    _count("max_bets")
    return [100, 100, 100, 100, 100, 1000, 1000]


def find_best_combination(casino, table, currency, amount, version):
    _count("find_best_combination")
    cents = round(amount * 100)
    counts = {}
    for chip in sorted(CHIPS, reverse=True):
        n, cents = divmod(cents, round(chip * 100))
        if n:
            counts[chip] = n
    return counts


def click_at_base_unit(casino, table, currency, base_unit, balance, initial_balance, version):
    _count("click_at_base_unit")


def click_on_twelve(casino, table, dozen):
    _count("click_on_twelve")


def is_light(casino, table):
    _count("is_light")
    return False


def mute(casino, table):
    _count("mute")


def speak_message():
    _count("speak_message")


def result_check(casino, table, which):
    _count("result_check")
    return _last


def can_I_bet(casino, table):
    global _phase
    _count("can_I_bet")
    if _phase == "spun":
        _phase = "betting"
    return _phase == "betting"


def bet_time_closed(casino, table):
    global _phase
    _count("bet_time_closed")
    if _phase == "betting":
        _phase = "closed"
        return False
    _spin()
    _phase = "spun"
    return True


def format_time(seconds):
    return f"{seconds // 60}m{seconds % 60:02d}s"


def save_balance(values):
    records.append(("save_balance", values))


def save_data(row):
    records.append(("save_data", row))


def send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance, balance,
               goal, total_time, strategy, from_addr=None):
    records.append(("send_email", (outcome, balance, total_time, strategy)))
