"""Play Corvane offline on a simulated table, then show the estimators and the installer.

One seeded live session runs on the simulated single-zero table of
`simtable` behind the `Mardell` and `Live_Graph` stand-ins. The plug-in's
lines are printed as they come, then a summary: the outcome, the spins, the
final balance and the table's own bankroll (computed from the chips the table
took, so it must equal the plug-in's balance), and where the database row, the
.eml report and the chart were written. Then the win-chance estimate and the
optimal base unit for the same table, the exact chances where the odds tool
is installed, and the installer editing a copy of a sample host page.

Beyond that one session: `--sessions N` plays many and prints their
statistics, `--replay` plays recorded spins, `--export` writes every betting
window to CSV; `--help` lists everything, the README has the exit statuses.
"""
import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys

from corvane_workbench import SAMPLE_PAGE, simodds, simreplay, simstore, simtable, simtrace
from corvane_workbench.player import CASINO, CURRENCY, TABLE, Played, play  # noqa: F401

import Live_Graph  # noqa: E402  (the stand-in: the player put it on the path)
import Mardell  # noqa: E402

# Exit statuses (also in the README).
EXIT_OK = 0            # the session(s) ended and the table agreed with the plug-in
EXIT_MISMATCH = 1      # the table's bankroll or chips disagreed with the plug-in's balance
EXIT_USAGE = 2         # bad options, unusable records, a malformed recording
EXIT_CLOSED = 3        # the table closed (or the recording ran out) before a session ended

OPTION_LINE = re.compile(r'<option value="([^"]*)">')


