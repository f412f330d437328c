"""A session's setting and the table it is played at: the defaults, the checks
and the unit the plug-in plays, shared by the odds tool and the workbench.

Plain Python (no numpy): the workbench and the plug-in's own users load it
without the odds tool's libraries. Every refusal is a `SettingError` whose
message is one line, the same in both tools for the same mistake.
"""
import decimal
import math
import numbers
import os

# The demo's table and session, the default of both tools.
DEFAULT_BASE_UNIT = 1
DEFAULT_BALANCE = 100
DEFAULT_GOAL = 20
DEFAULT_MAX_LOSS = 50
DEFAULT_CHIPS = (0.1, 0.5, 1, 5)
DEFAULT_DOZEN_MAX = 1000

# The C++ core refuses amounts beyond this (past any table; below it every
# cent and every int of a session stays exact in a double): checked here too,
# so that such a setting is reported as one the tools cannot model.
LARGEST = 1e12
# The table keeps its money in whole cents: a stake, a chip or a balance
# smaller than one cent is not money at any table.
CENT = 0.01
MAX_CHIPS = 12


class SettingError(ValueError):
    """A setting the tools cannot model (the message is one line for the user)."""


class SettingConflict(SettingError):
    """Two values, each fine alone, that do not go together (a max loss above
    the balance): a form that checks each field alone leaves it to the whole
    setting's check."""


# --- reading options --------------------------------------------------------

# A text or a number longer than this is shown by its beginning and its length
# (a message stays one readable line whatever was typed).
_SHOWN_CHARS = 40


def quoted(text):
    """A text as a message quotes it: whole when short, else its beginning
    and its length."""
    if len(text) <= _SHOWN_CHARS:
        return repr(text)
    return f"{text[:_SHOWN_CHARS // 2]!r}... ({len(text)} characters)"


def shown(value):
    """A value as a message shows it: an int of many digits by its length."""
    if isinstance(value, int) and not isinstance(value, bool):
        digits = len(str(abs(value))) if abs(value) < 10 ** 4000 else None
        if digits is None or digits > _SHOWN_CHARS // 2:
            kind = "negative number" if value < 0 else "number"
            return (f"a {kind} of {digits} digits" if digits is not None
                    else f"a {kind} of more than 4000 digits")
    return repr(value)


_NOT_FINITE = {"inf", "infinity", "nan"}


def parse_number(text):
    """A command-line amount as a host passes it: an int when it is a whole
    number (read exactly, not through a float, which would round a long one),
    else a finite float. A number of any length is taken here and refused by
    the setting's own check (`too large`); one beyond what a float can hold
    ("1e400") is refused here as too large."""
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise SettingError(f"{quoted(text)} is not a number") from None
    if not math.isfinite(value):
        if text.lstrip("+-").lower() in _NOT_FINITE:
            raise SettingError(f"{quoted(text)} is not a finite number")
        raise SettingError(f"{quoted(text)} is too large")
    return value


def parse_numbers(text):
    """A comma-separated list of amounts; an empty list is refused."""
    values = [parse_number(t) for t in text.split(",") if t.strip()]
    if not values:
        raise SettingError(f"{quoted(text)} holds no number")
    return values


def parse_chips(text):
    """A comma-separated chip list, checked (see `check_chips`) and sorted."""
    return list(check_chips(parse_numbers(text)))


