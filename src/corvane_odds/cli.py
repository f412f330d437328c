"""corvane-odds: how good are these settings?

    corvane-odds plan      the live plan's chances (exact, or a back-test over budget)
    corvane-odds estimator the exact chance of the estimators' model and its 10000-session band
    corvane-odds compare   both models side by side, for the unit and for every chip
    corvane-odds sweep     goals x max losses: best unit, both models, the noisy search's picks
    corvane-odds backtest  N sessions of the live plan on a seeded wheel
    corvane-odds app       the local web page over all of these and the simulated table
"""
import argparse
import importlib
import json
import os
import sys
from importlib import metadata

from . import outcomes
from .outputs import OutputError, check_output, replacing, stdout_gone
from .settings import (DEFAULT_BALANCE, DEFAULT_BASE_UNIT, DEFAULT_CHIPS, DEFAULT_DOZEN_MAX,
                       DEFAULT_GOAL, DEFAULT_MAX_LOSS, Setting, SettingError, check_float, option,
                       parse_chips, parse_count, parse_number, parse_numbers)

EXIT_OK = 0
EXIT_FAILED = 1        # the work could not be finished (a chart that could not be written)
EXIT_USAGE = 2         # a setting or option the tool cannot take; nothing was computed
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports a process ended by SIGINT
EXIT_PIPE = 141        # the reader of the output went away, as a shell reports SIGPIPE (as the workbench)

PROG = "corvane-odds"

_number = option(parse_number)
_numbers = option(parse_numbers)
_count = option(parse_count)


class _Later:
    """A module of the tool imported at its first use, inside main(): the
    libraries it loads take a moment, and a Ctrl-C or a missing library then
    meets main's handling instead of ending the import with a traceback."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attr):
        return getattr(importlib.import_module(f"{__package__}.{self._name}"), attr)


api, charts, sweeps = _Later("api"), _Later("charts"), _Later("sweeps")
advice = _Later("advice")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, status 2: the usage is one --help away.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def parser():
    common = Parser(add_help=False)
    g = common.add_argument_group("setting")
    g.add_argument("--base-unit", type=_number, default=DEFAULT_BASE_UNIT,
                   help="stake per dozen (default %(default)s)")
    g.add_argument("--balance", type=_number, default=DEFAULT_BALANCE,
                   help="initial balance (default %(default)s)")
    g.add_argument("--goal", type=_number, default=DEFAULT_GOAL,
                   help="profit target (default %(default)s)")
    g.add_argument("--max-loss", type=_number, default=DEFAULT_MAX_LOSS,
                   help="loss limit, at most the balance (default %(default)s)")
    g.add_argument("--chips", type=option(parse_chips), default=list(DEFAULT_CHIPS),
                   help="the table's chips in any order, each a whole number of cents "
                        "(default 0.1,0.5,1,5)")
    g.add_argument("--dozen-max", type=_number, default=DEFAULT_DOZEN_MAX,
                   help="the table's maximum stake on a dozen (default %(default)s)")
    b = common.add_argument_group("budget and back-test")
    b.add_argument("--max-states", type=_count, default=api.DEFAULT_MAX_STATES,
                   help="largest exact chain (default %(default)s states)")
    b.add_argument("--max-bytes", type=_count, default=api.DEFAULT_MAX_BYTES,
                   help="most memory for an exact chain or a back-test's tallies "
                        "(default %(default)s bytes)")
    b.add_argument("--max-seconds", type=_number, default=api.DEFAULT_MAX_SECONDS,
                   help="longest predicted exact solve, and the most any back-test runs "
                        "(default %(default)s s)")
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

    p = Parser(prog=PROG, description=__doc__.splitlines()[0],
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
    for command in added_commands().values():
        command.load().add_parser(sub)
    return p


# Commands that packages above the odds tool add to this one (the page's `app`),
# registered as entry points of this group: each names a module with
# add_parser(subparsers) and main(args). The odds tool never imports them.
COMMAND_GROUP = "corvane_odds.commands"


def added_commands():
    """The added commands' entry points, by command name."""
    return {ep.name: ep for ep in metadata.entry_points(group=COMMAND_GROUP)}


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