def number(text):
    """A command-line amount as the host passes it: an int when it is one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def chip_list(text):
    try:
        chips = [number(part.strip()) for part in text.split(",") if part.strip()]
        simtable.ChipMaker(chips)
    except (argparse.ArgumentTypeError, ValueError) as e:
        raise argparse.ArgumentTypeError(f"bad chip list {text!r}: {e}") from None
    return sorted(chips)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, status 2: the usage is one --help away.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def version_text():
    from importlib import metadata
    try:
        return metadata.version("corvane")
    except metadata.PackageNotFoundError:
        return "unknown (the corvane package is not installed)"


def parser():
    p = Parser(
        prog="corvane_workbench",
        description="Play one seeded Corvane session on a simulated single-zero table, "
                    "then run the estimators for the same table and the installer on a "
                    "sample host page.")
    p.add_argument("--seed", type=int, default=2027,
                   help="seeds the table's wheel and the estimators' draws (default 2027)")
    p.add_argument("--base-unit", type=number, default=1, metavar="X",
                   help="stake per dozen asked for (default 1)")
    p.add_argument("--balance", type=number, default=100, metavar="X",
                   help="initial balance, also the table's bankroll (default 100)")
    p.add_argument("--goal", type=number, default=20, metavar="X",
                   help="profit target (default 20)")
    p.add_argument("--max-loss", type=number, default=50, metavar="X",
                   help="loss limit (default 50)")
    p.add_argument("--chips", type=chip_list, default=[0.1, 0.5, 1, 5], metavar="LIST",
                   help="the table's chip values, comma-separated (default 0.1,0.5,1,5)")
    p.add_argument("--dozen-max", type=number, default=simtable.DEFAULT_MAX_BETS[5], metavar="X",
                   help="the table's maximum stake on one dozen (default %(default)s)")
    p.add_argument("--data-dir", default="corvane-data", metavar="DIR",
                   help="folder for the database, the outbox, the charts and the page copy "
                        "(default ./corvane-data)")
    p.add_argument("--live-graph", action="store_true",
                   help="show the live graph window while playing (needs a display; "
                        "the chart PNG is written either way)")
    p.add_argument("--realtime", action="store_true",
                   help="rounds take real seconds (default: a virtual clock, every wait instant)")
    p.add_argument("--window", type=float, default=simtable.WINDOW_SECONDS, metavar="S",
                   help="length of a betting window in seconds (default %(default)s)")
    p.add_argument("--spin-time", type=float, default=simtable.SPIN_SECONDS, metavar="S",
                   help="length of a spin in seconds (default %(default)s)")
    p.add_argument("--test-mode", action="store_true",
                   help="type each result into the plug-in's Tk prompt instead of the "
                        "wheel drawing it (needs a display)")
    p.add_argument("--light", type=int, default=1, metavar="N",
                   help="how many start-up light checks find the table lit (default 1)")
    p.add_argument("--max-rounds", type=int, default=simtable.DEFAULT_MAX_ROUNDS, metavar="N",
                   help="the table closes after this many rounds (default %(default)s)")
    p.add_argument("--max-idle-rounds", type=int, default=simtable.DEFAULT_MAX_IDLE_ROUNDS,
                   metavar="N", help="the table closes after this many rounds in a row without "
                                     "a bet (default %(default)s)")
    p.add_argument("--to-addr", default="player@example.com", metavar="ADDR",
                   help="recipient of the session report (default %(default)s)")
    p.add_argument("--quiet-table", action="store_true",
                   help="leave out the table's own lines (rounds, light, speech)")
    p.add_argument("--no-estimates", action="store_true",
                   help="skip Corvane_Percentage and Corvane_Optimal_Base_Unit")
    p.add_argument("--no-install", action="store_true",
                   help="skip the installer run on the sample page")
    p.add_argument("--sessions", type=int, default=None, metavar="N",
                   help="play N seeded sessions (seeds SEED, SEED+1, ...) and print their "
                        "statistics instead of one session's lines")
    p.add_argument("--jobs", type=int, default=1, metavar="J",
                   help="worker processes for --sessions (default 1)")
    p.add_argument("--replay", metavar="FILE",
                   help="deal the pockets of a recording instead of drawing them: a text/CSV "
                        "file of pockets 0-36, or DATABASE:SESSION_ID for a stored session")
    p.add_argument("--export", metavar="FILE.csv",
                   help="write one CSV row per betting window and its result")
    console = p.add_mutually_exclusive_group()
    console.add_argument("--quiet", action="store_true",
                         help="print the summary only, not the session's lines")
    console.add_argument("--compact", action="store_true",
                         help="one short line per spin (spin, pocket, bet, stake, balance) "
                              "instead of the plug-in's lines")
    p.add_argument("--version", action="version", version=f"%(prog)s {version_text()}")
    return p


def check_args(p, args):
    """Settings the simulated host cannot play are refused here, before anything runs."""
    if not args.base_unit > 0:
        p.error(f"--base-unit must be above 0, got {args.base_unit}")
    if not args.balance > 0:
        p.error(f"--balance must be above 0, got {args.balance}")
    for name in ("goal", "max_loss"):
        if getattr(args, name) < 0:
            p.error(f"--{name.replace('_', '-')} must not be negative, got {getattr(args, name)}")
    if not args.dozen_max > 0:
        p.error(f"--dozen-max must be above 0, got {args.dozen_max}")
    for name in ("max_rounds", "max_idle_rounds"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.sessions is not None:
        if args.sessions < 1:
            p.error(f"--sessions must be at least 1, got {args.sessions}")
        for flag in ("replay", "test_mode", "live_graph", "realtime"):
            if getattr(args, flag):
                p.error(f"--sessions cannot be combined with --{flag.replace('_', '-')}")
    if args.jobs < 1:
        p.error(f"--jobs must be at least 1, got {args.jobs}")
    if args.replay and args.test_mode:
        p.error("--replay cannot be combined with --test-mode")
    try:
        simtable.to_cents(args.dozen_max, "--dozen-max")
    except ValueError as e:
        p.error(str(e))


def played_unit(base_unit, chips):
    """The base stake per dozen the plug-in plays for a requested unit: the
    larger of the unit and the smallest chip, snapped down to that chip's grid."""
    min_chip = chips[0]
    x = float(max(base_unit, min_chip))
    unit = round(math.floor((x + 1e-9) / min_chip) * min_chip, 2) if min_chip > 0 else round(x, 2)
    return min_chip if unit <= 0 else unit


def say(text=""):
    print(text, flush=True)


# --- the installer ------------------------------------------------------------

def strategies(page):
    """The option values of the page's strategy list, in page order."""
    with open(page, encoding="utf-8") as fh:
        text = fh.read()
    start = text.find('<select id="strategy"')
    end = text.find("</select>", start)
    if start < 0 or end < 0:
        return []
    return OPTION_LINE.findall(text[start:end])


def run_installer(data_dir):
    """Copy the sample page into the data folder and import the installer over it,
    in a fresh interpreter as the host does, with sys._MEIPASS naming that folder."""
    page = os.path.join(data_dir, "index.html")
    shutil.copyfile(SAMPLE_PAGE, page)
    before = strategies(page)
    say(f"Installer: host page copied to {page}")
    say(f"  strategies before: {', '.join(before)}")
    code = "import sys; sys._MEIPASS = sys.argv[1]; import Add_strategy_Corvane"
    proc = subprocess.run([sys.executable, "-c", code, data_dir],
                          capture_output=True, text=True, timeout=120)
    for line in (proc.stdout + proc.stderr).splitlines():
        say(f"  installer: {line}")
    after = strategies(page)
    say(f"  strategies after:  {', '.join(after)}")
    return proc.returncode, before, after


