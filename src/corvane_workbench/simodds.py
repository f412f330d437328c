"""The exact chances from the project's odds tool, where it is installed.

The demo works without it: every function here says so instead of failing.
"""


def _tool():
    try:
        import corvane_odds
    except ImportError:
        return None
    return corvane_odds


def available():
    return _tool() is not None


UNAVAILABLE = "unavailable (the odds tool corvane_odds is not installed)"


def pct(p):
    """A probability as a percentage with two decimals."""
    return f"{100 * p:.2f} %"


def plan(base_unit, balance, goal, max_loss, chips, dozen_max):
    """The plan's odds object, or the reason there is none (a string)."""
    tool = _tool()
    if tool is None:
        return UNAVAILABLE
    try:
        return tool.plan_odds(base_unit, balance, goal, max_loss, chips=tuple(chips),
                              dozen_max=dozen_max)
    except Exception as e:      # the tool's own refusal of these settings
        return f"unavailable ({type(e).__name__}: {e})"


def estimator(base_unit, balance, goal, max_loss):
    tool = _tool()
    if tool is None:
        return UNAVAILABLE
    try:
        return tool.estimator_odds(base_unit, balance, goal, max_loss)
    except Exception as e:
        return f"unavailable ({type(e).__name__}: {e})"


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
        lines.append(f"  the plan actually played, chance of Won: {pct(odds.won)} "
                     f"({method_note(odds)}; Table Limit {pct(odds.table_limit)}, "
                     f"Tied {pct(odds.tied)}, Lost {pct(odds.lost)})")
        if getattr(odds, "snapped", False):
            lines.append(f"  (base unit {args.base_unit} played as {odds.unit}, "
                         f"snapped down to the chip grid)")
    return lines
