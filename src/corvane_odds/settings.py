"""Checking a setting and snapping its base unit as the plug-in does."""
import math
import numbers

DEFAULT_CHIPS = (0.1, 0.5, 1, 5)
DEFAULT_DOZEN_MAX = 1000


# The C++ core refuses amounts beyond this (past any table; below it every
# cent and every int of a session stays exact in a double): checked here too,
# so that such a setting is reported as one the tool cannot model.
LARGEST = 1e12


class SettingError(ValueError):
    """A setting the tool cannot model."""


def _number(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise SettingError(f"{name} must be a number, not {value!r}")
    if not math.isfinite(value):
        raise SettingError(f"{name} must be a finite number, not {value!r}")
    if abs(value) > LARGEST:
        raise SettingError(f"{name} is too large (at most 1e12 in size), not {value!r}")
    return value


def chip_floor(x, min_chip):
    """An amount snapped down to the chip grid, as the plug-in's chip_floor does."""
    x = float(x)
    if min_chip <= 0:
        return round(x, 2)
    k = math.floor((x + 1e-9) / min_chip)
    return round(k * min_chip, 2)


def session_unit(base_unit, min_chip):
    """The stake per dozen the plug-in plays for a requested base unit."""
    unit = chip_floor(float(max(base_unit, min_chip)), min_chip)
    return min_chip if unit <= 0 else unit


class Setting:
    """One checked setting of a session and of the table it is played at."""

    def __init__(self, base_unit, balance, goal, max_loss, chips=DEFAULT_CHIPS,
                 dozen_max=DEFAULT_DOZEN_MAX):
        self.base_unit = _number("base unit", base_unit)
        self.balance = _number("balance", balance)
        self.goal = _number("goal", goal)
        self.max_loss = _number("max loss", max_loss)
        # None: a table without a maximum per dozen.
        self.dozen_max = None if dozen_max is None else _number("dozen maximum", dozen_max)
        if not isinstance(chips, (list, tuple)) or not chips:
            raise SettingError("the table needs at least one chip value")
        self.chips = tuple(_number("chip value", c) for c in chips)
        if self.base_unit <= 0:
            raise SettingError(f"base unit must be positive, not {base_unit!r}")
        if self.balance <= 0:
            raise SettingError(f"balance must be positive, not {balance!r}")
        if self.goal < 0:
            raise SettingError(f"goal must not be negative, not {goal!r}")
        if self.max_loss < 0:
            raise SettingError(f"max loss must not be negative, not {max_loss!r}")
        if any(c <= 0 for c in self.chips):
            raise SettingError("chip values must be positive")
        if list(self.chips) != sorted(self.chips):
            raise SettingError("chip values must be given smallest first")
        if self.dozen_max is not None and self.dozen_max <= 0:
            raise SettingError(f"dozen maximum must be positive, not {dozen_max!r}")
        self.unit = session_unit(self.base_unit, self.chips[0])
        self.snapped = self.unit != self.base_unit

    @property
    def snap_note(self):
        """Why the unit played differs from the unit asked for, or None."""
        if not self.snapped:
            return None
        if self.base_unit < self.chips[0]:
            return (f"base unit {self.base_unit} is below the smallest chip {self.chips[0]}: "
                    f"the plug-in plays {self.unit}")
        return (f"base unit {self.base_unit} is off the chip grid of {self.chips[0]}: "
                f"the plug-in snaps it down to {self.unit}")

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
