"""corvane-odds: how good are these settings?

    corvane-odds plan      the live plan's chances (exact, or a back-test over budget)
    corvane-odds estimator the exact chance of the estimators' model and its 10000-session band
    corvane-odds compare   both models side by side, for the unit and for every chip
    corvane-odds sweep     goals x max losses: best unit, both models, the noisy search's picks
    corvane-odds backtest  N sessions of the live plan on a seeded wheel
"""
import argparse
import json
import math
import sys

from . import api, charts, sweeps
from .settings import DEFAULT_CHIPS, DEFAULT_DOZEN_MAX, Setting, SettingError

EXIT_USAGE = 2


def _number(text):
    # Whole numbers stay integers, as a host passes them, and exact: read as
    # int first, not through a float, which would round a long one.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def _numbers(text):
    return [_number(t.strip()) for t in text.split(",") if t.strip()]


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} must be positive")
    return value


def parser():
    common = argparse.ArgumentParser(add_help=False)
    g = common.add_argument_group("setting")
    g.add_argument("--base-unit", type=_number, default=1, help="stake per dozen (default 1)")
    g.add_argument("--balance", type=_number, default=100, help="initial balance (default 100)")
    g.add_argument("--goal", type=_number, default=50, help="profit target (default 50)")
    g.add_argument("--max-loss", type=_number, default=50, help="loss limit (default 50)")
    g.add_argument("--chips", type=_numbers, default=list(DEFAULT_CHIPS),
                   help="the table's chips, smallest first (default 0.1,0.5,1,5)")
    g.add_argument("--dozen-max", type=_number, default=DEFAULT_DOZEN_MAX,
                   help="the table's maximum stake on a dozen (default 1000)")
    b = common.add_argument_group("budget and back-test")
    b.add_argument("--max-states", type=_count, default=api.DEFAULT_MAX_STATES,
                   help="largest exact chain (default %(default)s states)")
    b.add_argument("--max-bytes", type=_count, default=api.DEFAULT_MAX_BYTES,
                   help="most memory for an exact chain or a back-test's tallies "
                        "(default %(default)s bytes)")
    b.add_argument("--max-seconds", type=_number, default=api.DEFAULT_MAX_SECONDS,
                   help="longest predicted exact solve, and the most a fallback back-test "
                        "runs (default %(default)s s)")
    b.add_argument("--precision", type=_number, default=api.DEFAULT_PRECISION,
                   help="95 %% half-width of a fallback back-test, points (default 0.1)")
    b.add_argument("--sessions", type=_count, default=None,
                   help="sessions of a back-test, at most 1e12 (default 100000)")
    b.add_argument("--seed", type=int, default=1,
                   help="back-test seed, 0 to 2**64-1 (default 1); any thread count "
                        "plays the same sessions for it")
    b.add_argument("--threads", type=_count, default=None,
                   help=f"back-test threads, at most {api.MAX_THREADS} (default: one per core)")
    o = common.add_argument_group("output")
    o.add_argument("--json", action="store_true", help="one JSON object, percentages 0-100")
    o.add_argument("--chart", metavar="FILE", help="write PNG chart(s) to FILE")

    p = argparse.ArgumentParser(prog="corvane-odds", description=__doc__.splitlines()[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n".join(__doc__.splitlines()[2:]))
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sub.add_parser("plan", parents=[common], help="the live plan's chances")
    sub.add_parser("estimator", parents=[common], help="the estimators' model, exactly")
    c = sub.add_parser("compare", parents=[common], help="both models side by side")
    c.add_argument("--units", type=_numbers, default=None,
                   help="base units to compare (default: the unit and the chips)")
    s = sub.add_parser("sweep", parents=[common], help="goals x max losses")
    s.add_argument("--goals", type=_numbers, default=None, help="goals, e.g. 10,20,50")
    s.add_argument("--max-losses", type=_numbers, default=None, help="max losses, e.g. 50,100")
    s.add_argument("--units", type=_numbers, default=None,
                   help="candidate base units (default: the chips)")
    sub.add_parser("backtest", parents=[common], help="N sessions on a seeded wheel")
    return p


class Progress:
    """A tqdm bar on stderr, only for a person watching (a terminal, no --json)."""

    def __init__(self, args, total, desc, unit="it"):
        self.bar = None
        if not args.json and sys.stderr.isatty():
            from tqdm import tqdm
            self.bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, leave=False)

    def step(self, n=1):
        if self.bar is not None:
            self.bar.update(n)

    def set(self, done):
        if self.bar is not None:
            self.bar.update(done - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _budget(args):
    return {"max_states": args.max_states, "max_bytes": args.max_bytes,
            "max_seconds": float(args.max_seconds), "precision": float(args.precision),
            "seed": args.seed, "threads": args.threads}


def _pct(p):
    return f"{100 * p:6.2f} %"


def _setting_line(s):
    return (f"base unit {s.base_unit} (plays {s.unit}), balance {s.balance}, goal {s.goal}, "
            f"max loss {s.max_loss}, chips {','.join(str(c) for c in s.chips)}, "
            f"dozen maximum {s.dozen_max}")


def _plan_lines(r):
    lines = [f"live plan: {r.method_text}", f"  why: {r.reason}"]
    if r.snap_note:
        lines.append(f"  note: {r.snap_note}")
    lines += [f"  Won          {_pct(r.won)}", f"  Table Limit  {_pct(r.table_limit)}",
              f"  Tied         {_pct(r.tied)}", f"  Lost         {_pct(r.lost)}"]
    staked = "" if r.expected_staked is None else f", staked {r.expected_staked:.2f}"
    lines.append(f"  expected spins {r.expected_spins:.2f}{staked}, net {r.expected_net:+.2f}")
    if r.length_quantiles:
        q = r.length_quantiles
        lines.append("  session length (spins): median {}, 90 % {}, 99 % {}".format(
            q.get(50), q.get(90), q.get(99)))
    return lines


def _estimator_lines(e):
    lo, hi = e.band95
    return [f"estimators' model: {_pct(e.won)} exact; a 10000-session estimate "
            f"falls in {100 * lo:.2f} .. {100 * hi:.2f} % (95 %)"]


def _emit(args, data, lines):
    if args.json:
        print(json.dumps(data))
    else:
        print("\n".join(lines))


def _dist_chart(args, r, title):
    if r.method == "exact":
        return charts.distribution_chart(args.chart, title, r.setting.balance, r.length_pmf,
                                         r.final_balance, r.final_prob)
    return charts.backtest_distribution_chart(args.chart, r.backtest, title)


def cmd_plan(args, s):
    prog = Progress(args, 100, "live plan", unit="%")
    try:
        r = api.plan_odds(setting=s, **_budget(args),
                          progress=lambda share: prog.set(round(100 * share)))
    finally:
        prog.close()
    data = {"command": "plan", "setting": _setting_dict(s), "plan": r.to_dict()}
    lines = [_setting_line(s)] + _plan_lines(r)
    if args.chart:
        title = f"live plan: unit {s.unit}, balance {s.balance}, goal {s.goal}, max loss {s.max_loss}"
        data["charts"] = [_dist_chart(args, r, title)]
        lines.append(f"chart: {data['charts'][0]}")
    _emit(args, data, lines)


def cmd_estimator(args, s):
    e = api.estimator_odds(setting=s, max_states=args.max_states, max_bytes=args.max_bytes)
    data = {"command": "estimator", "setting": _setting_dict(s), "estimator": e.to_dict()}
    lines = [_setting_line(s)] + _estimator_lines(e)
    if args.chart:
        cell = _recommend(args, s, [s.base_unit])
        data["charts"] = [charts.units_chart(args.chart, cell, "both models")]
        lines.append(f"chart: {data['charts'][0]}")
    _emit(args, data, lines)


def _recommend(args, s, units):
    prog = Progress(args, len(set(s.chips) | set(units)), "units")
    try:
        return sweeps.recommend(s.balance, s.goal, s.max_loss, list(s.chips), s.dozen_max,
                                units=units, progress=prog.step, **_budget(args))
    finally:
        prog.close()


def _cell_dict(cell):
    rows = []
    for r in cell["rows"]:
        d = {"base_unit": r["base_unit"], "unit": r["unit"], "plan_won": 100 * r["plan"].won,
             "plan_method": r["plan"].method_text, "estimator_won": 100 * r["estimator"],
             "estimator_band95": [100 * b for b in api.band95(r["estimator"])],
             "eligible": r["eligible"]}
        if "pick_share" in r:
            d["pick_share"] = 100 * r["pick_share"]
        rows.append(d)
    return {"goal": cell["goal"], "max_loss": cell["max_loss"], "units": rows,
            "best_units": cell["best_units"], "best_won": 100 * cell["best_won"],
            "tied": cell["tied"], "noisy_pick_won": 100 * cell["noisy_pick_won"]}


def _cell_lines(cell):
    lines = [f"{'unit':>6} {'plays':>6} {'live plan':>10} {'est. model':>10} "
             f"{'10000-session band':>20} {'picked':>8}"]
    for r in cell["rows"]:
        lo, hi = (100 * b for b in api.band95(r["estimator"]))
        picked = f"{100 * r['pick_share']:7.2f}%" if "pick_share" in r else "       -"
        exact = "" if r["plan"].method == "exact" else f" ({r['plan'].method_text})"
        lines.append(f"{r['base_unit']!s:>6} {r['unit']!s:>6} {100 * r['plan'].won:9.2f}% "
                     f"{100 * r['estimator']:9.2f}% {lo:9.2f} .. {hi:6.2f}% {picked}{exact}")
    for r in cell["rows"]:
        if r["plan"].snap_note:
            lines.append(f"note: {r['plan'].snap_note}")
        if r["plan"].method != "exact":
            lines.append(f"note: unit {r['base_unit']}: {r['plan'].reason}")
    best = ", ".join(str(u) for u in cell["best_units"])
    tie = " (tied)" if cell["tied"] else ""
    lines.append(f"best base unit for the live plan: {best}{tie} at "
                 f"{100 * cell['best_won']:.2f} %; the noisy search's pick wins "
                 f"{100 * cell['noisy_pick_won']:.2f} % on average")
    return lines


def cmd_compare(args, s):
    units = args.units
    if units is None:
        units = [s.base_unit]
    for u in units:
        Setting(u, s.balance, s.goal, s.max_loss, s.chips, s.dozen_max)
    cell = _recommend(args, s, units)
    cell["rows"].sort(key=lambda r: r["base_unit"])
    data = {"command": "compare", "setting": _setting_dict(s), "compare": _cell_dict(cell)}
    lines = [_setting_line(s)] + _cell_lines(cell)
    if args.chart:
        title = f"balance {s.balance}, goal {s.goal}, max loss {s.max_loss}"
        data["charts"] = [charts.units_chart(args.chart, cell, title)]
        lines.append(f"chart: {data['charts'][0]}")
    _emit(args, data, lines)


def cmd_sweep(args, s):
    goals = args.goals or [s.goal]
    losses = args.max_losses or [s.max_loss]
    for g in goals:
        for ml in losses:
            Setting(s.chips[0], s.balance, g, ml, s.chips, s.dozen_max)
    units = args.units
    if units is not None:
        for u in units:
            Setting(u, s.balance, 0, 0, s.chips, s.dozen_max)
    prog = Progress(args, len(goals) * len(losses), "settings")
    try:
        cells = sweeps.sweep(s.balance, goals, losses, list(s.chips), s.dozen_max, units=units,
                             progress=prog.step, **_budget(args))
    finally:
        prog.close()
    data = {"command": "sweep", "balance": s.balance, "chips": list(s.chips),
            "dozen_max": s.dozen_max, "cells": [_cell_dict(c) for c in cells]}
    lines = []
    for c in cells:
        lines.append(f"goal {c['goal']}, max loss {c['max_loss']} (balance {s.balance}):")
        lines += ["  " + ln for ln in _cell_lines(c)]
    if args.chart:
        data["charts"] = [charts.heat_map(args.chart, cells, goals, losses,
                                          f"balance {s.balance}: best unit per setting")]
        lines.append(f"chart: {data['charts'][0]}")
    _emit(args, data, lines)


def cmd_backtest(args, s):
    sessions = args.sessions or 100000
    prog = Progress(args, sessions, "back-test", unit="sessions")
    try:
        bt = api.backtest(setting=s, sessions=sessions, seed=args.seed, threads=args.threads,
                          progress=prog.set, max_bytes=args.max_bytes)
    finally:
        prog.close()
    data = {"command": "backtest", "setting": _setting_dict(s), "backtest": bt.to_dict()}
    lines = [_setting_line(s),
             f"back-test: {bt.sessions} sessions, seed {args.seed}, {bt.threads} threads, "
             f"{bt.spins} spins"]
    if s.snap_note:
        lines.append(f"  note: {s.snap_note}")
    for k, name in zip(api.OUTCOMES, ("Won", "Table Limit", "Tied", "Lost")):
        lo, hi = bt.intervals[k]
        lines.append(f"  {name:<12} {_pct(getattr(bt, k))}   95 % {100 * lo:.2f} .. "
                     f"{100 * hi:.2f}")
    for name in ("net", "drawdown", "length"):
        st = bt.stats[name]
        lines.append(f"  {name:<9} mean {st['mean']:.2f}, median {st['q50']:g}, "
                     f"90 % {st['q90']:g}, 99 % {st['q99']:g}")
    if args.chart:
        data["charts"] = [charts.backtest_distribution_chart(args.chart, bt, "live plan")]
        lines.append(f"chart: {data['charts'][0]}")
    _emit(args, data, lines)


def _setting_dict(s):
    return {"base_unit": s.base_unit, "unit": s.unit, "snapped": s.snapped,
            "balance": s.balance, "goal": s.goal, "max_loss": s.max_loss,
            "chips": list(s.chips), "dozen_max": s.dozen_max}


COMMANDS = {"plan": cmd_plan, "estimator": cmd_estimator, "compare": cmd_compare,
            "sweep": cmd_sweep, "backtest": cmd_backtest}


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    try:
        s = Setting(args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                    args.dozen_max)
        if args.command == "estimator" and round(16 * s.base_unit, 2) == 0:
            raise SettingError(f"base unit {s.base_unit} gives the simulator a stake of 0")
        COMMANDS[args.command](args, s)
    except SettingError as e:
        p.error(str(e))
    return 0
