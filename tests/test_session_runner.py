"""The session runner: set-up, light check, start-up, the loop's stops, the end of
session with its storage and report, test-mode result entry, and failures."""

import os
import subprocess
import sys
import textwrap

import pytest

import Corvane
from tests.support.fakehost import (FakeHost, Raise, ScriptExhausted, debug_lines, greedy, installed,
                      session_args, spin_script, snap, value)
from tests.support.hosts import HostError
from tests.support.sessions import play_script as play


def stops_at_once(**kw):
    """A session whose loop may poll once more than its start-up needs."""
    return play({"is_light": [False], "result_check": [5], "can_I_bet": []}, **kw)


END_OPS = ["time", "format_time", "now", "date", "strftime", "save_balance", "save_balance",
           "save_data", "send_email"]


# ---- set-up and stop tests ----

def test_goal_zero_ends_before_the_first_poll():
    host, result, exc = stops_at_once(goal=0, initial_balance=100)
    assert (result, exc) == (None, None)
    assert host.ops() == ["get_base_units", "time", "is_light", "result_check", "print"] + END_OPS
    assert host.calls("save_balance") == [(snap([0]),), (snap([100]),)]
    assert value(host.calls("save_data")[0][0])[7] == "Won"


def test_first_host_call_is_the_chip_query_with_the_session_identifiers():
    host, result, exc = stops_at_once(goal=0, casino="c", table="t", currency="EUR")
    assert host.trace[0] == ("get_base_units", (snap("c"), snap("t"), snap("EUR")))
    assert host.calls("is_light") == [(snap("c"), snap("t"))]
    assert host.calls("result_check") == [(snap("c"), snap("t"), snap(1))]


@pytest.mark.parametrize("initial_balance, goal, max_loss, outcome", [
    (100, 0, 50, "Won"),
    (100, 0.004, 50, "Won"),        # the goal rounds to 0.0
    (100, 0.006, 50, None),         # ... to 0.01: the loop polls
    (100.006, 0, 50, "Won"),        # balance 100.01 against the unrounded 100.006
    (100.004, 0, 50, None),         # balance 100.0 stays below 100.004
    (100.004, 50, 0, "Lost"),       # ... which is below the unrounded loss limit
    (100.0049, 50, 0.0046, "Lost"),  # the loss limit rounds to 0.0
    (100.0049, 50, 0.0051, None),   # ... to 0.01
])
def test_stop_tests_use_rounded_limits_and_the_unrounded_initial_balance(
        initial_balance, goal, max_loss, outcome):
    host, result, exc = stops_at_once(initial_balance=initial_balance, goal=goal,
                                      max_loss=max_loss)
    if outcome is None:
        assert isinstance(exc, ScriptExhausted) and exc.op == "can_I_bet"
        assert "save_data" not in host.ops()
    else:
        assert exc is None
        assert value(host.calls("save_data")[0][0])[7] == outcome
        assert "can_I_bet" not in host.ops()


@pytest.mark.parametrize("base_unit, wins, balance, ends", [
    (29.99, 1, 129.99, False),   # one short of the goal: the loop goes on
    (30, 1, 130.0, True),        # exactly at the goal: Won
    (10, 3, 130.0, True),
])
def test_goal_reached_exactly_stops_with_won(base_unit, wins, balance, ends):
    results = [20, 5] * 2
    host, result, exc = play(spin_script(results[:wins]), initial_balance=100, goal=30, max_loss=90,
                             base_unit=base_unit,
                             answers={"get_base_units": [0.01, 1, 10]})
    if ends:
        assert exc is None
        row = value(host.calls("save_data")[0][0])
        assert row[6:8] == [balance, "Won"]
        assert host.calls("save_balance")[0] == (snap(list(range(wins + 1))),)
    else:
        assert isinstance(exc, ScriptExhausted) and exc.op == "can_I_bet"
        assert debug_lines(host)[-1].endswith(f"bal={balance}")


