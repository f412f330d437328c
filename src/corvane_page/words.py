"""The page's words and numbers: how a result is said to a player.

Exact chances have two decimals (as the host shows its own), with more on
hover; a back-test's figures stop at the digit its ± allows; spins are whole;
amounts are written as a player types them."""
import math

from . import data, jobs as jobmod

DASH = "—"

# The plan's outcomes, in one order: the odds tool's key, the plug-in's name
# (the text the host stores for the session) and the page's element.
OUTCOMES = tuple((key, name, f"plan-{key.replace('_', '-')}") for key, name in data.OUTCOMES)
OUTCOME_IDS = tuple((key, oid, name) for key, name, oid in OUTCOMES)
OUTCOME_KEYS = {name: key for key, name, _ in OUTCOMES}


def outcome_meaning(name, s):
    """What ends a session with this outcome, in a sentence, at setting `s`
    (a setting dict)."""
    top = amount(s["balance"] + s["goal"])
    floor = amount(s["balance"] - s["max_loss"])
    start = amount(s["balance"])
    return {
        "Won": f"the balance reached {top} (the goal): the session stops there.",
        "Table Limit": (f"the next stake the plan must place can no longer be placed (above "
                        f"the dozen maximum, or it could take the balance below {floor}): the "
                        f"session stops short of the goal, at a balance other than {start}."),
        "Tied": f"the same stop as Table Limit, at a balance of exactly {start}.",
        "Lost": (f"the balance fell below {floor} (the loss limit); rare, since every stake "
                 f"is checked against the limit first: only the rounding to cents crosses it."),
    }[name]


def amount(v):
    """An amount as a player types it: 100, 0.5, 1000000000 (never 100.0)."""
    if v is None:
        return DASH
    v = round(float(v), 2)
    if v == int(v):
        return str(int(v))
    return f"{v:.2f}".rstrip("0")


def signed(v):
    """A gain or a loss as a player reads it: +305, -94.5."""
    return DASH if v is None else ("+" if v > 0 else "") + amount(v)


def pct(p, decimals=2):
    """An exact chance (a fraction) in percent."""
    return DASH if p is None else f"{100 * p:.{decimals}f} %"


def pct_long(p):
    """The same with the digits a hover shows."""
    return DASH if p is None else f"{100 * p:.6f} %"


def margin_decimals(points):
    """The decimals a figure good to ± `points` can carry (±0.1 → 1, ±0.05 → 2)."""
    if not points or points <= 0:
        return 2
    return max(0, -math.floor(math.log10(points) + 1e-9))


def backtest_pct(p, margin):
    """A back-test's share (fractions) with its ±, no digit beyond it."""
    points = 100 * margin
    d = margin_decimals(points)
    return f"{100 * p:.{d}f} % ± {points:.{d}f}"


def chance(p, method, margin):
    """A chance as the plan's method allows it: exact to two decimals, or a
    back-test's with its ±."""
    if p is None:
        return DASH
    return pct(p) if method == "exact" else backtest_pct(p, margin)


def spins(v):
    """Spins are whole."""
    return DASH if v is None else f"{round(v):d}"


def minutes(m):
    if m is None:
        return DASH
    if m < 1:
        return "under a minute"
    if m < 90:
        return f"{round(m):d} min"
    return f"{m / 60:.1f} h"


def unit_line(s):
    """The unit asked for and the unit played, with why they differ."""
    if s["unit"] == s["base_unit"]:
        return f"base unit {amount(s['base_unit'])}"
    return f"base unit {amount(s['base_unit'])} (plays {amount(s['unit'])})"


def setting_text(s):
    """The setting computed, in one line (`plan-setting`)."""
    return (f"{unit_line(s)}, balance {amount(s['balance'])}, goal {amount(s['goal'])}, "
            f"max loss {amount(s['max_loss'])}, chips "
            f"{', '.join(amount(c) for c in s['chips'])}, dozen maximum "
            f"{amount(s['dozen_max'])}")


def for_setting(s):
    """The line that names the setting a section's result belongs to."""
    return f"for {setting_text(s)}"


def progress_text(job, verb):
    if job.state == jobmod.RUNNING:
        extra = f" ({job.note})" if job.note else ""
        return f"{verb}… {100 * job.share:.0f} %{extra}"
    if job.state == jobmod.CANCELLED:
        return "cancelled"
    if job.state == jobmod.FAILED:
        return f"failed: {job.error}"
    if job.note == jobmod.KEPT:
        return f"done ({jobmod.KEPT})"
    return f"done in {job.status()['seconds']:.2f} s"