def _setting_text(s):
    return f"unit {s.unit}, balance {s.balance}, goal {s.goal}, max loss {s.max_loss}"


def _setting_line(s):
    return (f"base unit {s.base_unit} (plays {s.unit}), balance {s.balance}, goal {s.goal}, "
            f"max loss {s.max_loss}, chips {','.join(str(c) for c in s.chips)}, "
            f"dozen maximum {s.dozen_max}")


def _plan_lines(r):
    lines = [f"live plan: {r.method_text}", f"  why: {r.reason}"]
    if r.snap_note:
        lines.append(f"  note: {r.snap_note}")
    lines += [f"  {name:<12} {_pct(getattr(r, key))}" for key, name in outcomes.NAME.items()]
    staked = "" if r.expected_staked is None else f", staked {r.expected_staked:.2f}"
    lines.append(f"  expected spins {r.expected_spins:.2f}{staked}, net {r.expected_net:+.2f}")
    if r.length_quantiles:
        lines.append(f"  session length: {r.length_text}")
    if r.methods.get("final_balance") == "exact":
        left = "nothing left out" if r.final_rest == 0 else f"{r.final_rest:.3g} left out"
        lines.append(f"  final balance: exact, {len(r.final_balance)} balances "
                     f"(chances sum to {float(r.final_prob.sum()):.15f}, {left})")
    return lines


def _advice_dict(r):
    loss = advice.loss_figures(r)
    return {"mean_loss": loss["mean_loss"], "worst_loss": loss["worst_loss"],
            "seconds_per_spin": advice.SECONDS_PER_SPIN,
            "length_minutes": {str(k): advice.session_minutes(v)
                               for k, v in r.length_quantiles.items() if v is not None}}


def _advice_lines(r):
    """What a session below the goal costs, and its length in minutes at a table's pace."""
    d = _advice_dict(r)
    lines = []
    if d["mean_loss"] is None:
        lines.append("  every session reaches the goal")
    else:
        lines.append(f"  a session that does not reach the goal loses {d['mean_loss']:.2f} on "
                     f"average, {d['worst_loss']:.2f} at most")
    m = d["length_minutes"]
    if m:
        lines.append(f"  session length at a live table ({d['seconds_per_spin']:g} s a spin): "
                     f"median {_duration(m.get('50'))}, 90 % {_duration(m.get('90'))}, "
                     f"99 % {_duration(m.get('99'))}")
    return lines


def _duration(minutes):
    """Minutes as a player reads them: "35 min", "1 h 42 min"."""
    if minutes is None:
        return "-"
    whole = round(minutes)
    return f"{whole} min" if whole < 60 else f"{whole // 60} h {whole % 60} min"


def _spins(v):
    """A session length as whole spins."""
    return v if v is None else int(v)


def _estimator_lines(e):
    lo, hi = e.band95
    return [f"estimators' model: {_pct(e.won)} exact; a 10000-session estimate "
            f"falls in {100 * lo:.2f} .. {100 * hi:.2f} % (95 %)"]


class Report:
    """What a command prints: the JSON object or the lines, and the chart
    written after the results are known (its failure is told after them)."""

    def __init__(self, args, data, lines):
        self.args = args
        self.data = data
        self.lines = lines
        self.failure = None

    def chart(self, draw):
        """Write the chart with draw(path); an I/O failure is kept for the end."""
        path = self.args.chart
        if not path:
            return
        try:
            with replacing(path, "wb") as fh:
                draw(fh)
        except OSError as e:
            self.failure = f"--chart {path}: {e.strerror or e}"
            return
        self.data["charts"] = [path]
        self.lines.append(f"chart: {path}")

    def emit(self):
        if self.args.json:
            print(json.dumps(self.data))
        else:
            print("\n".join(self.lines))
        sys.stdout.flush()
        if self.failure:
            _say(f"error: {self.failure}")
            return EXIT_FAILED
        return EXIT_OK


