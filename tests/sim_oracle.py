"""The estimators written out in plain Python: the reference the C++ module
is compared with, answer for answer, exception for exception and draw for draw.

`env` plays the part of the module namespace: the algorithm looks up
`random`, `round`, `print`, `Mardell` and the other estimators through it at
the moment of use, as code inside the module does.
"""
import builtins
import random as _random


ZERO_STAKE = "Corvane_Simulator: base_unit gives a stake of 0, the session could never end"


class Env:
    """A namespace: attributes first, then builtins."""

    def __init__(self, **names):
        self.random = _random
        self.__dict__.update(names)

    def __getattr__(self, name):
        return getattr(builtins, name)


def simulator(base_unit, initial_balance, goal, max_loss, env=None):
    env = env or Env()
    balance = env.round(initial_balance, 2)
    bet_amount = env.round(16 * base_unit, 2)
    counter = 0
    first = True
    while balance < initial_balance + goal and balance - bet_amount >= initial_balance - max_loss:
        if first and bet_amount == 0:
            raise ValueError(ZERO_STAKE)
        first = False
        balance = env.round(balance - bet_amount, 2)
        result = env.random.randint(0, 36)
        if result in (3, 7, 19, 30, 34, 36):
            balance = env.round(balance + 36 * 2 ** counter * base_unit, 2)
            counter = 0
            bet_amount = env.round(16 * base_unit, 2)
        elif result in (10, 11, 12, 13, 14, 15, 22, 23, 24, 25, 26, 27):
            bet_on_one_six = 0.5 * env.round(bet_amount - 6 * 2 ** counter * base_unit, 2)
            balance = env.round(balance + 6 * bet_on_one_six, 2)
            counter = 0
            bet_amount = env.round(16 * base_unit, 2)
        else:
            counter += 1
            bet_amount = env.round(2 * bet_amount + 2 * base_unit, 2)
    return "yes" if balance >= initial_balance + goal else "no"


def percentage(base_unit, initial_balance, goal, max_loss, username, already_checked, env=None):
    env = env or Env()
    if not already_checked:
        env.print("Please wait while calculating the probability ...")
    result = 0
    repetition = 10000
    for _ in range(repetition):
        sim = getattr(env, "Corvane_Simulator", None) or (lambda *a: simulator(*a, env=env))
        if sim(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return env.round(result * 100 / repetition, 2)


def optimal_base_unit(casino, table, currency, initial_balance, goal, max_loss, username,
                      env=None):
    env = env or Env()
    env.print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = env.Mardell.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            pct = getattr(env, "Corvane_Percentage", None) or (
                lambda *a: percentage(*a, env=env))
            percentages.append(pct(base_unit, initial_balance, goal, max_loss, username, True))
        else:
            percentages.append(0.0)
    max_percentage = env.max(percentages)
    index = percentages.index(max_percentage)
    return (base_units[index], max_percentage)
