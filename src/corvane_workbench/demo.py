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
window to CSV; `--help` lists everything, docs/workbench.md has the exit statuses.
"""
import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

from corvane_odds import outputs, settings
from corvane_odds.outputs import OutputError, check_output
from corvane_odds.settings import SettingError, option, unit_reason
from corvane_workbench import SAMPLE_PAGE, simodds, simreplay, simstore, simtable, simtrace
from corvane_workbench.player import CASINO, CURRENCY, TABLE, play

import Live_Graph  # noqa: E402  (the stand-in: the player put it on the path)
import Mardell  # noqa: E402

# Exit statuses (also in docs/workbench.md).
EXIT_OK = 0            # the session(s) ended and the table agreed with the plug-in
EXIT_MISMATCH = 1      # the table's bankroll or chips disagreed with the plug-in's balance
EXIT_USAGE = 2         # bad options, unusable records, a malformed recording
EXIT_CLOSED = 3        # the table closed (or the recording ran out) before a session ended
EXIT_FAILED = 4        # the run failed on its way (a file it could not write, a session's error)
EXIT_INTERRUPTED = 130  # Ctrl-C, as a shell reports a process ended by SIGINT
EXIT_PIPE = 141        # the reader of the output went away, as a shell reports SIGPIPE

PROG = "corvane_workbench"
# Seeds are stored in SQLite INTEGER columns: the last seed of a run stays below 2^63.
SEED_LIMIT = 2 ** 63
# A stated cap on one batch (its memory no longer grows with its size: the
# sessions are stored as they come).
MAX_SESSIONS = 100_000
# More worker processes than cores only adds processes (and their memory).
MAX_JOBS = settings.cores()
# Windows and spins longer than an hour are no table's.
MAX_SECONDS = 3600
MAX_LIGHT = 1_000_000
# The simulated table works out change with a table over the chips' common
# step up to largest x second largest (simtable.ChipMaker); past this many
# steps that takes seconds and hundreds of megabytes.
MAX_CHANGE_STEPS = 1_000_000

OPTION_LINE = re.compile(r'<option value="([^"]*)">')


number = option(settings.parse_number)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, status 2: the usage is one --help away.
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _count(low=1, high=None, why=None):
    return option(settings.parse_count, low=low, high=high, why=why)


def _seconds():
    return option(settings.parse_positive, high=MAX_SECONDS)


def version_text():
    from importlib import metadata
    try:
        return metadata.version("corvane")
    except metadata.PackageNotFoundError:
        return "unknown (the corvane package is not installed)"


def parser():
    p = Parser(
        prog=PROG,
        description="Play one seeded Corvane session on a simulated single-zero table, "
                    "then run the estimators for the same table and the installer on a "
                    "sample host page.")
    p.add_argument("--seed", type=int, default=2027,
                   help="seeds the table's wheel and the estimators' draws (default 2027)")
    p.add_argument("--base-unit", type=number, default=settings.DEFAULT_BASE_UNIT, metavar="X",
                   help="stake per dozen asked for (default 1)")
    p.add_argument("--balance", type=number, default=settings.DEFAULT_BALANCE, metavar="X",
                   help="initial balance, also the table's bankroll (default 100)")
    p.add_argument("--goal", type=number, default=settings.DEFAULT_GOAL, metavar="X",
                   help="profit target (default 20)")
    p.add_argument("--max-loss", type=number, default=settings.DEFAULT_MAX_LOSS, metavar="X",
                   help="loss limit, at most the balance (default 50)")
    p.add_argument("--chips", type=option(settings.parse_chips),
                   default=list(settings.DEFAULT_CHIPS), metavar="LIST",
                   help="the table's chip values, comma-separated in any order, each a whole "
                        "number of cents (default 0.1,0.5,1,5)")
    p.add_argument("--dozen-max", type=number, default=settings.DEFAULT_DOZEN_MAX, metavar="X",
                   help="the table's maximum stake on one dozen (default %(default)s)")
    p.add_argument("--data-dir", default="corvane-data", metavar="DIR",
                   help="folder for the database, the outbox, the charts and the page copy "
                        "(default ./corvane-data)")
    p.add_argument("--live-graph", action="store_true",
                   help="show the live graph window while playing (needs a display; "
                        "the chart PNG is written either way)")
    p.add_argument("--realtime", action="store_true",
                   help="rounds take real seconds (default: a virtual clock, every wait instant)")
    p.add_argument("--window", type=_seconds(), default=simtable.WINDOW_SECONDS, metavar="S",
                   help="length of a betting window in seconds (default %(default)s)")
    p.add_argument("--spin-time", type=_seconds(), default=simtable.SPIN_SECONDS, metavar="S",
                   help="length of a spin in seconds (default %(default)s)")
    p.add_argument("--test-mode", action="store_true",
                   help="type each result into the plug-in's Tk prompt instead of the "
                        "wheel drawing it (needs a display)")
    p.add_argument("--light", type=_count(0, MAX_LIGHT), default=1, metavar="N",
                   help="how many start-up light checks find the table lit (default 1)")
    p.add_argument("--max-rounds", type=_count(), default=simtable.DEFAULT_MAX_ROUNDS, metavar="N",
                   help="the table closes after this many rounds (default %(default)s)")
    p.add_argument("--max-idle-rounds", type=_count(), default=simtable.DEFAULT_MAX_IDLE_ROUNDS,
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
    p.add_argument("--sessions", type=_count(1, MAX_SESSIONS, "a batch's stated cap"),
                   default=None, metavar="N",
                   help="play N seeded sessions (seeds SEED, SEED+1, ...) and print their "
                        "statistics instead of one session's lines")
    p.add_argument("--jobs", type=_count(1, MAX_JOBS, "the cores of this machine"),
                   default=1, metavar="J",
                   help=f"worker processes for --sessions, at most the {MAX_JOBS} cores "
                        f"(default 1)")
    p.add_argument("--replay", metavar="FILE",
                   help="deal the pockets of a recording instead of drawing them: a text/CSV "
                        "file of pockets 0-36, or DATABASE:SESSION_ID for a stored session")
    p.add_argument("--export", metavar="FILE.csv",
                   help="write one CSV row per betting window and its result")
    p.add_argument("--live-chance", action="store_true",
                   help="the exact chance of reaching the goal after every spin, on the "
                        "console beside the balance, in the chart and as the export's "
                        "chance_won column (needs the odds tool)")
    console = p.add_mutually_exclusive_group()
    console.add_argument("--quiet", action="store_true",
                         help="print the summary only, not the session's lines")
    console.add_argument("--compact", action="store_true",
                         help="one short line per spin (spin, pocket, bet, stake, balance) "
                              "instead of the plug-in's lines")
    p.add_argument("--version", action="version", version=f"%(prog)s {version_text()}")
    return p


def change_steps(chips):
    """How many entries the simulated table's change table for these chips holds
    (simtable.ChipMaker: the chips' common step up to largest x second largest)."""
    cents = sorted((settings.cents(c) for c in chips), reverse=True)
    step = math.gcd(*cents)
    units = [c // step for c in cents]
    return units[0] * (units[1] if len(units) > 1 else 1) + units[0]


def check_data_folder(path):
    """The data folder is usable, or one line says why; nothing is created.
    It may be missing (it is made later) if its parent folder takes a new entry."""
    if os.path.lexists(path) and not os.path.isdir(path):
        raise OutputError(f"data folder {path}: not a folder")
    folder = path if os.path.isdir(path) else os.path.dirname(path)
    if not os.path.isdir(folder):
        raise OutputError(f"data folder {path}: the folder {folder} does not exist")
    # Asking the file system is the one test root, ACLs and read-only mounts agree on.
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".corvane-", suffix=".check")
    except OSError as e:
        raise OutputError(f"data folder {path}: {folder} is not writable ({e.strerror})") from None
    os.close(fd)
    os.unlink(probe)


def check_args(p, args):
    """Everything the run needs is checked here, before anything is created or
    played: the setting (by the odds tool's rules, shared with it), the
    table's chips, the seeds, the mode switches and every path written.
    A setting that cannot be played ends the run with one line and status 2."""
    try:
        s = settings.Setting(args.base_unit, args.balance, args.goal, args.max_loss,
                             args.chips, args.dozen_max)
        args.chips = list(s.chips)
        settings.check_seed(args.seed, args.sessions or 1, SEED_LIMIT)
        steps = change_steps(args.chips)
        if steps > MAX_CHANGE_STEPS:
            raise SettingError(
                f"chips {','.join(map(str, args.chips))} are too far apart for the simulated "
                f"table: its change table would hold {steps} steps (at most {MAX_CHANGE_STEPS})")
    except SettingError as e:
        p.error(str(e))
    if args.sessions is not None:
        for flag in ("replay", "test_mode", "live_graph", "realtime", "live_chance"):
            if getattr(args, flag):
                p.error(f"--sessions cannot be combined with --{flag.replace('_', '-')}")
    if args.replay and args.test_mode:
        p.error("--replay cannot be combined with --test-mode")
    if args.test_mode and not Live_Graph.display_available():
        p.error("--test-mode needs a display for the Tk prompt (DISPLAY is not set)")
    if args.replay is not None:
        db_ref = simreplay.split_session_ref(args.replay)
        if db_ref is not None and db_ref[1] >= SEED_LIMIT:
            p.error(f"--replay {args.replay}: no database holds a session {db_ref[1]} "
                    f"(session ids are below 2^63)")
    data_dir = os.path.abspath(args.data_dir)
    try:
        check_data_folder(data_dir)
        if args.export is not None:
            databases = [os.path.join(data_dir, simstore.DB_NAME)]
            inputs = list(databases)
            if args.replay is not None:
                inputs.append(simreplay.input_path(args.replay))
                if simreplay.split_session_ref(args.replay) is not None:
                    databases.append(simreplay.input_path(args.replay))
            check_output(args.export, what="--export", inputs=inputs, databases=databases)
    except OutputError as e:
        p.error(str(e))
    return s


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
    """The summary after one session. The lines for a unit played other than
    asked, a replay and an export show only when those apply.
    `snapped`: (unit asked for, unit played, smallest chip) when they differ."""
    t = played.table
    say()
    say("Summary")
    if played.error is not None and played.row is not None:
        say(f"  the session did not end by itself: {played.error}")
    if snapped is not None:
        say(f"  base unit:       {snapped[0]} is {unit_reason(*snapped)}")
    if replay is not None:
        rec = played.recording
        say(f"  replay:          {replay}: used {rec.used} of {len(rec)} recorded pockets "
            f"(the first as the table's previous result)")
        if isinstance(played.error, simtable.RecordingEnded):
            say("                   the recording ran out before the session ended")
    if played.row is None:
        say("  outcome:         none (the table closed before the session ended)")
        why = played.error if played.error is not None else "the table closed"
        say(f"  ended:           {why}; nothing was stored")
    else:
        say(f"  outcome:         {played.outcome}")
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
        disputed = t.stored[-1]["extra"].get("disputed") if t.stored else None
        if disputed:
            say(f"  record:          stored marked disputed, not as a {played.outcome}: "
                f"{disputed}")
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


def prepare_records(data_dir, seeds=None):
    """The data folder and its database, usable before anything is played (opened
    as play writes it: writable, its layout ours, intact); a one-line reason
    otherwise. `seeds`: the first and last seed the run stores."""
    if os.path.exists(data_dir) and not os.path.isdir(data_dir):
        return f"data folder {data_dir}: not a folder"
    try:
        os.makedirs(data_dir, exist_ok=True)
    except OSError as e:
        return f"data folder {data_dir}: {e.strerror or e}"
    if not os.access(data_dir, os.W_OK | os.X_OK):
        return f"data folder {data_dir}: not writable"
    if seeds is not None:
        for seed in seeds:
            if not simstore.fits_integer(seed):
                return (f"seed {seed} cannot be stored in the database (seeds must lie "
                        f"between {simstore.SQLITE_INT_MIN} and {simstore.SQLITE_INT_MAX})")
    try:
        simstore.Store(data_dir).check_writable()
    except simstore.StoreError as e:
        return f"database {e}"
    return None


def fail(message):
    print(f"{PROG}: error: {message}", file=sys.stderr, flush=True)
    return EXIT_USAGE


def settings_of(args):
    return {"seed": args.seed, "chips": args.chips, "base_unit": args.base_unit,
            "balance": args.balance, "goal": args.goal, "max_loss": args.max_loss,
            "dozen_max": args.dozen_max, "max_rounds": args.max_rounds,
            "max_idle_rounds": args.max_idle_rounds}


def run_batch(args, data_dir, snapped):
    """Play the sessions of --sessions, storing them as they come (a chunk per
    transaction), and print their statistics. Ctrl-C ends the batch at once:
    the workers are stopped, what was stored stays (the batch marked
    unfinished), an export is not written, status 130."""
    import contextlib

    from corvane_workbench import simbatch

    settings = settings_of(args)
    n, jobs = args.sessions, min(args.jobs, args.sessions)
    say(f"Sessions: {n} with seeds {args.seed} to {args.seed + n - 1}, chips {args.chips}, "
        f"base unit {args.base_unit}, balance {args.balance}, goal {args.goal}, "
        f"max loss {args.max_loss}, dozen maximum {args.dozen_max}, {jobs} job(s)")
    if snapped is not None:
        say(f"  base unit {snapped[0]} is {unit_reason(*snapped)}")
    store = simstore.Store(data_dir)
    writer = simstore.BatchWriter(store, n, settings=repr(settings))
    tally = simbatch.Tally()
    bar = None
    try:
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                tqdm = None
            if tqdm is not None:
                # No monitor thread: it would outlive the run as a daemon thread.
                tqdm.monitor_interval = 0
                bar = tqdm(total=n, unit="session", leave=False, file=sys.stderr)
        with contextlib.ExitStack() as stack:
            csv_out = None
            if args.export:
                fh = stack.enter_context(outputs.replacing(args.export, "w", newline="",
                                                           encoding="utf-8"))
                csv_out = simtrace.CsvWriter(fh, with_session=True)
            writer.open()

            def consume(r):
                tally.add(r)
                if r["record"] is not None:
                    writer.add(r["record"])
                if csv_out is not None:
                    csv_out.write(r["rows"], session=r["index"] + 1)

            seconds = simbatch.stream(settings, n, consume, jobs=jobs, data_dir=data_dir,
                                      want_rows=args.export is not None,
                                      progress=bar.update if bar is not None else None)
            writer.finish()
    except KeyboardInterrupt:
        if bar is not None:
            bar.close()
            bar = None
        writer.salvage()
        writer.close()
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except simstore.StoreError as e:
        return failed(f"database {e}; {writer.stored} of {n} sessions stored"
                    + (f" (batch {writer.batch_id}, left unfinished)"
                       if writer.batch_id is not None else ""))
    except simbatch.WorkerFailed as e:
        return failed(f"a batch worker failed: {e}; {writer.stored} of {n} sessions stored"
                    + (f" (batch {writer.batch_id}, left unfinished)"
                       if writer.batch_id is not None else ""))
    finally:
        if bar is not None:
            bar.close()
        writer.close()
    try:
        return _batch_report(args, data_dir, n, store, writer, tally, seconds, csv_out)
    except KeyboardInterrupt:
        # Everything is stored by now, the batch marked finished.
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED


def _batch_report(args, data_dir, n, store, writer, tally, seconds, csv_out):
    from corvane_workbench import simbatch

    settings = settings_of(args)
    stats = tally.statistics()
    odds = simodds.plan(args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                        args.dozen_max)
    say(f"{n} sessions played in {seconds:.1f} s")
    for line in simbatch.report_lines(stats, odds):
        say(line)

    batch_id = writer.batch_id
    if not writer.stored:
        say(f"  {'database:':<17} {store.db_path} (batch {batch_id}, no finished session)")
    elif writer.contiguous:
        say(f"  {'database:':<17} {store.db_path} (batch {batch_id}, sessions rows "
            f"{writer.first_id} to {writer.last_id})")
    else:
        say(f"  {'database:':<17} {store.db_path} (batch {batch_id}, {writer.stored} sessions "
            f"rows from {writer.first_id} to {writer.last_id}, between another writer's)")
    if stats["disputed"]:
        say(f"  {'disputed:':<17} {stats['disputed']} session(s) stored marked disputed: the "
            f"plug-in's final balance is not the table's bankroll")
    charts = os.path.join(data_dir, "charts")
    os.makedirs(charts, exist_ok=True)
    path = Live_Graph._new_png_path("Corvane-batch", data_dir)
    simbatch.chart(path, tally, settings)
    say(f"  {'chart:':<17} {path}")
    if args.export:
        say(f"  {'export:':<17} {args.export} ({csv_out.count} rows, session k played with "
            f"seed {args.seed} + k - 1)")
    if stats["inconsistent"]:
        say(f"  sessions where the table disagreed with the plug-in: {stats['inconsistent']}")
        return EXIT_MISMATCH
    return EXIT_CLOSED if stats["counts"][simbatch.CLOSED] else EXIT_OK


def run(argv=None):
    p = parser()
    args = p.parse_args(argv)
    setting = check_args(p, args)
    # The plug-in prints through the same stdout: show its lines as they come.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)
    data_dir = os.path.abspath(args.data_dir)
    # The recording first: a run refused for it leaves no data folder behind.
    recording = None
    if args.replay:
        try:
            pockets, source = simreplay.load(args.replay)
        except simreplay.RecordingError as e:
            return fail(f"--replay {e}")
        recording = simtable.Recording(pockets, source)
    problem = prepare_records(data_dir, (args.seed, args.seed + (args.sessions or 1) - 1))
    if problem:
        return fail(problem)
    snapped = (args.base_unit, setting.unit, setting.chips[0]) if setting.snapped else None

    if args.sessions is not None:
        return run_batch(args, data_dir, snapped)

    chance = None
    if args.live_chance:
        from corvane_workbench import livechance
        try:
            chance = livechance.chain(livechance.setting(
                args.base_unit, args.balance, args.goal, args.max_loss, args.chips,
                args.dozen_max))
        except livechance.LiveChanceError as e:
            return fail(f"--live-chance: {e}")

    if not args.no_install:
        code, _, _ = run_installer(data_dir)
        if code:
            say(f"  the installer's import failed (exit status {code})")
        say()

    if args.live_graph and not Live_Graph.display_available():
        say("no display: the live graph is written to a PNG file instead")

    if chance is not None:
        Live_Graph.configure(chance=livechance.graph_feed(chance))
    console = "quiet" if args.quiet else "compact" if args.compact else "full"
    if console == "full":
        say(f"Session: seed {args.seed}, chips {args.chips}, base unit {args.base_unit}, "
            f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}, "
            f"dozen maximum {args.dozen_max}, {'real' if args.realtime else 'virtual'} clock")
    try:
        played = play(seed=args.seed, chips=args.chips, base_unit=args.base_unit,
                      balance=args.balance, goal=args.goal, max_loss=args.max_loss,
                      dozen_max=args.dozen_max, data_dir=data_dir, realtime=args.realtime,
                      live_graph=args.live_graph, test_mode=args.test_mode, light=args.light,
                      window=args.window, spin_time=args.spin_time, max_rounds=args.max_rounds,
                      max_idle_rounds=args.max_idle_rounds,
                      to_addr=args.to_addr, out=None if args.quiet_table else say,
                      recording=recording, console=console, chance=chance)
    finally:
        if chance is not None:
            Live_Graph.configure(chance=None)
    if args.export:
        rows = played.rows
        if chance is not None:
            try:
                rows = simtrace.export_rows(played.trace.rows,
                                            livechance.session_chances(played, chance))
            except livechance.LiveChanceError as e:
                print(f"{PROG}: error: live chance: {e}", file=sys.stderr, flush=True)
                return EXIT_FAILED
        simtrace.write_csv(args.export, rows, with_session=False)
    summary(played, args.balance, snapped=snapped,
            replay=recording.source if recording is not None else None, export=args.export)

    if not args.no_estimates:
        estimates(args)
    if played.row is None:
        return EXIT_CLOSED
    return EXIT_OK if played.bankroll_matches and not played.table.refused else EXIT_MISMATCH


def main(argv=None):
    """The workbench's command line; returns the exit status (bad options exit
    with 2 from the parser). Whatever stops a run is told in one line."""
    try:
        return run(argv)
    except KeyboardInterrupt:
        # A batch's workers get the same Ctrl-C from the terminal and end with it.
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`... | head`): stop quietly.
        outputs.stdout_gone()
        return EXIT_PIPE
    except MemoryError:
        return failed("out of memory")
    except OSError as e:
        return failed(f"{e.strerror or e}" + (f": {e.filename}" if e.filename else ""))
    except Exception as e:  # noqa: BLE001 - an error inside a session, still told in one line
        if os.environ.get("CORVANE_TRACEBACK"):
            raise
        return failed(f"{type(e).__name__}: {e} (CORVANE_TRACEBACK=1 shows where)")


def failed(message):
    print(f"{PROG}: error: {message}", file=sys.stderr, flush=True)
    return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