def _dist_chart(r, title):
    if r.method == "exact" and r.methods.get("length") == "exact":
        return lambda out: charts.distribution_chart(out, title, r.setting.balance, r.length_pmf,
                                                     r.final_balance, r.final_prob)
    if r.method == "exact":
        # The final balances exact, the lengths a back-test's shares.
        lengths, counts = r.backtest.histograms["length"]
        return lambda out: charts.distribution_chart(
            out, title, r.setting.balance, counts / r.backtest.sessions, r.final_balance,
            r.final_prob, lengths=lengths, length_exact=False)
    return lambda out: charts.backtest_distribution_chart(out, r.backtest, title)


def cmd_plan(args, s):
    prog = Progress(args, 100, "live plan", unit="%")
    try:
        r = api.plan_odds(setting=s, **_budget(args),
                          progress=lambda share: prog.set(round(100 * share)))
    finally:
        prog.close()
    rep = Report(args, {"command": "plan", "setting": _setting_dict(s), "plan": r.to_dict(),
                        "advice": _advice_dict(r)},
                 [_setting_line(s)] + _plan_lines(r) + _advice_lines(r))
    rep.chart(_dist_chart(r, f"live plan: {_setting_text(s)}"))
    return rep.emit()


def cmd_estimator(args, s):
    e = api.estimator_odds(setting=s, max_states=args.max_states, max_bytes=args.max_bytes)
    rep = Report(args, {"command": "estimator", "setting": _setting_dict(s),
                        "estimator": e.to_dict()},
                 [_setting_line(s)] + _estimator_lines(e))
    if args.chart:
        cell = _recommend(args, s, [s.base_unit])
        rep.chart(lambda out: charts.units_chart(
            out, cell, f"both models: balance {s.balance}, goal {s.goal}, max loss {s.max_loss}"))
    return rep.emit()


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
    cell = _recommend(args, s, units)
    cell["rows"].sort(key=lambda r: r["base_unit"])
    rep = Report(args, {"command": "compare", "setting": _setting_dict(s),
                        "compare": _cell_dict(cell)},
                 [_setting_line(s)] + _cell_lines(cell))
    title = f"balance {s.balance}, goal {s.goal}, max loss {s.max_loss}"
    rep.chart(lambda out: charts.units_chart(out, cell, title))
    return rep.emit()


def cmd_sweep(args, s):
    goals, losses = _sweep_axes(args, s)
    prog = Progress(args, len(goals) * len(losses), "settings")
    try:
        cells = sweeps.sweep(s.balance, goals, losses, list(s.chips), s.dozen_max,
                             units=args.units, progress=prog.step, **_budget(args))
    finally:
        prog.close()
    data = {"command": "sweep", "balance": s.balance, "chips": list(s.chips),
            "dozen_max": s.dozen_max, "cells": [_cell_dict(c) for c in cells]}
    lines = []
    for c in cells:
        lines.append(f"goal {c['goal']}, max loss {c['max_loss']} (balance {s.balance}):")
        lines += ["  " + ln for ln in _cell_lines(c)]
    rep = Report(args, data, lines)
    rep.chart(lambda out: charts.heat_map(out, cells, goals, losses,
                                          f"balance {s.balance}: best unit per setting"))
    return rep.emit()


