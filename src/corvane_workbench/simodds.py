"""The exact chances from the project's odds tool, for the demo's closing lines.

The odds tool comes with the workbench; its libraries (numpy and the compiled
core) come with the extra `odds`. Where they are missing, or the tool refuses
a setting, each function here says so in its answer instead of failing.
"""
from corvane_odds import outcomes


def _answer(name, *args, **kwargs):
    """The odds tool's `name`(...), or why there is none (a string)."""
    import corvane_odds       # its names load their libraries on first use

    try:
        return getattr(corvane_odds, name)(*args, **kwargs)
    except ImportError as e:
        return f"unavailable ({e.name} is not installed: install the project with its odds extra)"
    except Exception as e:      # the tool's own refusal of these settings
        return f"unavailable ({type(e).__name__}: {e})"


def pct(p):
    """A probability as a percentage with two decimals."""
    return f"{100 * p:.2f} %"


def plan(base_unit, balance, goal, max_loss, chips, dozen_max):
    """The plan's odds object, or the reason there is none (a string)."""
    return _answer("plan_odds", base_unit, balance, goal, max_loss, chips=tuple(chips),
                   dozen_max=dozen_max)


def estimator(base_unit, balance, goal, max_loss):
    return _answer("estimator_odds", base_unit, balance, goal, max_loss)


def method_note(odds):
    method = getattr(odds, "method", "exact")
    if method == "exact":
        return "exact"
    margin = getattr(odds, "margin", 0) or 0
    return f"{method}, ±{100 * margin:.2f} points"


def ending_lines(args, pct_value):
    """The demo's closing lines: the host's estimate beside the exact value of
    its model and its 10000-session band, then the exact chance of the plan the
    live session plays."""
    lines = ["How good are these settings?"]
    est = estimator(args.base_unit, args.balance, args.goal, args.max_loss)
    if isinstance(est, str):
        lines.append(f"  Corvane_Percentage's model, exact value: {est}")
    else:
        low, high = (100 * b for b in est.band95)
        inside = "inside" if low <= pct_value <= high else "OUTSIDE"
        lines.append(f"  Corvane_Percentage's model, exact value: {pct(est.won)}; its "
                     f"10000-session estimate falls in {low:.2f} to {high:.2f} 95 times in 100 "
                     f"(this one, {pct_value}, {inside})")
    odds = plan(args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                args.dozen_max)
    if isinstance(odds, str):
        lines.append(f"  the plan actually played, chance of Won: {odds}")
    else:
        others = ", ".join(f"{name} {pct(getattr(odds, key))}"
                           for key, name in outcomes.NAME.items() if key != "won")
        lines.append(f"  the plan actually played, chance of Won: {pct(odds.won)} "
                     f"({method_note(odds)}; {others})")
        note = getattr(odds, "snap_note", None)
        if note:
            lines.append(f"  ({note})")
    return lines
