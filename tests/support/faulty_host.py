"""A seeded, misbehaving host for the live session, and a virtual clock.

`FaultyHost(seed)` builds stand-ins for the host modules `Mardell` and
`Live_Graph` (plain module objects with every operation the strategy calls)
that run a plausible table, and that at random operations

- raise an exception: a fresh instance per fault, remembered with its type and
  message so that what reaches the caller can be checked for identity;
- return a value of the wrong kind: None, a string, a negative or NaN number,
  a short list, a map with counts that are not integers, an object whose
  comparison, conversion or truth test raises (its exception is remembered
  too);
- block for a moment (a real, short sleep; capped per host).

It records every call, which of `save_balance`, `save_data` and `send_email`
were called, and what it planted where. `with host.installed(Corvane):` puts it, a
virtual clock (`Corvane.time`) and a line recorder (`Corvane.print`) into the
strategy module's namespace and restores the namespace afterwards.

`CORVANE_SANITIZED` (set by `make asan`) scales iteration counts down.
"""
import contextlib
import math
import os
import random
import time as _real_time
import types

import pytest

from tests.support.hosts import HostError

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))


def scaled(n, minimum=1, factor=0.1):
    """Iteration count `n`, cut down under the sanitizers."""
    return max(minimum, int(n * factor)) if SANITIZED else n


STORAGE_ORDER = ["save_balance", "save_balance", "save_data", "send_email"]

# Operations whose result the session ignores: whatever they return must never
# be looked at (a truth test or a comparison would already be a fault).
IGNORED_RESULT = {
    "click_at_base_unit", "click_on_twelve", "mute", "speak_message",
    "save_balance", "save_data", "send_email",
    "update_graph", "keep_alive", "run",
}

# Where the session catches ordinary exceptions; an interrupt-like exception
# raised there is left out of the random faults (the fallbacks are written for
# ordinary errors), everywhere else it must pass through unchanged.
FALLBACK_SITES = {"get_base_units", "max_bets"}


class HostAbort(BaseException):
    """Not an ordinary error: no part of the session may swallow it."""


class BudgetExhausted(Exception):
    """The host's patience is over: ends sessions that would run on for ever."""


EXC_TYPES = [HostError, RuntimeError, ValueError, OSError, KeyError, ZeroDivisionError,
             TypeError, AttributeError, IndexError]


class Planted:
    """Exceptions the host raised or hid inside returned values."""

    def __init__(self):
        self.raised = []  # (op, exc, type, message), raised by an operation
        self.hidden = []  # (op, exc, type, message), inside a returned value

    @staticmethod
    def _msg(exc):
        return str(exc)

    def note_raised(self, op, exc):
        self.raised.append((op, exc, type(exc), self._msg(exc)))

    def note_hidden(self, op, exc):
        self.hidden.append((op, exc, type(exc), self._msg(exc)))

    def find(self, exc):
        for entry in self.raised + self.hidden:
            if entry[1] is exc:
                return entry
        return None

    def look_alike(self, exc):
        """A planted exception of the same type and message that is not this object."""
        for entry in self.raised + self.hidden:
            if entry[1] is not exc and entry[2] is type(exc) and entry[3] == str(exc):
                return entry
        return None


class Hostile:
    """A value whose comparisons, conversions and truth test raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args):
        raise self.exc

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _raise
    __bool__ = __index__ = __int__ = __float__ = __trunc__ = _raise
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _raise
    __truediv__ = __rtruediv__ = __round__ = __neg__ = __abs__ = _raise

    def __hash__(self):
        return id(self)

    def __repr__(self):
        return f"<Hostile {id(self):#x}>"

    __str__ = __repr__


class HostileBool:
    """Compares fine, but the answer's truth test raises."""

    def __init__(self, exc):
        self.answer = Hostile(exc)

    def _cmp(self, other):
        return self.answer

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _cmp
    __hash__ = object.__hash__


class ItemsRaise(dict):
    """A map whose walk raises."""

    def __init__(self, data, exc):
        super().__init__(data)
        self.exc = exc

    def items(self):
        raise self.exc

    def __iter__(self):
        raise self.exc