def test_balance_exactly_at_the_loss_limit_goes_on():
    # 100 - 2 * 10 = 80 is the limit itself: the loop goes on; the recovery
    # stake (30 each) is sat out, then the base stake is refused as well.
    host, result, exc = play(spin_script([7, 7, 7]), initial_balance=100, max_loss=20,
                             base_unit=10, answers={"get_base_units": [1, 10]})
    assert exc is None
    lines = debug_lines(host)
    assert lines[6:] == [
        "spin=2 open_dz=1 streak=2 wait0=False waitTriple=False plan_state=RECOVERY "
        "pending_recovery=True force_recovery_after_wait=False planLevel=0 bet=RECOVERY(1) "
        "each=30",
        "SIT OUT this spin.",
        "RESULT r=7 dz=1",
        "spin=3 open_dz=1 streak=3 wait0=False waitTriple=False plan_state=RECOVERY "
        "pending_recovery=True force_recovery_after_wait=False planLevel=0 bet=BASE each=10",
        "SIT OUT this spin.",
        "No stake can be placed any more: BASE each=10 could take the balance below the loss "
        "limit 80 -> session ends.",
    ]
    assert value(host.calls("save_data")[0][0])[6:8] == [80, "Table Limit"]
    assert host.calls("click_at_base_unit")[0][4] == snap(100)  # balance before the bet


def test_rounded_goal_is_what_the_report_carries():
    host, result, exc = play(spin_script([20]), goal=10.004, max_loss=25.006, base_unit=10,
                             answers={"get_base_units": [1, 10]})
    assert exc is None
    row = host.calls("save_data")[0][0]
    assert row[1][5] == snap(10.0) and row[1][6] == snap(110)
    (email,) = [e for e in host.trace if e[0] == "send_email"]
    assert email[1][8] == snap(10.0)


# ---- live graph ----

def test_without_live_stats_no_graph_operation_is_called():
    host, result, exc = play(spin_script([20, 30, 7]), goal=2, liveStats=False)
    assert exc is None
    assert not {"LiveGraph", "update_graph", "keep_alive", "run"} & set(host.ops())


def test_live_graph_is_created_fed_and_run_last():
    host, result, exc = play(spin_script([20]), goal=1, liveStats=True, initial_balance=100)
    assert exc is None
    ops = host.ops()
    assert ops[:6] == ["get_base_units", "time", "LiveGraph", "update_graph", "keep_alive",
                       "is_light"]
    assert host.calls("LiveGraph") == [
        (snap("Live Stats"), snap("Corvane"), snap("assets/Mardell_logo.ico"), snap(100))]
    assert host.calls("update_graph") == [
        (snap("Corvane"), snap([0]), snap([100]), snap(0)),
        (snap("Corvane"), snap([0]), snap([100]), snap(0.0)),
        (snap("Corvane"), snap([0, 1]), snap([100, 101.0]), snap(0)),
    ]
    assert ops[-1] == "run"
    assert ops.count("keep_alive") == 3
    assert all(ops[k + 1] == "keep_alive" for k, op in enumerate(ops) if op == "update_graph")


def test_two_windows_without_a_result_share_an_x_value():
    host, result, exc = play({"is_light": [False], "result_check": [5],
                              "can_I_bet": [True, True], "bet_time_closed": [False]},
                             liveStats=True)
    assert isinstance(exc, ScriptExhausted) and exc.op == "bet_time_closed"
    xs = [value(args[1]) for args in host.calls("update_graph")]
    assert xs[1:] == [[0], [0, 0]]


# ---- light check ----

@pytest.mark.parametrize("answers, mutes, speaks", [
    ([False], 0, 0),
    ([True, False], 1, 2),
    ([True, True, True, False], 1, 2),
])
def test_light_check_mutes_and_speaks_once(answers, mutes, speaks):
    host, result, exc = play({"is_light": answers, "result_check": [5], "can_I_bet": []})
    ops = host.ops()
    start = ops.index("is_light")
    light = ops[start:ops.index("result_check")]
    expected = ["is_light"]
    if mutes:
        expected += ["mute", "speak_message", "sleep", "speak_message"]
        expected += ["is_light"] * (len(answers) - 1)
    assert light == expected
    assert host.calls("sleep")[:1] == ([(snap(7),)] if speaks else [])
    assert ops.count("mute") == mutes and ops.count("speak_message") == speaks