def cmd_backtest(args, s):
    sessions = args.sessions or 100000
    prog = Progress(args, sessions, "back-test", unit="sessions")
    try:
        bt = api.backtest(setting=s, sessions=sessions, seed=args.seed, threads=args.threads,
                          progress=prog.set, max_seconds=float(args.max_seconds),
                          max_bytes=args.max_bytes)
    finally:
        prog.close()
    lines = [_setting_line(s),
             f"back-test: {bt.sessions} sessions, seed {args.seed}, {bt.threads} threads, "
             f"{bt.spins} spins"]
    if bt.timed_out:
        lines.append(f"  stopped at the time limit of {args.max_seconds:g} s (--max-seconds): "
                     f"{bt.sessions} of the {sessions} sessions asked for were played; "
                     f"the figures below are theirs")
    if s.snap_note:
        lines.append(f"  note: {s.snap_note}")
    for k, name in outcomes.NAME.items():
        lo, hi = bt.intervals[k]
        lines.append(f"  {name:<12} {_pct(getattr(bt, k))}   95 % {100 * lo:.2f} .. "
                     f"{100 * hi:.2f}")
    for name in ("net", "drawdown", "length"):
        st = bt.stats[name]
        q = [st[f"q{k}"] for k in (50, 90, 99)]
        if name == "length":
            q = [_spins(v) for v in q]
        lines.append(f"  {name:<9} mean {st['mean']:.2f}, median {q[0]:g}, "
                     f"90 % {q[1]:g}, 99 % {q[2]:g}")
    rep = Report(args, {"command": "backtest", "setting": _setting_dict(s),
                        "backtest": bt.to_dict()}, lines)
    title = f"live plan, {_setting_text(s)}: {bt.sessions} sessions, seed {args.seed}"
    rep.chart(lambda out: charts.backtest_distribution_chart(out, bt, title))
    return rep.emit()


def _setting_dict(s):
    return {"base_unit": s.base_unit, "unit": s.unit, "snapped": s.snapped,
            "balance": s.balance, "goal": s.goal, "max_loss": s.max_loss,
            "chips": list(s.chips), "dozen_max": s.dozen_max}


COMMANDS = {"plan": cmd_plan, "estimator": cmd_estimator, "compare": cmd_compare,
            "sweep": cmd_sweep, "backtest": cmd_backtest}


def _sweep_axes(args, s):
    return args.goals or [s.goal], args.max_losses or [s.max_loss]


def checked(args):
    """The setting, once every option is known to be usable: nothing is
    computed or written before this has passed."""
    s = Setting(args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                args.dozen_max)
    for name in ("max_seconds", "precision"):
        check_float(name.replace("_", " "), getattr(args, name))
    api.check_budget(args.max_states, args.max_bytes, args.max_seconds, args.precision)
    api.check_backtest(1 if args.sessions is None else args.sessions, args.seed, args.threads)
    if args.command == "compare":
        for u in args.units or ():
            Setting(u, s.balance, s.goal, s.max_loss, s.chips, s.dozen_max)
    if args.command == "sweep":
        goals, losses = _sweep_axes(args, s)
        for g in goals:
            for ml in losses:
                Setting(s.chips[0], s.balance, g, ml, s.chips, s.dozen_max)
        for u in args.units or ():
            Setting(u, s.balance, 0, 0, s.chips, s.dozen_max)
    if args.chart:
        check_output(args.chart, what="--chart")
    return s


def _say(message):
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def _run(argv):
    p = parser()
    args = p.parse_args(argv)
    added = added_commands()
    if args.command in added:
        return added[args.command].load().main(args)
    try:
        s = checked(args)
    except (SettingError, OutputError) as e:
        p.error(str(e))
    try:
        return COMMANDS[args.command](args, s)
    except SettingError as e:
        # The library's own refusal (a cap on sessions or threads), made before
        # it computes anything.
        p.error(str(e))


def main(argv=None):
    """The command line; returns the exit status (bad options exit with 2 from the parser)."""
    try:
        return _run(argv)
    except KeyboardInterrupt:
        _say("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`corvane-odds plan | head -1`): stop quietly.
        stdout_gone()
        return EXIT_PIPE
    except MemoryError:
        _say("error: out of memory (a smaller setting or --max-states may help)")
        return EXIT_FAILED
    except OSError as e:
        _say(f"error: {e.strerror or e}" + (f": {e.filename}" if e.filename else ""))
        return EXIT_FAILED
    except Exception as e:  # noqa: BLE001 - a fault of the tool, still told in one line
        if os.environ.get("CORVANE_TRACEBACK"):
            raise
        _say(f"internal error: {type(e).__name__}: {e} (CORVANE_TRACEBACK=1 shows where)")
        return EXIT_FAILED
