"""The host's live statistics window, simulated with matplotlib.

`LiveGraph` draws the balance by spin, with the stake of each decision below
it. With a display and `configure(live=True)` it is a real window that
`keep_alive` keeps responsive and `run` holds open until the user closes it
(the close button, Escape or q). In every case `run` renders the final chart
to a PNG file under the data folder's `charts/`; without a display that file
is the only output, drawn with matplotlib's Agg renderer.
"""
import datetime
import os
import sys
import time

settings = {"live": False, "data_dir": None, "out": print, "session": None}
windows = []          # every LiveGraph made in this process, newest last

FIG_SIZE = (8.0, 4.5)  # inches
DPI = 100              # so the PNG is 800 x 450 pixels
REDRAW_EVERY = 0.25    # seconds of real time between redraws of the live window


def configure(*, live=None, data_dir=None, out=None, session=None):
    """`session`: what the host knows of the session being drawn, for the
    chart's lines and title: a dict with goal_line, loss_line and settings
    (a short text), any of them optional."""
    if session is not None:
        settings["session"] = dict(session)
    if live is not None:
        settings["live"] = bool(live)
    if data_dir is not None:
        settings["data_dir"] = os.fspath(data_dir)
    if out is not None:
        settings["out"] = out


def display_available():
    if sys.platform in ("win32", "darwin"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _data_dir():
    if settings["data_dir"]:
        return settings["data_dir"]
    host = sys.modules.get("Mardell")
    table = getattr(host, "_table", None)
    if table is not None:
        return table.store.data_dir
    return "corvane-data"


def _outcome():
    """The outcome of the session the host stored last, if there is one."""
    host = sys.modules.get("Mardell")
    table = getattr(host, "_table", None)
    summaries = getattr(table, "summaries", None)
    if summaries:
        row = summaries[-1][1]
        if len(row) > 7:
            return row[7]
    return None


def _say(text):
    if settings["out"] is not None:
        settings["out"]("[graph] " + text)


class _Chart:
    """The axes and artists of one chart, redrawn from the graph's data."""

    def __init__(self, fig, title, label, initial_balance, session=None, outcome=None,
                 fixed_margins=True):
        from matplotlib.ticker import MaxNLocator

        session = session or {}
        self.fig = fig
        self.ax, self.ax_stake = fig.subplots(2, 1, sharex=True, height_ratios=[3, 1])
        if fixed_margins:
            # The live window: a layout engine would cost more than the drawing itself.
            fig.subplots_adjust(left=0.11, right=0.98, top=0.88, bottom=0.11, hspace=0.1)
        heading = f"{title}: {label}" + (f", {outcome}" if outcome else "")
        if session.get("settings"):
            heading += f"\n{session['settings']}"
        fig.suptitle(heading, fontsize="medium")
        self.ax.axhline(initial_balance, color="0.6", linestyle="--", linewidth=1,
                        label=f"start {initial_balance}")
        if session.get("goal_line") is not None:
            self.ax.axhline(session["goal_line"], color="tab:green", linestyle=":",
                            linewidth=1.2, label=f"goal {session['goal_line']}")
        if session.get("loss_line") is not None:
            self.ax.axhline(session["loss_line"], color="tab:red", linestyle=":",
                            linewidth=1.2, label=f"loss limit {session['loss_line']}")
        (self.line,) = self.ax.plot([], [], color="C0", linewidth=1.6, label="balance")
        self.ax.set_ylabel("Balance")
        self.ax.grid(True, alpha=0.3)
        self.ax.legend(loc="upper left", fontsize="small")
        self.stakes = self.ax_stake.vlines([], [], [], color="C1", linewidth=2)
        self.ax_stake.set_ylabel("Stake on\nboth dozens", fontsize="small")
        self.ax_stake.set_xlabel("Spin")
        self.ax_stake.xaxis.set_major_locator(MaxNLocator(integer=True))
        self.ax_stake.grid(True, alpha=0.3)
        self.note = self.ax.text(0.99, 0.03, "", transform=self.ax.transAxes,
                                 ha="right", va="bottom", fontsize="small")

    def refresh(self, xs, ys, stakes):
        self.line.set_data(xs, ys)
        # Dots while they can be told apart: a first point alone is no line.
        self.line.set_marker("o" if len(xs) <= 40 else "")
        self.line.set_markersize(3)
        self.stakes.set_segments([[(x, 0), (x, s)] for x, s in zip(xs, stakes) if s])
        self.ax.relim()
        self.ax.autoscale_view()
        if xs:
            # At least a few spins wide, so the first points sit on whole spin numbers.
            lo, hi = min(xs), max(max(xs), min(xs) + 5)
            pad = max(0.5, 0.02 * (hi - lo))
            self.ax.set_xlim(lo - pad, hi + pad)
        top = max([s for s in stakes if s] or [1])
        self.ax_stake.set_ylim(0, top * 1.15)
        if ys:
            self.note.set_text(f"spin {xs[-1]}: balance {ys[-1]}")


class LiveGraph:
    def __init__(self, title, label, icon_path, initial_balance):
        self.title = title
        self.label = label
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.xs, self.ys, self.stakes = [], [], []
        self.updates = 0
        self.png_path = None
        self._png_updates = None   # `updates` when png_path was rendered
        self._root = None
        self._chart = None
        self._last_draw = 0.0
        windows.append(self)
        if settings["live"]:
            if display_available():
                self._open_window()
            else:
                _say("no display: the chart is written to a PNG file at the end")

    # --- the window -----------------------------------------------------

    def _open_window(self):
        import tkinter
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure

        try:
            root = tkinter.Tk()
        except tkinter.TclError as e:
            _say(f"cannot open a window ({e}): the chart is written to a PNG file at the end")
            return
        root.title(self.title)
        if self.icon_path and os.path.exists(self.icon_path):
            try:
                root.iconbitmap(self.icon_path)
            except tkinter.TclError:
                pass  # an .ico is a Windows icon; other platforms keep theirs
        fig = Figure(figsize=FIG_SIZE, dpi=DPI)
        self._chart = _Chart(fig, self.title, self.label, self.initial_balance)
        self._canvas = FigureCanvasTkAgg(fig, master=root)
        self._canvas.get_tk_widget().pack(fill="both", expand=True)
        root.protocol("WM_DELETE_WINDOW", self.close)
        root.bind("<Destroy>", self._destroyed)
        for key in ("<Escape>", "<KeyPress-q>"):
            root.bind(key, lambda _event: self.close())
        self._root = root
        self._tclerror = tkinter.TclError
        self._draw()

    def _destroyed(self, event):
        # Also when the window is destroyed from outside (a window manager's kill).
        if self._root is not None and event.widget is self._root:
            self._root = None
            event.widget.quit()

    @property
    def is_open(self):
        return self._root is not None

    def close(self):
        root, self._root = self._root, None
        if root is not None:
            # quit too: mainloop waits for every Tk window of the thread,
            # and the test-mode prompts leave hidden ones behind.
            root.quit()
            try:
                root.destroy()
            except self._tclerror:
                pass

    def _draw(self):
        self._chart.refresh(self.xs, self.ys, self.stakes)
        self._canvas.draw()
        self._last_draw = time.monotonic()

    def _pump(self, force=False):
        if self._root is None:
            return
        try:
            if force or time.monotonic() - self._last_draw >= REDRAW_EVERY:
                self._draw()
            self._root.update()
        except self._tclerror:
            # The window went away under us; the session goes on without it.
            self._root = None

    # --- the operations the plug-in calls ---------------------------------

    def update_graph(self, label, xs, ys, stake):
        xs, ys = list(xs), list(ys)
        if len(xs) != len(ys):
            raise ValueError(f"x and y values differ in length ({len(xs)} and {len(ys)})")
        # The stake goes with the newest point; earlier points keep theirs.
        stakes = self.stakes[:len(xs)]
        stakes += [0] * (len(xs) - len(stakes))
        if stakes:
            stakes[-1] = stake
        self.label = label
        self.xs, self.ys, self.stakes = xs, ys, stakes
        self.updates += 1

    def keep_alive(self):
        self._pump()

    def run(self):
        # The host's report may have rendered the final chart already.
        if self.png_path is None or self._png_updates != self.updates:
            self.png_path = self.save_png()
        _say(f"chart written to {self.png_path}")
        if self._root is not None:
            self._pump(force=True)
            _say(f"close the {self.title} window to go on")
            while self._root is not None:
                try:
                    self._root.mainloop()
                except KeyboardInterrupt:
                    self.close()
                    raise
                except self._tclerror:
                    self._root = None

    # --- the file --------------------------------------------------------

    def render(self, path):
        return render_png(path, self.title, self.label, self.initial_balance,
                          self.xs, self.ys, self.stakes)

    def save_png(self):
        self.png_path = self.render(_new_png_path(self.label))
        self._png_updates = self.updates
        return self.png_path


def render_png(path, title, label, initial_balance, xs, ys, stakes, session=None, outcome=None):
    """The chart of one session as a PNG file, drawn with the Agg renderer.
    The title takes the outcome and the session's settings when known; the
    layout engine makes room for wide tick labels."""
    fig = chart_figure(title, label, initial_balance, xs, ys, stakes, session, outcome)
    fig.savefig(path, format="png", dpi=DPI)
    return path


def chart_figure(title, label, initial_balance, xs, ys, stakes, session=None, outcome=None):
    """The figure `render_png` saves, on an Agg canvas."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=FIG_SIZE, dpi=DPI, layout="constrained")
    FigureCanvasAgg(fig)
    _Chart(fig, title, label, initial_balance,
           session=settings.get("session") if session is None else session,
           outcome=_outcome() if outcome is None else outcome,
           fixed_margins=False).refresh(list(xs), list(ys), list(stakes))
    return fig


def _new_png_path(label, data_dir=None):
    folder = os.path.join(os.path.abspath(data_dir or _data_dir()), "charts")
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    n = 0
    while True:
        path = os.path.join(folder, f"{label}-{stamp}" + (f"-{n}" if n else "") + ".png")
        try:
            # Claimed at once, so two charts of the same second never share a name.
            open(path, "xb").close()
            return path
        except FileExistsError:
            n += 1


def save_series_png(data_dir, label, initial_balance, xs, ys, stakes):
    """A chart drawn from stored series, for a session that had no graph window."""
    return render_png(_new_png_path(label, data_dir), "Session", label, initial_balance,
                      xs, ys, stakes)