# ---- start-up ----

@pytest.mark.parametrize("start, line", [
    (14, "Initial previous result detected: r=14, dz=2 -> first betting round can use it."),
    (14.7, "Initial previous result detected: r=14, dz=2 -> first betting round can use it."),
    ("36", "Initial previous result detected: r=36, dz=3 -> first betting round can use it."),
    (0, "Initial previous result is ZERO -> wait for next dozen before first bet."),
    ("abc", "Could not initialize from previous result."),
    (37, "Could not initialize from previous result."),
    (None, "Could not initialize from previous result."),
    (Raise(HostError("table feed down")), "Previous-result initialization failed: table feed down"),
    (Raise(KeyError("r")), "Previous-result initialization failed: 'r'"),
])
def test_previous_result_start_up(start, line):
    host, result, exc = play({"is_light": [False], "result_check": [start],
                              "can_I_bet": [True]})
    lines = debug_lines(host)
    assert lines[0] == line
    assert isinstance(exc, ScriptExhausted)
    if start in (14, 14.7):
        assert lines[1].startswith("spin=1 open_dz=2 streak=1 wait0=False")
    elif start == "36":
        assert lines[1].startswith("spin=1 open_dz=3 streak=1 wait0=False")
    elif start == 0:
        assert lines[1].startswith("spin=1 open_dz=None streak=0 wait0=True")
    else:
        assert lines[1].startswith("spin=1 open_dz=None streak=0 wait0=False")


def test_start_up_failure_that_is_not_an_ordinary_exception_propagates():
    host, result, exc = play({"is_light": [False], "result_check": [Raise(KeyboardInterrupt())],
                              "can_I_bet": [True]})
    assert isinstance(exc, KeyboardInterrupt)
    assert host.lines() == []


def test_start_up_message_failure_is_reported_through_the_fallback(monkeypatch):
    # dbg itself fails inside the guarded start-up: that failure is the message.
    host = FakeHost({"is_light": [False], "result_check": [5], "can_I_bet": []})
    printed = []

    def fussy_print(line):
        printed.append(line)
        if len(printed) == 1:
            raise OSError("console closed")

    monkeypatch.setattr(Corvane, "print", fussy_print, raising=False)
    with installed(Corvane, host, capture_print=False):
        with pytest.raises(ScriptExhausted):
            Corvane.Corvane_Strategy(*session_args())
    assert printed == [
        "[Corvane] Initial previous result detected: r=5, dz=1 -> first betting round can use it.",
        "[Corvane] Previous-result initialization failed: console closed",
    ]


# ---- end of session ----

def test_end_of_session_stores_reports_and_hands_over_in_order():
    host, result, exc = play(spin_script([20, 30]), goal=2, liveStats=True, clock_step=1.5,
                             casino="c", table="t", currency="EUR", base_unit=1.0,
                             initial_balance=100, to_addr="me@x", version="v2")
    assert (result, exc) == (None, None)
    ops = host.ops()
    tail = ops[ops.index("update_graph", len(ops) - 14):]
    assert tail == ["update_graph", "keep_alive"] + END_OPS + ["run"]
    # time() is read at set-up and at the end; the clock moved 0.2 per result
    # window, 0.05 per click and 1.5 per reading
    elapsed = host.clock.slept + 1.5
    assert host.calls("format_time") == [(snap(int(elapsed)),)]
    assert host.calls("strftime") == [(snap("%d/%m/%Y"),)]
    assert host.calls("save_balance") == [(snap([0, 1, 2]),), (snap([100, 101.0, 102.0]),)]
    fmt = f"{int(elapsed)}s"
    assert host.calls("save_data") == [(snap(["22/12/2026", "c", "Corvane", 1.0, 100, 2, 102.0,
                                              "Won", fmt]),)]
    (email,) = [e for e in host.trace if e[0] == "send_email"]
    assert email == ("send_email",
                     tuple(snap(v) for v in ("c", "t", "me@x", "Won", "EUR", 1.0, 100, 102.0, 2,
                                             fmt, "Corvane")),
                     (("from_addr", snap("corvane@localhost")),))
    assert host.calls("update_graph")[-1] == (snap("Corvane"), snap([0, 1, 2]),
                                              snap([100, 101.0, 102.0]), snap(0))