def cores():
    """The cores this process may run on: its affinity where the system
    keeps one (a container or `taskset` may allow fewer than the machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


# A count written with an exponent ("1e7") above this many digits is refused
# before it is expanded (1e999999999 would take the int minutes to build).
_COUNT_DIGITS = 40


def _whole_number(text):
    """A whole number as an int: "12", "1_000", or with an exponent as budgets
    are often written ("1e7", "2.5e6"), read exactly, never through a float."""
    try:
        value = int(text.strip())
    except ValueError:
        pass
    else:
        if abs(value) >= 10 ** _COUNT_DIGITS:
            raise SettingError(f"{quoted(text.strip())} is too large")
        return value
    try:
        d = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        d = None
    if d is None or not d.is_finite():
        raise SettingError(f"{quoted(text)} is not a whole number")
    if d.adjusted() >= _COUNT_DIGITS:
        raise SettingError(f"{quoted(text)} is too large")
    if d != d.to_integral_value():
        raise SettingError(f"{quoted(text)} is not a whole number")
    return int(d)


def parse_count(text, *, low=1, high=None, why=None):
    """A whole number from `low` to `high` (None: no upper bound); `why` names
    the upper bound in the message ("the cores of this machine")."""
    value = _whole_number(text)
    if high is None and value < low:
        raise SettingError(f"{quoted(text)} must be at least {low}")
    if high is not None and not low <= value <= high:
        raise SettingError(f"{quoted(text)} must be from {low} to {high}"
                           + (f" ({why})" if why else ""))
    return value


def parse_positive(text, *, high=None):
    """A finite number above 0 (and at most `high`), as a float: a duration, a share."""
    value = parse_number(text)
    if not value > 0:
        raise SettingError(f"{quoted(text)} must be above 0")
    if high is not None and value > high:
        raise SettingError(f"{quoted(text)} must be at most {high:g}")
    try:
        return float(value)
    except OverflowError:
        raise SettingError(f"{quoted(text)} is too large") from None


def check_float(name, value):
    """A number as a float, refusing (as too large) an int that no float holds."""
    try:
        return float(value)
    except OverflowError:
        raise SettingError(f"{name} is too large, not {shown(value)}") from None


def option(fn, **bound):
    """`fn` as an argparse type: its SettingError becomes argparse's own error
    (so the message reads "argument --x: ..." in both tools)."""
    import argparse

    def parse(text):
        try:
            return fn(text, **bound)
        except SettingError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    parse.__name__ = fn.__name__
    return parse


# --- checking values --------------------------------------------------------

def _number(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise SettingError(f"{name} must be a number, not {shown(value)}")
    try:
        finite = math.isfinite(value)
    except OverflowError:
        finite = True       # a whole number past any float: too large, below
    if not finite:
        raise SettingError(f"{name} must be a finite number, not {value!r}")
    # Compared exactly, an int of any length too.
    if abs(value) > LARGEST:
        raise SettingError(f"{name} is too large (at most 1e12 in size), not {shown(value)}")
    return value


def _at_least_a_cent(name, value):
    _number(name, value)
    if not value > 0:
        raise SettingError(f"{name} must be positive, not {value!r}")
    if value < CENT:
        raise SettingError(f"{name} must be at least 0.01 (one cent), not {value!r}")
    return value


def _not_negative(name, value):
    _number(name, value)
    if value < 0:
        raise SettingError(f"{name} must not be negative, not {value!r}")
    return value


def cents(value):
    """A amount as a whole number of cents, or None when it is not one (to
    the table's tolerance: a float such as 0.1 * 3 still counts as 30 cents)."""
    scaled = float(value) * 100.0
    whole = round(scaled)
    if abs(scaled - whole) > 1e-6 * max(1.0, abs(scaled)):
        return None
    return whole


def check_max_loss(max_loss, balance):
    """The loss limit, at most the balance: the table holds no money beyond
    the balance, so it cannot cover the stakes of a session allowed to lose
    more (the plug-in would stake chips the table refuses, and its record
    would no longer be the table's)."""
    _not_negative("max loss", max_loss)
    if max_loss > balance:
        raise SettingConflict(f"max loss {max_loss!r} is above the balance {balance!r}: the table "
                           f"cannot cover stakes beyond the balance; choose a max loss of at "
                           f"most {balance!r}")
    return max_loss


def check_chips(chips):
    """The table's chip values, smallest first: at least one and at most twelve,
    each a whole number of cents from 0.01 to 1e12, no value twice. Any order
    is taken; the plug-in plays the first chip the host lists as the smallest,
    and the table lists its chips smallest first."""
    if not isinstance(chips, (list, tuple)) or not chips:
        raise SettingError("the table needs at least one chip value")
    if len(chips) > MAX_CHIPS:
        raise SettingError(f"a table has at most {MAX_CHIPS} chip values, not {len(chips)}")
    seen = {}
    for c in chips:
        _at_least_a_cent("chip value", c)
        k = cents(c)
        if k is None:
            raise SettingError(f"chip value {c!r} is not a whole number of cents")
        if k in seen:
            raise SettingError(f"chip value {c!r} is given twice (as {seen[k]!r} too)")
        seen[k] = c
    return tuple(sorted(chips))


def check_dozen_max(value):
    _at_least_a_cent("dozen maximum", value)
    if cents(value) is None:
        raise SettingError(f"dozen maximum {value!r} is not a whole number of cents")
    return value


# --- the unit played ----------------------------------------------------------

def chip_floor(x, min_chip):
    """An amount snapped down to the chip grid, as the plug-in's chip_floor does."""
    x = float(x)
    if min_chip <= 0:
        return round(x, 2)
    k = math.floor((x + 1e-9) / min_chip)
    return round(k * min_chip, 2)


def session_unit(base_unit, min_chip):
    """The stake per dozen the plug-in plays for a requested base unit: the
    larger of the unit and the smallest chip, snapped down to that chip's grid."""
    unit = chip_floor(float(max(base_unit, min_chip)), min_chip)
    return min_chip if unit <= 0 else unit


def unit_reason(base_unit, unit, min_chip):
    """Why the unit played differs from the unit asked for ("... the plug-in
    raises it to 0.1"), or None when they agree."""
    if unit == base_unit:
        return None
    if base_unit < min_chip:
        return f"below the smallest chip {min_chip}: the plug-in raises it to {unit}"
    return f"off the chip grid of {min_chip}: the plug-in snaps it down to {unit}"


def unit_note(base_unit, unit, min_chip):
    """The same as one sentence about the base unit, or None."""
    reason = unit_reason(base_unit, unit, min_chip)
    return None if reason is None else f"base unit {base_unit} is {reason}"


def played_unit(base_unit, chips):
    """The unit the plug-in plays for `base_unit` at a table with these chips
    (listed by the host smallest first, as both tools list them)."""
    return session_unit(base_unit, chips[0])


class Setting:
    """One checked setting of a session and of the table it is played at."""

    def __init__(self, base_unit, balance, goal, max_loss, chips=DEFAULT_CHIPS,
                 dozen_max=DEFAULT_DOZEN_MAX):
        self.base_unit = _at_least_a_cent("base unit", base_unit)
        self.balance = _at_least_a_cent("balance", balance)
        self.goal = _not_negative("goal", goal)
        self.max_loss = check_max_loss(max_loss, self.balance)
        self.chips = check_chips(chips)
        # None: a table without a maximum per dozen.
        self.dozen_max = None if dozen_max is None else check_dozen_max(dozen_max)
        self.unit = session_unit(self.base_unit, self.chips[0])
        self.snapped = self.unit != self.base_unit

    @property
    def snap_note(self):
        """Why the unit played differs from the unit asked for, or None."""
        return unit_note(self.base_unit, self.unit, self.chips[0])

    def estimate_states(self, max_states=5_000_000):
        """The number of states the exact chain holds, counted by the core.

        Exact, counted a session high at a time without building the chain
        (a fraction of the solve's time, little memory); once past
        `max_states` the count stops and a number above `max_states` (a
        lower bound) comes back. A session that ends before its first spin
        has 0 states; one that always ends at its first bet, 1.
        """
        from . import _core
        return _core.plan_states(self.base_unit, self.balance, self.goal, self.max_loss,
                                 list(self.chips), self.dozen_max, max_states=max_states)["states"]

    def args(self):
        return (self.base_unit, self.balance, self.goal, self.max_loss)


def check_seed(seed, count=1, limit=2 ** 63):
    """A run's seeds, seed to seed + count - 1, all from 0 to limit - 1 (a
    power of two: the generator's range, or SQLite's INTEGER for stored seeds)."""
    bits = limit.bit_length() - 1
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise SettingError(f"seed must be a whole number, not {shown(seed)}")
    if seed < 0:
        raise SettingError(f"seed must not be negative, not {shown(seed)}")
    if seed + count - 1 >= limit:
        if count > 1:
            raise SettingError(f"seed {shown(seed)} with {count} sessions goes past "
                               f"2^{bits} - 1, the largest seed")
        raise SettingError(f"seed must be at most 2^{bits} - 1, not {shown(seed)}")
    return seed