def summary(played, balance, *, snapped=None, replay=None, export=None):
    """The summary after one session. The lines for a snapped unit, a replay
    and an export show only when those apply, so the default run reads as it
    always has."""
    t = played.table
    say()
    say("Summary")
    if played.error is not None:
        say(f"  the session did not end by itself: {played.error}; nothing was stored")
    if snapped is not None:
        say(f"  base unit:       {snapped[0]} is off the chip grid; played as {snapped[1]}, "
            f"snapped down as the plug-in does")
    if replay is not None:
        rec = played.recording
        say(f"  replay:          {replay}: used {rec.used} of {len(rec)} recorded pockets "
            f"(the first as the table's previous result)")
        if isinstance(played.error, simtable.RecordingEnded):
            say("                   the recording ran out before the session ended")
    if played.row is None:
        say("  outcome:         none (the table closed before the session ended)")
    else:
        say(f"  outcome:         {played.outcome}")
        if replay is not None or export is not None:
            say(f"  ended:           {played.end_reason}")
    say(f"  spins:           {len(t.rounds)}")
    if played.row is None:
        say(f"  final balance:   not reported by the plug-in (started at {balance})")
        on_layout = sum(t.stakes.values())
        pending = f" ({simtable.money(on_layout)} more on the layout, unsettled)" if on_layout else ""
        say(f"  table bankroll:  {t.bankroll}{pending}")
    else:
        say(f"  final balance:   {played.final_balance} (started at {balance})")
        match = "matches the plug-in's balance" if played.bankroll_matches else "DOES NOT MATCH"
        say(f"  table bankroll:  {t.bankroll} ({match})")
    if t.refused:
        say(f"  chips refused by the table: {len(t.refused)}")
    if t.balance_mismatches:
        say(f"  rounds where the plug-in's balance differed from the table's: "
            f"{len(t.balance_mismatches)}")
    if played.row_id is not None:
        say(f"  database:        {t.store.db_path} (sessions row {played.row_id})")
    if played.row is None:
        say("  report:          none (nothing was stored)")
    else:
        say(f"  report:          {played.eml}")
    if played.chart is not None or played.row is not None:
        say(f"  chart:           {played.chart}")
    if export is not None:
        say(f"  export:          {export} ({len(played.rows)} rows)")


def estimates(args):
    import Corvane

    say()
    say("Estimates for the same table")
    random.seed(args.seed)
    pct = Corvane.Corvane_Percentage(args.base_unit, args.balance, args.goal, args.max_loss,
                                     "demo", False)
    say(f"  Corvane_Percentage({args.base_unit}, {args.balance}, {args.goal}, {args.max_loss}) "
        f"-> {pct}")
    random.seed(args.seed)
    best = Corvane.Corvane_Optimal_Base_Unit(CASINO, TABLE, CURRENCY, args.balance, args.goal,
                                             args.max_loss, "demo")
    say(f"  Corvane_Optimal_Base_Unit over chips {Mardell.get_base_units(CASINO, TABLE, CURRENCY)}"
        f" -> {best}")
    say()
    for line in simodds.ending_lines(args, pct):
        say(line)


def prepare_records(data_dir):
    """The data folder and its database, usable before anything is played;
    a one-line reason otherwise."""
    if os.path.exists(data_dir) and not os.path.isdir(data_dir):
        return f"data folder {data_dir}: not a folder"
    try:
        os.makedirs(data_dir, exist_ok=True)
    except OSError as e:
        return f"data folder {data_dir}: {e.strerror or e}"
    if not os.access(data_dir, os.W_OK | os.X_OK):
        return f"data folder {data_dir}: not writable"
    try:
        simstore.Store(data_dir).check_writable()
    except simstore.StoreError as e:
        return f"database {e}"
    return None


def fail(message):
    print(f"corvane_workbench: error: {message}", file=sys.stderr, flush=True)
    return EXIT_USAGE


def settings_of(args):
    return {"seed": args.seed, "chips": args.chips, "base_unit": args.base_unit,
            "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
            "dozen_max": args.dozen_max, "max_rounds": args.max_rounds,
            "max_idle_rounds": args.max_idle_rounds}