class Duration:
    """What format_time returns: a unique object the session must pass on unchanged."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __repr__(self):
        return f"Duration({self.seconds!r})"


def make_clock(start=1_767_000_000.0):
    """A stand-in for the `time` module: sleeping advances a virtual clock."""
    clock = types.ModuleType("time")
    clock.now = start
    clock.sleeps = []

    def time_():
        return clock.now

    def sleep(seconds):
        # The same argument checks as the real sleep.
        if not isinstance(seconds, (int, float)):
            raise TypeError(f"'{type(seconds).__name__}' object cannot be interpreted as an integer")
        if math.isnan(seconds):
            raise ValueError("Invalid value NaN (not a number)")
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        clock.sleeps.append(seconds)
        clock.now += seconds

    clock.time = time_
    clock.sleep = sleep
    clock.monotonic = time_
    clock.perf_counter = time_
    return clock


class Recorder:
    """Stands in for `print` in the module namespace."""

    def __init__(self):
        self.lines = []

    def __call__(self, *args, sep=" ", end="\n", file=None, flush=False):
        self.lines.append(sep.join(str(a) for a in args))


CHIPS = [100, 25, 5, 1, 0.5, 0.1]


def decompose(amount, chips=CHIPS):
    counts = {}
    cents = round(amount * 100)
    for chip in chips:
        c = round(chip * 100)
        n, cents = divmod(cents, c)
        if n:
            counts[chip] = n
    return counts


class FaultyHost:
    """One session's host. `rate`: chance that an operation misbehaves."""

    def __init__(self, seed, rate=0.05, budget=600, block_cap=0.01, kinds=("raise", "wrong", "block"),
                 abort_rate=0.1, overrides=None, quiet_ops=()):
        self.rng = random.Random(seed)
        self.seed = seed
        self.rate = rate
        self.budget = budget
        self.block_left = block_cap
        self.kinds = kinds
        self.abort_rate = abort_rate
        self.overrides = dict(overrides or {})  # name -> fn(host, *args); None removes the op
        self.quiet_ops = set(quiet_ops)  # never misbehave
        self.planted = Planted()
        self.wrong = []  # (op, value) for every wrong-kind value returned
        self.calls = []  # (op, args) in order
        self.snapshot = False  # also keep call_log: (op, args as (type, repr)) at call time
        self.call_log = []
        self.returned = {}  # op -> what it returned last
        self.storage = []  # names of storage operations called, in order
        self.saved_data = []
        self.saved_balance = []
        self.emails = []
        self.durations = []
        self.graphs = []
        self.serial = 0
        self.results_read = 0
        self.state = "open"
        self.pending = None
        self.mardell = self._make_mardell()
        self.live_graph = self._make_live_graph()

    # -- fault machinery -------------------------------------------------

    def new_exc(self, op, base=False):
        self.serial += 1
        msg = f"host fault #{self.serial} in {op} (seed {self.seed})"
        if base:
            return HostAbort(msg)
        cls = self.rng.choice(EXC_TYPES)
        return cls(msg)

    def hidden_exc(self, op):
        exc = self.new_exc(op)
        self.planted.note_hidden(op, exc)
        return exc

    def wrong_value(self, op):
        rng = self.rng
        generic = [None, "x", "", -1, -0.5, float("nan"), float("inf"), [], [1], {}, {"a": "b"},
                   b"\xff", object()]
        special = {
            "get_base_units": [[float("nan")], [-0.1], [0], ["0.1"], (0.5,), [True], 5,
                               "0.1", [lambda: 1]],
            "max_bets": [[100] * 5, [float("nan")] * 7, ["100"] * 7, [-1] * 7, [0] * 7,
                         [None] * 7],
            "find_best_combination": [{1: 2.5}, {1: "2"}, {1: None}, {1: -1}, {1: float("nan")},
                                      [(1, 2)], {0.5: True}, {1: 1.0}],
            "result_check": ["17", "17.0", b"5", 17.9, -1, 37, 10**30, True, -0.5, "  7 ",
                             float("-inf")],
            "format_time": [None, -5, "", float("nan")],
        }
        pool = generic + special.get(op, [])
        choice = rng.randrange(len(pool) + 3)
        if choice == len(pool):
            value = Hostile(self.hidden_exc(op))
        elif choice == len(pool) + 1:
            if op == "get_base_units":
                value = [Hostile(self.hidden_exc(op))]
            elif op == "max_bets":
                value = [HostileBool(self.hidden_exc(op))] * 7
            elif op == "find_best_combination":
                value = {1: Hostile(self.hidden_exc(op))}
            else:
                value = HostileBool(self.hidden_exc(op))
        elif choice == len(pool) + 2:
            value = ItemsRaise({1: 1}, self.hidden_exc(op)) if op == "find_best_combination" \
                else Hostile(self.hidden_exc(op))
        else:
            value = pool[choice]
        self.wrong.append((op, value))
        return value

    def op(self, name, normal, args):
        """Runs operation `name`: either its normal behaviour or a fault."""
        self.calls.append((name, args))
        if self.snapshot:
            self.call_log.append((name, tuple((type(a).__name__, repr(a)) for a in args)))
        if len(self.calls) > self.budget:
            exc = BudgetExhausted(f"host budget of {self.budget} calls used up (seed {self.seed})")
            self.planted.note_raised(name, exc)
            raise exc
        value = self._answer(name, normal, args)
        self.returned[name] = value
        return value

    def _answer(self, name, normal, args):
        if name in self.overrides:
            return self.overrides[name](self, *args)
        if name not in self.quiet_ops and self.rng.random() < self.rate:
            kind = self.rng.choice(self.kinds)
            if kind == "raise":
                base = name not in FALLBACK_SITES and self.rng.random() < self.abort_rate
                if name == "result_check" and self.results_read == 0:
                    base = False  # see test for the start-up read: ordinary errors only here
                exc = self.new_exc(name, base=base)
                self.planted.note_raised(name, exc)
                raise exc
            if kind == "wrong":
                return self.wrong_value(name)
            if kind == "block" and self.block_left > 0:
                pause = min(self.block_left, self.rng.choice([0.0005, 0.001, 0.002]))
                self.block_left -= pause
                _real_time.sleep(pause)
        return normal()

    # -- the table -------------------------------------------------------

    def _draw(self):
        return self.rng.randrange(37)

    def _make_mardell(self):
        host = self
        m = types.ModuleType("Mardell")

        def get_base_units(casino, table, currency):
            return host.op("get_base_units", lambda: [0.1, 0.5, 1, 5], (casino, table, currency))

        def max_bets(casino, table):
            return host.op("max_bets", lambda: [50, 100, 150, 200, 300, 1000, 2000], (casino, table))

        def find_best_combination(casino, table, currency, amount, version):
            return host.op("find_best_combination", lambda: decompose(amount),
                           (casino, table, currency, amount, version))

        def click_at_base_unit(casino, table, currency, bu, balance, initial_balance, version):
            return host.op("click_at_base_unit", lambda: None,
                           (casino, table, currency, bu, balance, initial_balance, version))

        def click_on_twelve(casino, table, dozen):
            return host.op("click_on_twelve", lambda: None, (casino, table, dozen))

        def is_light(casino, table):
            return host.op("is_light", lambda: host.rng.random() < 0.2, (casino, table))

        def mute(casino, table):
            return host.op("mute", lambda: None, (casino, table))

        def speak_message():
            return host.op("speak_message", lambda: None, ())

        def result_check(casino, table, one):
            def normal():
                host.results_read += 1
                if host.pending is None:
                    return host._draw()
                r, host.pending = host.pending, None
                return r

            value = host.op("result_check", normal, (casino, table, one))
            return value

        # The table: OPEN (bets accepted) -> CLOSED (ball rolling) -> SPUN (result
        # known, next round open) -> OPEN. An idle answer now and then.
        def can_I_bet(casino, table):
            def normal():
                if host.rng.random() < 0.1:
                    return False
                if host.state == "open":
                    host.state = "closed"
                    return True
                if host.state == "spun":
                    host.state = "open"
                    return True
                return False

            return host.op("can_I_bet", normal, (casino, table))

        def bet_time_closed(casino, table):
            def normal():
                if host.state == "closed":
                    host.state = "spun"
                    host.pending = host._draw()
                    return True
                return False

            return host.op("bet_time_closed", normal, (casino, table))

        def format_time(seconds):
            def normal():
                d = Duration(seconds)
                host.durations.append(d)
                return d

            return host.op("format_time", normal, (seconds,))

        def save_balance(values):
            host.storage.append("save_balance")
            host.saved_balance.append(values)
            return host.op("save_balance", lambda: None, (values,))

        def save_data(row):
            host.storage.append("save_data")
            host.saved_data.append(row)
            return host.op("save_data", lambda: None, (row,))

        def send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance,
                       balance, goal, duration, name, *, from_addr):
            args = (casino, table, to_addr, outcome, currency, base_unit, initial_balance,
                    balance, goal, duration, name)
            host.storage.append("send_email")
            host.emails.append((args, from_addr))
            return host.op("send_email", lambda: None, args)

        for fn in [get_base_units, max_bets, find_best_combination, click_at_base_unit,
                   click_on_twelve, is_light, mute, speak_message, result_check, can_I_bet,
                   bet_time_closed, format_time, save_balance, save_data, send_email]:
            if fn.__name__ in self.overrides and self.overrides[fn.__name__] is None:
                continue  # a host without this operation
            setattr(m, fn.__name__, fn)
        return m

    def _make_live_graph(self):
        host = self
        lg = types.ModuleType("Live_Graph")

        class Graph:
            def __init__(self, args):
                self.args = args
                self.updates = []
                self.runs = 0

            def update_graph(self, label, xs, ys, stake):
                self.updates.append((label, list(xs), list(ys), stake))
                return host.op("update_graph", lambda: None, (label, xs, ys, stake))

            def keep_alive(self):
                return host.op("keep_alive", lambda: None, ())

            def run(self):
                self.runs += 1
                return host.op("run", lambda: None, ())

        def LiveGraph(title, label, icon, initial_balance):
            def normal():
                g = Graph((title, label, icon, initial_balance))
                host.graphs.append(g)
                return g

            return host.op("LiveGraph", normal, (title, label, icon, initial_balance))

        lg.LiveGraph = LiveGraph
        return lg

    # -- wiring ----------------------------------------------------------

    @contextlib.contextmanager
    def installed(self, module, clock=None, recorder=None, extra=None):
        """This host, a virtual clock and a line recorder in `module`'s namespace."""
        self.clock = clock or make_clock()
        self.printed = recorder or Recorder()
        names = {"Mardell": self.mardell, "Live_Graph": self.live_graph, "time": self.clock,
                 "print": self.printed}
        names.update(extra or {})
        with pytest.MonkeyPatch.context() as mp:
            for name, value in names.items():
                mp.setattr(module, name, value, raising=False)
            yield self

    def ops_called(self):
        return [name for name, _ in self.calls]
