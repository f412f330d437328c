"""The estimators written out in plain Python: the reference the C++ module
is compared with, answer for answer, exception for exception and draw for
draw, and the Python side of the benchmark (bench/estimators.py).

The algorithm is written as a host script would write it, with `random`,
`round`, `print`, `Mardell` and the other estimators looked up as globals at
the moment of use, as code inside the module does. `env` is a namespace of
its own for a call: the same functions run with their globals in it, so a
test can replace any of those names without touching this module, and an
unreplaced run costs what the plain script costs.
"""
import builtins
import random
import types


ZERO_STAKE = "Corvane_Simulator: base_unit gives a stake of 0, the session could never end"


def _simulator(base_unit, initial_balance, goal, max_loss):
    balance = round(initial_balance, 2)
    bet_amount = round(16 * base_unit, 2)
    counter = 0
    first = True
    while balance < initial_balance + goal and balance - bet_amount >= initial_balance - max_loss:
        if first and bet_amount == 0:
            raise ValueError(ZERO_STAKE)
        first = False
        balance = round(balance - bet_amount, 2)
        result = random.randint(0, 36)
        if result in (3, 7, 19, 30, 34, 36):
            balance = round(balance + 36 * 2 ** counter * base_unit, 2)
            counter = 0
            bet_amount = round(16 * base_unit, 2)
        elif result in (10, 11, 12, 13, 14, 15, 22, 23, 24, 25, 26, 27):
            bet_on_one_six = 0.5 * round(bet_amount - 6 * 2 ** counter * base_unit, 2)
            balance = round(balance + 6 * bet_on_one_six, 2)
            counter = 0
            bet_amount = round(16 * base_unit, 2)
        else:
            counter += 1
            bet_amount = round(2 * bet_amount + 2 * base_unit, 2)
    return "yes" if balance >= initial_balance + goal else "no"


def _percentage(base_unit, initial_balance, goal, max_loss, username, already_checked):
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    repetition = 10000
    for _ in range(repetition):
        if Corvane_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round(result * 100 / repetition, 2)


def _optimal_base_unit(casino, table, currency, initial_balance, goal, max_loss, username):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Mardell.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(Corvane_Percentage(base_unit, initial_balance, goal, max_loss,
                                                  username, True))
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return (base_units[index], max_percentage)


_ALGORITHMS = {"simulator": _simulator, "percentage": _percentage,
               "optimal_base_unit": _optimal_base_unit}


class Env:
    """A namespace: its names first, then builtins.

    Holds its own copies of the algorithm whose globals are this namespace;
    `Corvane_Simulator` and `Corvane_Percentage` start as those copies and,
    like every other name, may be replaced by setting the attribute.
    """

    def __init__(self, **names):
        ns = {"__builtins__": builtins, "random": random, "ZERO_STAKE": ZERO_STAKE}
        own = {name: types.FunctionType(fn.__code__, ns, fn.__name__) for name, fn in
               _ALGORITHMS.items()}
        ns["Corvane_Simulator"] = own["simulator"]
        ns["Corvane_Percentage"] = own["percentage"]
        ns.update(names)
        object.__setattr__(self, "_ns", ns)
        object.__setattr__(self, "_own", own)

    def __getattr__(self, name):
        try:
            return self._ns[name]
        except KeyError:
            return getattr(builtins, name)

    def __setattr__(self, name, value):
        self._ns[name] = value

    def __delattr__(self, name):
        del self._ns[name]


def simulator(base_unit, initial_balance, goal, max_loss, env=None):
    return (env or Env())._own["simulator"](base_unit, initial_balance, goal, max_loss)


def percentage(base_unit, initial_balance, goal, max_loss, username, already_checked, env=None):
    return (env or Env())._own["percentage"](base_unit, initial_balance, goal, max_loss,
                                             username, already_checked)


def optimal_base_unit(casino, table, currency, initial_balance, goal, max_loss, username,
                      env=None):
    return (env or Env())._own["optimal_base_unit"](casino, table, currency, initial_balance,
                                                    goal, max_loss, username)
