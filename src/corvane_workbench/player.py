"""One live session of the plug-in on a fresh simulated table, in whichever
process plays it (the demo, a batch worker, the page)."""
import contextlib
import io
import random
import sys

from corvane_workbench import simtable, simtrace, use_simulated_host

use_simulated_host()
import Live_Graph  # noqa: E402
import Mardell  # noqa: E402

CASINO = "Sim Casino"
TABLE = "Table 1"
CURRENCY = "EUR"
VERSION = "sim"


class Played:
    """What a session left behind, for the summary and for tests."""

    def __init__(self, table, error=None):
        self.table = table
        self.error = error
        self.trace = table.trace
        self.rows = simtrace.export_rows(table.trace.rows) if table.trace else []
        self.recording = table.recording
        self.end_reason = table.stored[-1]["extra"]["end_reason"] if table.stored else None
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
         out=print, verbose=True, live_stats=True, recording=None, console="full",
         records="db", reports=True, chance=None):
    """Play one live session on a fresh simulated table; returns a `Played`.

    `live_stats` is the session's liveStats argument: with it the session
    drives a `Live_Graph.LiveGraph`, which writes the chart at the end.
    `recording`: a `simtable.Recording` to deal instead of the wheel.
    `console`: "full" passes the plug-in's lines through, "compact" prints
    one short line per spin instead, "quiet" prints nothing of the session.
    `records`, `reports`: as `simtable.Table` takes them.
    `chance`: the live chance's chain (`livechance.chain`, or what it takes):
    the console shows the chance after every spin beside the balance
    (`livechance.Console`; nothing with console "quiet").

    The plug-in module's bindings changed for the run (the clock, the prompt,
    the test switch, sys.stdout) and the graph settings are put back afterwards."""
    import Corvane

    top, bottom = balance + round(goal, 2), balance - round(max_loss, 2)
    table = Mardell.configure(
        # The strategy starts from its balance rounded to cents; so does the table's money.
        seed=seed, chips=chips, dozen_max=dozen_max, bankroll=round(balance, 2),
        data_dir=data_dir,
        clock=simtable.RealClock() if realtime else simtable.VirtualClock(),
        window_seconds=simtable.WINDOW_SECONDS if window is None else window,
        spin_seconds=simtable.SPIN_SECONDS if spin_time is None else spin_time,
        light_polls=light, max_rounds=max_rounds, max_idle_rounds=max_idle_rounds,
        manual_results=test_mode, out=out if console == "full" else None,
        verbose=verbose, casino=CASINO, name=TABLE, currency=CURRENCY, recording=recording,
        session={"max_loss": max_loss, "goal": goal, "seed": seed}, records=records,
        reports=reports)
    compact = None
    shown = sys.stdout
    say = lambda line: print(line, file=shown, flush=True)  # noqa: E731
    chances = None
    if chance is not None and console != "quiet":
        from corvane_workbench import livechance

        chances = livechance.Console(chance, say, compact=console == "compact")
    if console == "compact":
        compact = say if chances is None else (lambda line: chances.compact(trace, line))
    trace = simtrace.Trace(table, balance, max_loss, compact=compact)
    table.trace = trace
    feed = trace.feed
    if chances is not None:
        def feed(line):
            trace.feed(line)
            chances.after_line(trace)
    saved_graph = dict(Live_Graph.settings)
    saved = {name: getattr(Corvane, name) for name in ("time", "test", "simpledialog")}
    made_before = len(Live_Graph.windows)
    Live_Graph.configure(live=live_graph, data_dir=data_dir, session={
        "goal_line": top, "loss_line": bottom,
        "settings": f"base unit {base_unit}, balance {balance}, goal {goal}, max loss {max_loss}, "
                    f"seed {seed}"})
    if not realtime:
        # The plug-in's own pauses run on the table's clock too.
        Corvane.time = table.clock
    if test_mode:
        if Corvane.simpledialog is None:
            raise RuntimeError("test mode needs tkinter's simpledialog")
        Corvane.simpledialog = simtable.PromptRelay(Corvane.simpledialog, table)
        Corvane.test = 1
    error = None
    tap = simtrace.LineTap(feed, sys.stdout if console == "full" else None)
    try:
        with contextlib.redirect_stdout(tap):
            Corvane.Corvane_Strategy(CASINO, TABLE, CURRENCY, base_unit, balance, goal,
                                     max_loss, 0, to_addr, VERSION, live_stats)
    except simtable.TableClosed as e:
        error = e
    finally:
        trace.finish()
        for name, value in saved.items():
            setattr(Corvane, name, value)
        Live_Graph.settings.clear()
        Live_Graph.settings.update(saved_graph)
        for g in Live_Graph.windows[made_before:]:
            g._simhost_run = table
    if chances is not None:
        chances.finish(trace, table.summaries[-1][1][7] if table.summaries else None)
    return Played(table, error)


def optimal_base_unit(*, chips, balance, goal, max_loss, seed, dozen_max=None):
    """`Corvane_Optimal_Base_Unit` as the host calls it, at a simulated table with
    these chips, its sessions drawn from the interpreter's generator seeded
    with `seed`: (the chip it picks, its percentage). The search's progress
    line is kept off stdout, and the generator's state and the table that was
    current are put back afterwards."""
    import Corvane

    saved_table = Mardell._table
    saved_random = random.getstate()
    Mardell.configure(chips=list(chips), dozen_max=dozen_max, out=None, verbose=False,
                      records="memory", reports=False)
    try:
        random.seed(seed)
        with contextlib.redirect_stdout(io.StringIO()):
            unit, percentage = Corvane.Corvane_Optimal_Base_Unit(
                CASINO, TABLE, CURRENCY, balance, goal, max_loss, "odds")
    finally:
        random.setstate(saved_random)
        Mardell.install(saved_table)
    return unit, percentage
