"""A scripted stand-in for the host's Mardell and Live_Graph modules.

Every call is recorded in one trace, with its arguments kept as (type, repr)
snapshots so that the trace holds no reference to what the session passed
and int-versus-float differences show. Answers come from per-operation
scripts; an operation whose script has run out raises ScriptExhausted, so
every session under test ends. ScriptExhausted derives from BaseException on
purpose: the session's `except Exception` fallbacks must not swallow it.

The fake also provides a virtual clock (for the module's `time`), a fixed
`datetime`, Tk and simpledialog doubles for test mode, and a `print` that
records lines into the same trace, so message order relative to host calls
is part of what a test compares.
"""

import builtins
import contextlib
import copy
from collections import deque

import pytest


class ScriptExhausted(BaseException):
    """The host script has no further answer for this operation."""

    def __init__(self, op):
        super().__init__(op)
        self.op = op


class Raise:
    """A scripted answer that raises instead of returning."""

    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        return f"Raise({self.exc!r})"


class Call:
    """A scripted answer computed from the call's arguments."""

    def __init__(self, fn):
        self.fn = fn


def snap(value):
    """A value as the trace keeps it: type name and repr, lists element-wise."""
    kind = type(value)
    if kind in (list, tuple):
        return (kind.__name__, tuple(snap(v) for v in value))
    if kind is dict:
        return ("dict", tuple((snap(k), snap(v)) for k, v in value.items()))
    return (kind.__name__, repr(value))


# Operations a session may call, with the answer used when not scripted.
# NEEDS_SCRIPT marks polling operations: unscripted they end the session.
NEEDS_SCRIPT = object()
DEFAULTS = {
    "get_base_units": [0.1, 0.5, 1, 5],
    "max_bets": [100, 100, 100, 100, 100, 1000, 1000],
    "find_best_combination": NEEDS_SCRIPT,
    "click_at_base_unit": None,
    "click_on_twelve": None,
    "is_light": NEEDS_SCRIPT,
    "mute": None,
    "speak_message": None,
    "result_check": NEEDS_SCRIPT,
    "can_I_bet": NEEDS_SCRIPT,
    "bet_time_closed": NEEDS_SCRIPT,
    "format_time": Call(lambda seconds: f"{seconds}s"),
    "save_balance": None,
    "save_data": None,
    "send_email": None,
    # the graph window
    "LiveGraph": None,
    "update_graph": None,
    "keep_alive": None,
    "run": None,
    # test mode
    "Tk": None,
    "withdraw": None,
    "askstring": NEEDS_SCRIPT,
    "destroy": None,
}