def test_three_results_end_on_x_value_three():
    host, result, exc = play(spin_script([20, 30, 5]), goal=3)
    assert host.calls("save_balance")[0] == (snap([0, 1, 2, 3]),)


class Boom(Exception):
    pass


@pytest.mark.parametrize("op, answer", [
    ("click_on_twelve", Raise(Boom("click lost"))),
    ("click_at_base_unit", Raise(Boom("chip not found"))),
    ("find_best_combination", Raise(Boom("no split"))),
    ("update_graph", Raise(Boom("window gone"))),
    ("keep_alive", Raise(Boom("window gone"))),
    ("can_I_bet", Raise(Boom("feed down"))),
    ("bet_time_closed", Raise(Boom("feed down"))),
    ("result_check", Raise(Boom("feed down"))),
    ("format_time", Raise(Boom("bad clock"))),
    ("max_bets", Raise(KeyboardInterrupt())),
])
def test_a_session_ended_by_an_exception_stores_and_sends_nothing(op, answer):
    script = spin_script([20, 30])
    answers = {}
    if op in script:
        # the failure comes on the second spin's poll
        script[op] = script[op][:1] + [answer] if op != "result_check" else [5, 20, answer]
    else:
        answers[op] = answer
    host, result, exc = play(script, answers=answers, goal=2, liveStats=True)
    assert type(exc) is type(answer.exc) and str(exc) == str(answer.exc)
    assert not {"save_balance", "save_data", "send_email", "run"} & set(host.ops())


def test_debug_lines_go_to_the_interpreter_print(capsys):
    host = FakeHost(spin_script([20]), {"find_best_combination": greedy()})
    with installed(Corvane, host, capture_print=False, test=0):
        Corvane.Corvane_Strategy(*session_args(goal=1))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == ("[Corvane] Initial previous result detected: r=5, dz=1 -> first betting "
                      "round can use it.")
    assert out[-1] == "[Corvane] WIN BASE: faded=1 hit=2 return=3.0 bal=101.0"
    assert len(out) == 6


# ---- test mode ----

def prompt_script(answers, results=1):
    return {"is_light": [False], "result_check": [5], "can_I_bet": [True, True] * results,
            "bet_time_closed": [True] * results, "askstring": answers}


def test_test_mode_settles_the_typed_result():
    host, result, exc = play(prompt_script(["17"]), test=1)
    assert isinstance(exc, ScriptExhausted) and exc.op == "can_I_bet"
    ops = host.ops()
    k = ops.index("Tk")
    assert ops[k:k + 4] == ["Tk", "withdraw", "askstring", "destroy"]
    assert host.calls("askstring") == [(snap("Input"), snap("Enter the result:"))]
    assert host.calls("result_check") == [(snap("casino-1"), snap("table-7"), snap(1))]
    assert "RESULT r=17 dz=2" in debug_lines(host)


@pytest.mark.parametrize("answer, error, text", [
    ("17.0", ValueError, "invalid literal for int() with base 10: '17.0'"),
    (None, TypeError, "int() argument must be a string, a bytes-like object or a real number, "
                      "not 'NoneType'"),
    ("", ValueError, "invalid literal for int() with base 10: ''"),
])
def test_test_mode_bad_answer_ends_the_session_after_closing_the_root(answer, error, text):
    host, result, exc = play(prompt_script([answer]), test=1, liveStats=True)
    assert type(exc) is error and str(exc) == text
    assert host.ops()[-2:] == ["askstring", "destroy"]
    assert "save_data" not in host.ops()


def test_test_mode_answer_is_not_normalised():
    host, result, exc = play(prompt_script([" 99 "]), test=1)
    assert "RESULT r=99 dz=-1" in debug_lines(host)


