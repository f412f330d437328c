"""Play Corvane offline on a simulated table, then show the estimators and the installer.

One seeded live session runs on the simulated single-zero table of
`simtable` behind the `Mardell` and `Live_Graph` stand-ins. The plug-in's
lines are printed as they come, then a summary: the outcome, the spins, the
final balance and the table's own bankroll (computed from the chips the table
took, so it must equal the plug-in's balance), and where the database row, the
.eml report and the chart were written. Then the win-chance estimate and the
optimal base unit for the same table, and the installer editing a copy of a
sample host page.
"""
import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys

HOST_DIR = os.path.dirname(os.path.abspath(__file__))
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

import Live_Graph  # noqa: E402
import Mardell  # noqa: E402
import simtable  # noqa: E402

CASINO = "Sim Casino"
TABLE = "Table 1"
CURRENCY = "EUR"
VERSION = "sim"
SAMPLE_PAGE = os.path.join(HOST_DIR, "index.html")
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


def parser():
    p = argparse.ArgumentParser(
        prog="corvane_demo.py",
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
    return p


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


# --- the session --------------------------------------------------------------

class Played:
    """What a session left behind, for the summary and for tests."""

    def __init__(self, table, error=None):
        self.table = table
        self.error = error
        self.row_id, self.row = table.summaries[-1] if table.summaries else (None, None)
        self.eml = table.emails[-1] if table.emails else None
        graphs = [g for g in Live_Graph.windows if getattr(g, "_simhost_run", None) is table]
        self.chart = graphs[-1].png_path if graphs else None

    @property
    def outcome(self):
        return self.row[7] if self.row else None

    @property
    def final_balance(self):
        return self.row[6] if self.row else None

    @property
    def bankroll_matches(self):
        return self.row is not None and self.table.bankroll == self.final_balance


def play(*, seed, chips, base_unit, balance, goal, max_loss, dozen_max=None, data_dir,
         realtime=False, live_graph=False, test_mode=False, light=0, window=None,
         spin_time=None, max_rounds=simtable.DEFAULT_MAX_ROUNDS,
         max_idle_rounds=simtable.DEFAULT_MAX_IDLE_ROUNDS, to_addr="player@example.com",
         out=print, verbose=True, live_stats=True):
    """Play one live session on a fresh simulated table; returns a `Played`.

    `live_stats` is the session's liveStats argument: with it the session
    drives a `Live_Graph.LiveGraph`, which writes the chart at the end.

    The plug-in module's bindings changed for the run (the clock, the prompt,
    the test switch) and the graph settings are put back afterwards."""
    import Corvane

    table = Mardell.configure(
        # The strategy starts from its balance rounded to cents; so does the table's money.
        seed=seed, chips=chips, dozen_max=dozen_max, bankroll=round(balance, 2),
        data_dir=data_dir,
        clock=simtable.RealClock() if realtime else simtable.VirtualClock(),
        window_seconds=simtable.WINDOW_SECONDS if window is None else window,
        spin_seconds=simtable.SPIN_SECONDS if spin_time is None else spin_time,
        light_polls=light, max_rounds=max_rounds, max_idle_rounds=max_idle_rounds,
        manual_results=test_mode, out=out,
        verbose=verbose, casino=CASINO, name=TABLE, currency=CURRENCY)
    saved_graph = dict(Live_Graph.settings)
    saved = {name: getattr(Corvane, name) for name in ("time", "test", "simpledialog")}
    made_before = len(Live_Graph.windows)
    Live_Graph.configure(live=live_graph, data_dir=data_dir)
    if not realtime:
        # The plug-in's own pauses run on the table's clock too.
        Corvane.time = table.clock
    if test_mode:
        if Corvane.simpledialog is None:
            raise RuntimeError("test mode needs tkinter's simpledialog")
        Corvane.simpledialog = simtable.PromptRelay(Corvane.simpledialog, table)
        Corvane.test = 1
    error = None
    try:
        Corvane.Corvane_Strategy(CASINO, TABLE, CURRENCY, base_unit, balance, goal, max_loss,
                                 0, to_addr, VERSION, live_stats)
    except simtable.TableClosed as e:
        error = e
    finally:
        for name, value in saved.items():
            setattr(Corvane, name, value)
        Live_Graph.settings.clear()
        Live_Graph.settings.update(saved_graph)
        for g in Live_Graph.windows[made_before:]:
            g._simhost_run = table
    return Played(table, error)


def summary(played, balance):
    t = played.table
    say()
    say("Summary")
    if played.error is not None:
        say(f"  the session did not end by itself: {played.error}; nothing was stored")
    say(f"  outcome:         {played.outcome}")
    say(f"  spins:           {len(t.rounds)}")
    say(f"  final balance:   {played.final_balance} (started at {balance})")
    if played.row is None:
        say(f"  table bankroll:  {t.bankroll}")
    else:
        match = "matches the plug-in's balance" if played.bankroll_matches else "DOES NOT MATCH"
        say(f"  table bankroll:  {t.bankroll} ({match})")
    if t.refused:
        say(f"  chips refused by the table: {len(t.refused)}")
    if t.balance_mismatches:
        say(f"  rounds where the plug-in's balance differed from the table's: "
            f"{len(t.balance_mismatches)}")
    if played.row_id is not None:
        say(f"  database:        {t.store.db_path} (sessions row {played.row_id})")
    say(f"  report:          {played.eml}")
    say(f"  chart:           {played.chart}")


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


def main(argv=None):
    args = parser().parse_args(argv)
    # The plug-in prints through the same stdout: show its lines as they come.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)
    data_dir = os.path.abspath(args.data_dir)
    os.makedirs(data_dir, exist_ok=True)

    if not args.no_install:
        code, _, _ = run_installer(data_dir)
        if code:
            say(f"  the installer's import failed (exit status {code})")
        say()

    if (args.test_mode or args.live_graph) and not Live_Graph.display_available():
        if args.test_mode:
            say("--test-mode needs a display for the Tk prompt (DISPLAY is not set)")
            return 2
        say("no display: the live graph is written to a PNG file instead")

    say(f"Session: seed {args.seed}, chips {args.chips}, base unit {args.base_unit}, "
        f"balance {args.balance}, goal {args.goal}, max loss {args.max_loss}, "
        f"dozen maximum {args.dozen_max}, {'real' if args.realtime else 'virtual'} clock")
    played = play(seed=args.seed, chips=args.chips, base_unit=args.base_unit,
                  balance=args.balance, goal=args.goal, max_loss=args.max_loss,
                  dozen_max=args.dozen_max, data_dir=data_dir, realtime=args.realtime,
                  live_graph=args.live_graph, test_mode=args.test_mode, light=args.light,
                  window=args.window, spin_time=args.spin_time, max_rounds=args.max_rounds,
                  max_idle_rounds=args.max_idle_rounds,
                  to_addr=args.to_addr, out=None if args.quiet_table else say)
    summary(played, args.balance)

    if not args.no_estimates:
        estimates(args)
    if played.row is None:
        return 3
    return 0 if played.bankroll_matches else 1


if __name__ == "__main__":
    sys.exit(main())