class FakeHost:
    """Mardell itself: its operations are methods of this object.

    script: op name -> list of answers (values, Raise, Call), consumed in order.
    answers: op name -> one answer used for every call (a value, Raise or Call).
    record: False keeps only counts (for long soak runs).
    """

    def __init__(self, script=None, answers=None, *, record=True, clock_start=1000.0,
                 clock_step=0.0, date="22/12/2026"):
        self.queues = {op: deque(values) for op, values in (script or {}).items()}
        self.answers = dict(answers or {})
        self.record = record
        self.trace = []
        self.printed = []
        self.counts = {}
        self.clock = VirtualClock(self, clock_start, clock_step)
        self.datetime = FakeDateTime(self, date)
        self.graph_module = FakeGraphModule(self)
        self.tk = FakeTk(self)
        self.simpledialog = FakeSimpleDialog(self)
        self.hooks = {}  # op name -> fn(count) run before answering

    # ---- machinery ----
    def note(self, op, args=(), kwargs=None):
        self.counts[op] = self.counts.get(op, 0) + 1
        if self.record:
            entry = (op, tuple(snap(a) for a in args))
            if kwargs:
                entry += (tuple((k, snap(v)) for k, v in kwargs.items()),)
            self.trace.append(entry)
        hook = self.hooks.get(op)
        if hook is not None:
            hook(self.counts[op])

    def answer(self, op, args=(), kwargs=None):
        self.note(op, args, kwargs)
        queue = self.queues.get(op)
        if queue is not None:
            if not queue:
                raise ScriptExhausted(op)
            reply = queue.popleft()
        elif op in self.answers:
            reply = self.answers[op]
        else:
            reply = DEFAULTS[op]
            if reply is NEEDS_SCRIPT:
                raise ScriptExhausted(op)
        if isinstance(reply, Raise):
            # a fresh instance each time: a raised one keeps its traceback's frames
            raise copy.copy(reply.exc)
        if isinstance(reply, Call):
            return reply.fn(*args)
        return reply

    def calls(self, op):
        """The recorded argument snapshots of every call of `op`."""
        return [entry[1] for entry in self.trace if entry[0] == op]

    def ops(self):
        return [entry[0] for entry in self.trace]

    def lines(self):
        """Printed lines, in order."""
        return list(self.printed)

    def print(self, *args, **kwargs):
        self.note("print", args, kwargs)
        if self.record:
            self.printed.append(" ".join(str(a) for a in args))

    # ---- Mardell ----
    def get_base_units(self, casino, table, currency):
        return self.answer("get_base_units", (casino, table, currency))

    def max_bets(self, casino, table):
        return self.answer("max_bets", (casino, table))

    def find_best_combination(self, casino, table, currency, amount, version):
        return self.answer("find_best_combination", (casino, table, currency, amount, version))

    def click_at_base_unit(self, casino, table, currency, bu, balance, initial_balance, version):
        return self.answer("click_at_base_unit",
                           (casino, table, currency, bu, balance, initial_balance, version))

    def click_on_twelve(self, casino, table, dozen):
        return self.answer("click_on_twelve", (casino, table, dozen))

    def is_light(self, casino, table):
        return self.answer("is_light", (casino, table))

    def mute(self, casino, table):
        return self.answer("mute", (casino, table))

    def speak_message(self):
        return self.answer("speak_message")

    def result_check(self, casino, table, n):
        return self.answer("result_check", (casino, table, n))

    def can_I_bet(self, casino, table):
        return self.answer("can_I_bet", (casino, table))

    def bet_time_closed(self, casino, table):
        return self.answer("bet_time_closed", (casino, table))

    def format_time(self, seconds):
        return self.answer("format_time", (seconds,))

    def save_balance(self, values):
        return self.answer("save_balance", (values,))

    def save_data(self, row):
        return self.answer("save_data", (row,))

    def send_email(self, *args, **kwargs):
        return self.answer("send_email", args, kwargs)


class VirtualClock:
    """The module's `time`: sleeping only advances the clock."""

    def __init__(self, host, start, step):
        self.host = host
        self.now = start
        self.step = step
        self.slept = 0.0

    def time(self):
        self.host.note("time")
        self.now += self.step
        return self.now

    def sleep(self, seconds):
        self.host.note("sleep", (seconds,))
        self.slept += seconds
        self.now += seconds


class FakeDateTime:
    def __init__(self, host, text):
        self.host = host
        self.text = text

    def now(self):
        self.host.note("now")
        return self

    def date(self):
        self.host.note("date")
        return self

    def strftime(self, fmt):
        self.host.note("strftime", (fmt,))
        return self.text


class FakeGraphModule:
    """Live_Graph: its LiveGraph class makes windows that record into the host's trace."""

    def __init__(self, host):
        self.host = host
        self.windows = []

    def LiveGraph(self, title, label, icon, initial_balance):
        reply = self.host.answer("LiveGraph", (title, label, icon, initial_balance))
        if reply is not None:
            return reply
        window = FakeGraphWindow(self.host)
        self.windows.append(window)
        return window


class FakeGraphWindow:
    def __init__(self, host):
        self.host = host

    def update_graph(self, label, xs, ys, stake):
        return self.host.answer("update_graph", (label, xs, ys, stake))

    def keep_alive(self):
        return self.host.answer("keep_alive")

    def run(self):
        return self.host.answer("run")