def test_test_mode_prompt_failure_still_destroys_the_root():
    host, result, exc = play(prompt_script([Raise(Boom("dialog crashed"))]), test=1)
    assert isinstance(exc, Boom)
    assert host.ops()[-2:] == ["askstring", "destroy"]


def test_test_mode_is_read_at_every_result_and_needs_simpledialog():
    script = prompt_script(["13"], results=3)
    script["result_check"] = [5, 20, 30]
    host = FakeHost(script, {"find_best_combination": greedy()})
    # switch test mode on for the second result only, off again for the third
    switches = {1: 0, 2: 1, 3: 0}
    host.hooks["bet_time_closed"] = lambda n: setattr(Corvane, "test", switches[n])
    with installed(Corvane, host, test=0):
        with pytest.raises(ScriptExhausted):
            Corvane.Corvane_Strategy(*session_args())
    assert [line for line in debug_lines(host) if line.startswith("RESULT")] == [
        "RESULT r=20 dz=2", "RESULT r=13 dz=2", "RESULT r=30 dz=3"]

    host = FakeHost(prompt_script(["13"]), {"find_best_combination": greedy()})
    with installed(Corvane, host, test=1):
        Corvane.simpledialog = None
        with pytest.raises(ScriptExhausted) as info:
            Corvane.Corvane_Strategy(*session_args())
    assert info.value.op == "result_check"  # no prompt without simpledialog
    assert "Tk" not in host.ops()


def test_missing_test_attribute_means_no_test_mode(monkeypatch):
    host = FakeHost(prompt_script(["13"]), {"find_best_combination": greedy()})
    monkeypatch.delattr(Corvane, "test")
    with installed(Corvane, host):
        with pytest.raises(ScriptExhausted) as info:
            Corvane.Corvane_Strategy(*session_args())
    assert info.value.op == "result_check"


# ---- Ctrl-C while polling ----

def test_ctrl_c_stops_a_polling_session(tmp_path):
    # The child's host answers through C builtins only (max(0, 0) is 0), so no
    # Python code runs while the loop polls: only the session's own signal
    # check can notice the interrupt.
    script = tmp_path / "poll.py"
    script.write_text(textwrap.dedent("""
        import sys, types
        import Corvane
        saved = []

        def is_light(casino, table):
            # the last Python code the session runs before it polls
            print("polling", flush=True)
            return False

        Corvane.Mardell = types.SimpleNamespace(
            get_base_units=max, is_light=is_light, result_check=max, can_I_bet=max,
            bet_time_closed=max, max_bets=max,
            save_balance=saved.append, save_data=saved.append, send_email=saved.append)
        try:
            Corvane.Corvane_Strategy(0, 0, 0, 1.0, 100, 50, 50, 0, "a", "v", False)
        except KeyboardInterrupt:
            print("interrupted, saved:", saved, flush=True)
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline().strip() == "polling"
        import time
        time.sleep(0.3)
        child.send_signal(2)
        out, _ = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "interrupted, saved: []" in out


def test_bindings_and_host_operations_are_looked_up_at_each_use():
    first = FakeHost(spin_script([20, 20]), {"find_best_combination": greedy()})
    second = FakeHost({"can_I_bet": [True, True], "bet_time_closed": [True],
                       "result_check": []}, {"find_best_combination": greedy()})

    def swap(count):
        # mid-pass: the next sleep, poll and result belong to the new bindings
        Corvane.Mardell = second
        Corvane.time = second.clock
        second.result_check = lambda casino, table, n: second.note("patched") or 30

    first.hooks["bet_time_closed"] = swap
    with installed(Corvane, first):
        with pytest.raises(ScriptExhausted) as info:
            Corvane.Corvane_Strategy(*session_args())
    assert info.value.op == "can_I_bet"  # the new host's script ran out
    assert first.ops().count("bet_time_closed") == 1
    assert [op for op in first.ops()[first.ops().index("bet_time_closed"):] if op != "print"] == [
        "bet_time_closed"]
    assert second.ops()[:4] == ["sleep", "can_I_bet", "patched", "can_I_bet"]
    assert "RESULT r=30 dz=3" in debug_lines(first)