def run_batch(args, data_dir, snapped):
    from corvane_workbench import simbatch

    settings = settings_of(args)
    n, jobs = args.sessions, min(args.jobs, args.sessions)
    say(f"Sessions: {n} with seeds {args.seed} to {args.seed + n - 1}, chips {args.chips}, "
        f"base unit {args.base_unit}, balance {args.balance}, goal {args.goal}, "
        f"max loss {args.max_loss}, dozen maximum {args.dozen_max}, {jobs} job(s)")
    if snapped is not None:
        say(f"  base unit {snapped[0]} is off the chip grid; played as {snapped[1]}, "
            f"snapped down as the plug-in does")
    bar = None
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            # No monitor thread: it would outlive the run as a daemon thread.
            tqdm.monitor_interval = 0
            bar = tqdm(total=n, unit="session", leave=False, file=sys.stderr)
    try:
        results, seconds = simbatch.run(settings, n, jobs=jobs, data_dir=data_dir,
                                        want_rows=args.export is not None,
                                        progress=bar.update if bar is not None else None)
    finally:
        if bar is not None:
            bar.close()
    stats = simbatch.statistics(results)
    odds = simodds.plan(args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                        args.dozen_max)
    say(f"{n} sessions played in {seconds:.1f} s")
    for line in simbatch.report_lines(stats, odds):
        say(line)

    store = simstore.Store(data_dir)
    stored = [r["record"] for r in results if r["record"] is not None]
    batch_id, ids = store.save_batch(stored, settings=repr(settings))
    if ids:
        say(f"  {'database:':<17} {store.db_path} (batch {batch_id}, sessions rows "
            f"{ids[0]} to {ids[-1]})")
    else:
        say(f"  {'database:':<17} {store.db_path} (batch {batch_id}, no finished session)")
    charts = os.path.join(data_dir, "charts")
    os.makedirs(charts, exist_ok=True)
    path = Live_Graph._new_png_path("Corvane-batch", data_dir)
    simbatch.chart(path, results, settings)
    say(f"  {'chart:':<17} {path}")
    if args.export:
        rows = []
        for r in results:
            for row in r["rows"]:
                rows.append(dict(row, session=r["index"] + 1))
        simtrace.write_csv(args.export, rows, with_session=True)
        say(f"  {'export:':<17} {args.export} ({len(rows)} rows, session k played with seed "
            f"{args.seed} + k - 1)")
    if not all(r["consistent"] for r in results):
        say(f"  sessions where the table disagreed with the plug-in: "
            f"{sum(1 for r in results if not r['consistent'])}")
        return EXIT_MISMATCH
    return EXIT_CLOSED if stats["counts"][simbatch.CLOSED] else EXIT_OK


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    check_args(p, args)
    # The plug-in prints through the same stdout: show its lines as they come.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)
    data_dir = os.path.abspath(args.data_dir)
    problem = prepare_records(data_dir)
    if problem:
        return fail(problem)
    recording = None
    if args.replay:
        try:
            pockets, source = simreplay.load(args.replay)
        except simreplay.RecordingError as e:
            return fail(f"--replay {e}")
        recording = simtable.Recording(pockets, source)
    if args.export:
        try:
            with open(args.export, "a", encoding="utf-8"):
                pass
        except OSError as e:
            return fail(f"--export {args.export}: {e.strerror or e}")
    unit = played_unit(args.base_unit, args.chips)
    snapped = (args.base_unit, unit) if unit != args.base_unit else None

    if args.sessions is not None:
        return run_batch(args, data_dir, snapped)

    if not args.no_install:
        code, _, _ = run_installer(data_dir)
        if code:
            say(f"  the installer's import failed (exit status {code})")
        say()

    if (args.test_mode or args.live_graph) and not Live_Graph.display_available():
        if args.test_mode:
            say("--test-mode needs a display for the Tk prompt (DISPLAY is not set)")
            return EXIT_USAGE
        say("no display: the live graph is written to a PNG file instead")

    console = "quiet" if args.quiet else "compact" if args.compact else "full"
    if console == "full":
        say(f"Session: seed {args.seed}, chips {args.chips}, base unit {args.base_unit}, "
            f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}, "
            f"dozen maximum {args.dozen_max}, {'real' if args.realtime else 'virtual'} clock")
    played = play(seed=args.seed, chips=args.chips, base_unit=args.base_unit,
                  balance=args.balance, goal=args.goal, max_loss=args.max_loss,
                  dozen_max=args.dozen_max, data_dir=data_dir, realtime=args.realtime,
                  live_graph=args.live_graph, test_mode=args.test_mode, light=args.light,
                  window=args.window, spin_time=args.spin_time, max_rounds=args.max_rounds,
                  max_idle_rounds=args.max_idle_rounds,
                  to_addr=args.to_addr, out=None if args.quiet_table else say,
                  recording=recording, console=console)
    if args.export:
        simtrace.write_csv(args.export, played.rows, with_session=False)
    summary(played, args.balance, snapped=snapped,
            replay=recording.source if recording is not None else None, export=args.export)

    if not args.no_estimates:
        estimates(args)
    if played.row is None:
        return EXIT_CLOSED
    return EXIT_OK if played.bankroll_matches and not played.table.refused else EXIT_MISMATCH


if __name__ == "__main__":
    sys.exit(main())