class FakeTk:
    def __init__(self, host):
        self.host = host

    def Tk(self):
        self.host.answer("Tk")
        return FakeRoot(self.host)


class FakeRoot:
    def __init__(self, host):
        self.host = host

    def withdraw(self):
        return self.host.answer("withdraw")

    def destroy(self):
        return self.host.answer("destroy")


class FakeSimpleDialog:
    def __init__(self, host):
        self.host = host

    def askstring(self, title, prompt):
        return self.host.answer("askstring", (title, prompt))


_MISSING = object()


def recording_builtin(host, name):
    """A stand-in for builtins.<name> that notes each call in the host's trace."""
    real = getattr(builtins, name)

    def call(*args):
        host.note(name, args)
        return real(*args)

    return call


@contextlib.contextmanager
def installed(module, host, *, capture_print=True, test=_MISSING, record_builtins=()):
    """Binds the fake host on `module` (Corvane or the oracle) and restores it afterwards.

    record_builtins: names of builtins (round, float, int) to shadow in the
    module's namespace with recorders, so that the arithmetic path shows in
    the trace.
    """
    bindings = {
        "Mardell": host,
        "Live_Graph": host.graph_module,
        "time": host.clock,
        "datetime": host.datetime,
        "tk": host.tk,
        "simpledialog": host.simpledialog,
    }
    if capture_print:
        bindings["print"] = host.print
    if test is not _MISSING:
        bindings["test"] = test
    for name in record_builtins:
        bindings[name] = recording_builtin(host, name)
    with pytest.MonkeyPatch.context() as mp:
        for name, value in bindings.items():
            mp.setattr(module, name, value, raising=False)
        yield host


def run_session(module, host, args, **install_kwargs):
    """Runs module.Corvane_Strategy(*args) on `host`; returns (result, exception)."""
    with installed(module, host, **install_kwargs):
        try:
            return module.Corvane_Strategy(*args), None
        except BaseException as exc:  # noqa: B036 - ScriptExhausted is a BaseException
            return None, exc


def session_args(casino="casino-1", table="table-7", currency="EUR", base_unit=1.0,
                 initial_balance=100, goal=50, max_loss=50, number=3,
                 to_addr="user@example.org", version="v2", liveStats=False):
    return (casino, table, currency, base_unit, initial_balance, goal, max_loss, number,
            to_addr, version, liveStats)


def greedy(chips=(5, 1, 0.5, 0.1)):
    """A find_best_combination answer: the amount split greedily, largest chip first."""
    ordered = sorted(chips, reverse=True)

    def split(casino, table, currency, amount, version):
        counts = {}
        rest = round(amount, 2)
        for chip in ordered:
            n = int((rest + 1e-9) // chip)
            if n:
                counts[chip] = n
                rest = round(rest - n * chip, 2)
        return counts

    return Call(split)


def spin_script(results, start=5, light=(False,), windows=None):
    """A table on which every spin has a betting window followed by its result.

    Each spin is one loop pass: can_I_bet True (bet), bet_time_closed True,
    can_I_bet True (result read). `windows` (one flag per spin) turns the
    betting window of a spin off. After the last result the next can_I_bet
    runs out of script.
    """
    windows = [True] * len(results) if windows is None else list(windows)
    assert len(windows) == len(results)
    can = []
    for open_for_bets in windows:
        can += [open_for_bets, True]
    return {
        "is_light": list(light),
        "result_check": [start] + list(results),
        "can_I_bet": can,
        "bet_time_closed": [True] * len(results),
    }


def debug_lines(host):
    """The session's printed lines without their prefix."""
    prefix = "[Corvane] "
    assert all(line.startswith(prefix) for line in host.lines())
    return [line[len(prefix):] for line in host.lines()]


def value(snapshot):
    """The Python value back from a (type, repr) snapshot of a plain value."""
    import ast
    kind, text = snapshot
    if kind in ("list", "tuple"):
        return [value(v) for v in text]
    return ast.literal_eval(text) if kind != "float" else float(text)
