"""The page's computations without a browser: the form read as the command
line reads it, the background jobs (kept results, cancelling a solve and a
worker), the worker's plug-in calls, sessions opened from the records and
from a recording, and the `app` command's own failures."""
import contextlib
import hashlib
import io
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from corvane_odds import cli
from corvane_page import data, jobs
from tests.support.demo import demo_env

DEFAULTS = dict(data.DEFAULTS)


def cli_reading(field, text):
    """What `corvane-odds plan --json` makes of one option: its setting (a
    dict), or its one-line error."""
    import json

    argv = ["plan", "--json"]
    for f in data.FIELDS:
        value = text if f == field else DEFAULTS[f]
        argv.append(f"--{f}={value.replace(' ', '') if f == 'chips' else value}")
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            cli.main(argv)
        except SystemExit as stop:
            assert stop.code == 2
            return err.getvalue().strip().splitlines()[-1].split("error: ", 1)[1]
    return json.loads(out.getvalue())["setting"]


def page_reading(field, text):
    try:
        return data.read_setting(dict(DEFAULTS, **{field: text}))
    except data.FieldError as e:
        assert e.field == field
        return str(e)


def cli_message_as_the_page_words_it(field, line):
    """The command line names an unreadable option by its flag, the page by its field."""
    if line.startswith("argument --"):
        flag, message = line[len("argument --"):].split(": ", 1)
        assert flag == field
        return f"{data.NAMES[field]}: {message}"
    return line


@pytest.mark.parametrize("field, typed", [
    ("base-unit", "0"), ("base-unit", "-1"), ("base-unit", "x"), ("base-unit", "nan"),
    ("base-unit", "inf"), ("balance", "0"), ("balance", "1e13"), ("goal", "-1"),
    ("goal", ""), ("max-loss", "-0.5"), ("max-loss", "fifty"), ("dozen-max", "0"),
    ("dozen-max", "-3"), ("chips", "5, 1"), ("chips", "0, 1"), ("chips", "1, a"),
    ("chips", ""), ("chips", "0.1, 0.1, 1"),
    ("base-unit", "0.25"), ("base-unit", "1e0"), ("balance", "123456789012"),
    ("goal", "0"), ("max-loss", "7.5"), ("chips", "0.5, 1, 2.5"), ("dozen-max", "250"),
])
def test_the_form_reads_a_value_as_the_command_line_does(field, typed):
    """Refused with the command line's message, or read as the same setting
    (the same values of the same types)."""
    page, line = page_reading(field, typed), cli_reading(field, typed)
    if isinstance(line, str):
        assert page == cli_message_as_the_page_words_it(field, line)
    else:
        assert not isinstance(page, str), page
        mine = data.setting_dict(page)
        for name in ("base_unit", "unit", "balance", "goal", "max_loss", "chips", "dozen_max"):
            a, b = mine[name], line[name]
            assert (a, type(a)) == (b, type(b)), name


def test_a_finished_result_is_kept_per_setting_and_a_new_key_computes():
    js = jobs.Jobs()
    s = data.read_setting(DEFAULTS)
    first = js.start("plan", data.setting_key(s), lambda job: data.plan(s, job))
    assert first.wait(30) and first.state == jobs.DONE
    again = js.start("plan", data.setting_key(s), lambda job: pytest.fail("computed again"))
    assert again.state == jobs.DONE and again.result is first.result
    assert again.note == jobs.KEPT and js.started == 1
    other = data.read_setting(dict(DEFAULTS, goal="10"))
    third = js.start("plan", data.setting_key(other), lambda job: data.plan(other, job))
    assert third.wait(30) and js.started == 2
    assert third.result["won"] != first.result["won"]


def test_cancelling_stops_the_cores_solve_within_its_next_look():
    js = jobs.Jobs()
    s = data.read_setting(dict(DEFAULTS, balance="1000", goal="200", **{"max-loss": "500"}))
    job = js.start("plan", data.setting_key(s), lambda job: data.plan(s, job))
    time.sleep(0.3)
    assert job.state == jobs.RUNNING
    t0 = time.monotonic()
    job.cancel()
    assert job.wait(5)
    assert job.state == jobs.CANCELLED and time.monotonic() - t0 < 1.0
    # Nothing kept for a cancelled job: asked again, it computes.
    again = js.start("plan", data.setting_key(s), lambda job: "computed")
    assert again.wait(5) and again.result == "computed" and js.started == 2


def test_cancelling_a_worker_job_ends_its_process():
    js = jobs.Jobs()
    # A long session: small unit, far goal.
    s = data.read_setting(dict(DEFAULTS, **{"base-unit": "0.1", "balance": "100000",
                                            "goal": "50000", "max-loss": "50000"}))
    job = js.start("session", "long", lambda job: data.play_session(s, 3, job))
    deadline = time.monotonic() + 10
    while job._proc is None and time.monotonic() < deadline:
        time.sleep(0.01)
    proc = job._proc
    assert proc is not None and proc.poll() is None
    job.cancel()
    assert job.wait(5) and job.state == jobs.CANCELLED
    assert proc.wait(5) is not None


def test_the_host_estimate_is_corvane_percentage_as_the_host_calls_it():
    import Corvane

    s = data.read_setting(dict(DEFAULTS, **{"base-unit": "0.5", "goal": "30"}))
    job = jobs.Jobs().start("host", 1, lambda job: data.host_estimate(s, job))
    assert job.wait(30), job.status()
    assert job.state == jobs.DONE, job.error
    random.seed(data.HOST_SEED)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        expected = Corvane.Corvane_Percentage(0.5, 100, 30, 50, "x", False)
    assert job.result["value"] == expected and job.result["text"] == str(expected)
    assert job.result["printed"] == printed.getvalue() != ""


def test_the_hosts_pick_is_corvane_optimal_base_unit_in_a_worker_process(monkeypatch, capsys):
    import Corvane
    import Mardell

    from corvane_odds import api
    from corvane_workbench import player

    def in_this_process(**_):
        raise AssertionError("the host's search ran in the server's process")
    monkeypatch.setattr(player, "optimal_base_unit", in_this_process)
    s = data.read_setting(dict(DEFAULTS, **{"goal": "10", "max-loss": "40",
                                            "chips": "0.5, 1, 2"}))
    state = random.getstate()
    saved = Mardell._table
    job = jobs.Jobs().start("pick", data.setting_key(s), lambda job: data.host_pick(s, job))
    assert job.wait(60), job.status()
    assert job.state == jobs.DONE, job.error
    assert random.getstate() == state and Mardell._table is saved
    assert capsys.readouterr().out == ""
    Mardell.configure(chips=list(s.chips), out=None, verbose=False, records="memory",
                      reports=False)
    try:
        random.seed(data.HOST_SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            unit, pct = Corvane.Corvane_Optimal_Base_Unit("c", "t", "EUR", s.balance, s.goal,
                                                          s.max_loss, "u")
    finally:
        Mardell.install(saved)
    assert (job.result["unit"], job.result["host_percentage"]) == (unit, pct)
    assert job.result["won"] == api.plan_odds(unit, s.balance, s.goal, s.max_loss, s.chips,
                                              s.dozen_max).won
    assert job.result["exact"] is True


def run_job(work):
    job = jobs.Jobs().start("t", object(), work)
    assert job.wait(60), job.status()
    return job


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_a_stored_session_and_a_recording_replay_the_session_played(tmp_path):
    import sqlite3

    out = subprocess.run([sys.executable, "-m", "corvane_workbench", "--seed", "2027",
                          "--quiet", "--no-estimates", "--no-install", "--data-dir",
                          str(tmp_path)], capture_output=True, text=True, env=demo_env())
    assert out.returncode == 0, out.stderr
    db = tmp_path / "corvane.sqlite3"
    before = digest(db)
    s = data.read_setting(DEFAULTS)
    seeded = run_job(lambda job: data.play_session(s, 2027, job))
    assert seeded.state == jobs.DONE, seeded.error
    # The stored session fixes its own settings: the form's are not used.
    other = data.read_setting(dict(DEFAULTS, goal="5"))
    stored = run_job(lambda job: data.open_session(other, f"{db}:1", job))
    assert stored.state == jobs.DONE, stored.error
    assert stored.result["rows"] == seeded.result["rows"] and seeded.result["rows"]
    assert stored.result["outcome"] == seeded.result["outcome"]
    assert digest(db) == before
    with sqlite3.connect(db) as con:
        pockets = [p for (p,) in con.execute("SELECT pocket FROM pockets ORDER BY idx")]
    con.close()
    rec = tmp_path / "pockets.txt"
    rec.write_text("# the session of seed 2027\n" + ", ".join(map(str, pockets)) + "\n")
    replayed = run_job(lambda job: data.open_session(s, str(rec), job))
    assert replayed.state == jobs.DONE, replayed.error
    assert replayed.result["rows"] == seeded.result["rows"]


@pytest.mark.parametrize("source, message", [
    ("{tmp}/missing.txt", "No such file or directory"),
    ("{tmp}/bad.txt", "bad.txt, line 2: not a pocket 0 to 36"),
    ("{tmp}/missing.sqlite3:1", "no such database"),
    ("{tmp}/notadb.sqlite3:1", "file is not a database"),
])
def test_a_source_that_cannot_be_replayed_fails_with_one_line(tmp_path, source, message):
    (tmp_path / "bad.txt").write_text("1, 2\n37\n")
    (tmp_path / "notadb.sqlite3").write_text("hello" * 100)
    before = digest(tmp_path / "notadb.sqlite3")
    s = data.read_setting(DEFAULTS)
    job = run_job(lambda job: data.open_session(s, source.format(tmp=tmp_path), job))
    assert job.state == jobs.FAILED
    assert message in job.error and "\n" not in job.error and "Traceback" not in job.error
    assert digest(tmp_path / "notadb.sqlite3") == before


def test_a_batch_is_the_workbenchs_batch_beside_the_exact_chances(tmp_path):
    from corvane_workbench import simbatch, simtable

    s = data.read_setting(dict(DEFAULTS, **{"base-unit": "0.5", "goal": "10"}))
    job = run_job(lambda job: data.batch(s, 7, 60, job))
    assert job.state == jobs.DONE, job.error
    settings = {"seed": 7, "chips": list(s.chips), "base_unit": 0.5, "balance": 100,
                "goal": 10, "max_loss": 50, "dozen_max": 1000,
                "max_rounds": simtable.DEFAULT_MAX_ROUNDS,
                "max_idle_rounds": simtable.DEFAULT_MAX_IDLE_ROUNDS}
    results, _ = simbatch.run(settings, 60, data_dir=tmp_path)
    assert job.result["counts"] == simbatch.statistics(results)["counts"]
    assert job.result["finals"] == [r["final"] for r in results]
    assert job.result["consistent"]
    # An outcome no session had: its interval starts at exactly 0 (inside beside an exact 0).
    empty = [k for k, c in job.result["counts"].items() if c == 0]
    assert empty and all(job.result["intervals"][k][0] == 0.0 for k in empty)
    from corvane_odds import api
    assert job.result["plan"]["won"] == api.plan_odds(0.5, 100, 10, 50).won


def test_a_batchs_progress_comes_from_its_worker_and_a_cancel_ends_it():
    js = jobs.Jobs()
    s = data.read_setting(DEFAULTS)
    job = js.start("batch", 1, lambda job: data.batch(s, 1, 20000, job))
    deadline = time.monotonic() + 30
    while job.share == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert 0 < job.share < 1 and job.note.endswith("of 20000 sessions")
    proc = job._proc
    job.cancel()
    assert job.wait(5) and job.state == jobs.CANCELLED
    assert proc.wait(5) is not None


def multiples(chip, top):
    """Every multiple of the smallest chip up to `top` (at least the chip)."""
    k = max(1, round(top * 100) // round(chip * 100))
    return [round(i * chip, 2) for i in range(1, k + 1)]


def test_each_map_cell_takes_its_best_unit_from_the_units_up_to_its_goal():
    from corvane_odds import api

    s = data.read_setting(dict(DEFAULTS, balance="60", goal="10", **{"max-loss": "20"}))
    job = run_job(lambda job: data.goal_loss_map(s, [5, 10], [10, 20], job))
    assert job.state == jobs.DONE, job.error
    assert [(c["goal"], c["max_loss"]) for c in job.result["cells"]] == \
        [(5, 10), (5, 20), (10, 10), (10, 20)]
    for cell in job.result["cells"]:
        units = multiples(0.1, cell["goal"])
        won = [api.plan_odds(u, 60, cell["goal"], cell["max_loss"]).won for u in units]
        assert [round(u, 2) for u in cell["units"]] == units
        # A unit whose chain is large comes from the forward pass: the same
        # chance to rounding.
        assert cell["won"] == pytest.approx(won, rel=0, abs=1e-13) and cell["exact"]
        top = max(won)
        assert cell["best_won"] == pytest.approx(top, rel=0, abs=1e-13)
        assert cell["best_unit"] == min(u for u, w in zip(units, won) if w >= top - 1e-12)


def test_cancelling_the_map_stops_its_threads():
    js = jobs.Jobs()
    s = data.read_setting(dict(DEFAULTS, balance="1000", goal="200", **{"max-loss": "500"}))
    job = js.start("map", 1, lambda job: data.goal_loss_map(s, [100, 200], [250, 500], job))
    time.sleep(0.5)
    assert job.state == jobs.RUNNING
    job.cancel()
    assert job.wait(30) and job.state == jobs.CANCELLED
    assert not [t for t in threading.enumerate() if t.name.startswith("page-map")]


def test_the_curve_is_the_best_units_candidates_and_the_unit_asked_for():
    from corvane_odds import api

    # 0.25 is off the grid of 0.1 (it plays 0.2): drawn beside the candidates.
    s = data.read_setting(dict(DEFAULTS, **{"base-unit": "0.25", "balance": "20", "goal": "2",
                                            "max-loss": "5"}))
    job = run_job(lambda job: data.units_curve(s, job))
    assert job.state == jobs.DONE, job.error
    rows = job.result["rows"]
    assert [r["base_unit"] for r in rows] == sorted(multiples(0.1, 2) + [0.25])
    for r in rows:
        assert r["plan"] == api.plan_odds(r["base_unit"], 20, 2, 5).won, r["base_unit"]
        assert r["estimator"] == api.estimator_odds(r["base_unit"], 20, 2, 5).won
        assert r["candidate"] == (r["base_unit"] != 0.25)
    best = max(r["plan"] for r in rows if r["candidate"])
    assert job.result["best"]["won"] == best


@pytest.mark.parametrize("typed, bad", [
    ({"base-unit": "0", "chips": "5, 5"}, ["base-unit", "chips"]),
    ({"balance": "x", "goal": "-1", "dozen-max": "0"}, ["balance", "goal", "dozen-max"]),
    ({"max-loss": "1e13", "base-unit": "abc", "chips": ""}, ["base-unit", "max-loss", "chips"]),
])
def test_every_bad_field_is_named_at_once_with_its_own_message(typed, bad):
    with pytest.raises(data.FieldError) as e:
        data.read_setting(dict(DEFAULTS, **typed))
    assert list(e.value.errors) == bad
    assert e.value.field == bad[0]
    # Each message is the one the field gets alone.
    for field in bad:
        assert e.value.errors[field] == page_reading(field, typed[field])


def test_a_sessions_live_chance_is_the_workbenchs():
    s = data.read_setting(DEFAULTS)
    job = run_job(lambda job: data.play_session(s, 2027, job))
    assert job.state == jobs.DONE, job.error
    sess = job.result
    assert sess["live_note"] == "" and len(sess["live"]) == len(sess["rows"])
    assert sess["live"][-1] == (1.0 if sess["outcome"] == "Won" else 0.0)
    from corvane_odds import api
    assert abs(sess["live_start"] - api.plan_odds(setting=s).won) < 1e-12


def app_run(*args, timeout=30):
    return subprocess.run([sys.executable, "-m", "corvane_odds", "app", *args],
                          capture_output=True, text=True, timeout=timeout, env=demo_env())


@pytest.mark.parametrize("args, status, message", [
    (["--port", "70000"], 2, "is not a port from 0 to 65535"),
    (["--port", "http"], 2, "'http' is not a port number"),
    (["--host", "no.such.host.invalid"], 1, "cannot listen on no.such.host.invalid:"),
])
def test_the_app_command_refuses_in_one_line(args, status, message):
    out = app_run(*args)
    assert out.returncode == status
    assert message in out.stderr and "Traceback" not in out.stderr
    assert out.stdout == ""


def test_a_port_in_use_is_one_line():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        out = app_run("--port", str(port))
    assert out.returncode == 1
    assert out.stderr.strip().splitlines() == [
        f"corvane-odds app: cannot listen on 127.0.0.1:{port}: Address already in use"]


def test_the_tools_import_no_web_library_and_no_stand_in():
    probe = ("import sys, corvane_odds, corvane_odds.cli, corvane_page.data;"
             "assert 'dash' not in sys.modules and 'flask' not in sys.modules, 'web';"
             "from corvane_page import page; page.make_app();"
             "assert not any('hostmods' in p for p in sys.path), sys.path;"
             "assert 'Mardell' not in sys.modules and 'Corvane' not in sys.modules")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGTERM, 0, "corvane-odds app: stopped"),
    (signal.SIGINT, 130, "corvane-odds app: interrupted"),
])
def test_the_server_stops_on_a_signal_with_one_line(tmp_path, signum, status, line):
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    import urllib.request

    proc = subprocess.Popen([sys.executable, "-m", "corvane_odds", "app", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, env=demo_env())
    try:
        banner = proc.stdout.readline()
        url = banner.split("serving on ", 1)[1].split()[0]
        with urllib.request.urlopen(url, timeout=10) as r:
            assert r.status == 200 and b"_dash-config" in r.read()
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert banner.startswith("corvane-odds app: serving on http://127.0.0.1:")
    assert (proc.returncode, out, err.splitlines()) == (status, "", [line])


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGTERM, 0, "corvane-odds app: stopped"),
    (signal.SIGINT, 130, "corvane-odds app: interrupted"),
])
def test_signals_that_keep_coming_while_the_server_exits_change_nothing(tmp_path, signum,
                                                                         status, line):
    # An impatient person's Ctrl-C, again and again, until the process is gone:
    # one that lands after the server stopped must not end the exit another way.
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    proc = subprocess.Popen([sys.executable, "-m", "corvane_odds", "app", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, env=demo_env())
    try:
        assert "serving on " in proc.stdout.readline()
        deadline = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(ProcessLookupError):
                proc.send_signal(signum)
            time.sleep(0.002)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out, err.splitlines()) == (status, "", [line])


@pytest.fixture(scope="module")
def stored_db(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stored")
    out = subprocess.run([sys.executable, "-m", "corvane_workbench", "--seed", "2027",
                          "--quiet", "--no-estimates", "--no-install", "--data-dir",
                          str(folder)], capture_output=True, text=True, env=demo_env())
    assert out.returncode == 0, out.stderr
    return folder / "corvane.sqlite3"


def hostile_source(kind, tmp_path, stored_db):
    """A source a careless or hostile page might be asked to open."""
    import os
    import shutil
    import sqlite3

    if kind == "secrets":
        path = tmp_path / "secrets"
        path.write_text("API_KEY=s3cr3t-value-0123\npassword: hunter2\n")
        path.chmod(0o600)
        return str(path)
    if kind == "environment":
        return "/proc/self/environ"
    if kind == "pipe":
        os.mkfifo(tmp_path / "pipe")
        return str(tmp_path / "pipe")
    if kind == "zero":
        return "/dev/zero"
    if kind == "directory":
        return str(tmp_path)
    if kind == "too large":
        path = tmp_path / "big.txt"
        path.write_bytes(b"")
        os.truncate(path, 16 * 1024 * 1024 + 1)
        return str(path)
    db = tmp_path / "tampered.sqlite3"
    shutil.copyfile(stored_db, db)
    value = {"pocket 99": 99, "pocket text": "abc", "pocket blob": b"\x07",
             "pocket real": 5.5}[kind]
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE pockets SET pocket = ? WHERE session_id = 1 AND idx = 4", (value,))
    con.close()
    return f"{db}:1"


@pytest.mark.parametrize("kind, message", [
    ("secrets", "secrets, line 1: not a pocket 0 to 36"),
    ("environment", "environ, line 1: not a pocket 0 to 36"),
    ("pipe", "is a named pipe, not a regular file"),
    ("zero", "is a device, not a regular file"),
    ("directory", "is a directory"),
    ("too large", "is larger than 16777216 bytes"),
    ("pocket 99", "session 1, pocket 4: 99 is not a pocket 0 to 36"),
    ("pocket text", "session 1, pocket 4: text is not a pocket 0 to 36"),
    ("pocket blob", "session 1, pocket 4: a blob is not a pocket 0 to 36"),
    ("pocket real", "session 1, pocket 4: a real number is not a pocket 0 to 36"),
])
def test_open_refuses_what_the_workbench_refuses_and_quotes_nothing(tmp_path, stored_db, kind,
                                                                     message):
    """The page opens through the workbench's own reader: the same refusal as
    `--replay` (without the file's content), in one line, and never "done"."""
    import os

    from corvane_workbench import simreplay

    source = hostile_source(kind, tmp_path, stored_db)
    s = data.read_setting(DEFAULTS)
    t = time.monotonic()
    job = run_job(lambda job: data.open_session(s, source, job))
    assert time.monotonic() - t < 30
    assert job.state == jobs.FAILED and job.result is None
    assert message in job.error and "\n" not in job.error
    with pytest.raises(simreplay.RecordingError) as e:
        simreplay.load(source)
    assert job.error == e.value.unquoted
    for secret in ("s3cr3t", "hunter2", "API_KEY") + tuple(
            v for v in os.environ.values() if len(v) > 6):
        assert secret not in job.error


def test_a_byte_order_mark_opens(tmp_path):
    rec = tmp_path / "bom.txt"
    rec.write_bytes(b"\xef\xbb\xbf# with a mark\n7, 20, 22, 30, 5, 5, 0, 14\n")
    s = data.read_setting(DEFAULTS)
    job = run_job(lambda job: data.open_session(s, str(rec), job))
    assert job.state == jobs.DONE, job.error
    assert [r["pocket"] for r in job.result["rows"]][:3] == [20, 22, 30]


def test_a_stored_setting_the_table_cannot_play_is_refused_in_one_line(tmp_path, stored_db):
    import shutil
    import sqlite3

    db = tmp_path / "setting.sqlite3"
    shutil.copyfile(stored_db, db)
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE sessions SET base_unit = -5 WHERE id = 1")
    con.close()
    s = data.read_setting(DEFAULTS)
    job = run_job(lambda job: data.open_session(s, f"{db}:1", job))
    assert job.state == jobs.FAILED
    assert job.error.startswith(f"{db} session 1: its stored setting cannot be played: ")
    assert "base unit" in job.error and "\n" not in job.error


def test_a_batch_played_in_chunks_is_the_same_batch_and_stops_at_its_time(tmp_path,
                                                                          monkeypatch):
    from corvane_page import worker
    from corvane_workbench import simbatch, simtable

    s = data.read_setting(DEFAULTS)
    args = dict(base_unit=s.base_unit, balance=s.balance, goal=s.goal, max_loss=s.max_loss,
                chips=list(s.chips), dozen_max=s.dozen_max, seed=11, sessions=20)
    settings = {"seed": 11, "chips": list(s.chips), "base_unit": s.base_unit,
                "balance": s.balance, "goal": s.goal, "max_loss": s.max_loss,
                "dozen_max": s.dozen_max, "max_rounds": simtable.DEFAULT_MAX_ROUNDS,
                "max_idle_rounds": simtable.DEFAULT_MAX_IDLE_ROUNDS}
    whole, _ = simbatch.run(settings, 20, data_dir=tmp_path)
    monkeypatch.setattr(worker, "BATCH_CHUNK", 7)
    chunked = worker.batch(**args)
    assert chunked["finals"] == [r["final"] for r in whole]
    assert chunked["counts"] == simbatch.statistics(whole)["counts"]
    assert (chunked["sessions"], chunked["asked"], chunked["stopped"]) == (20, 20, None)
    # Out of time after the first chunk: what was played, said so.
    monkeypatch.setattr(worker, "_deadline", time.monotonic())
    cut = worker.batch(**args)
    assert cut["sessions"] == 7 and cut["asked"] == 20
    assert cut["finals"] == [r["final"] for r in whole[:7]]
    assert cut["stopped"] == "stopped at the page's time budget: 7 of 20 sessions played"


def test_the_default_map_axes_stay_within_the_units_the_best_unit_compares():
    """Twice a goal of 1000 on a chip of 0.1 has 20000 units below it, past
    the 10000 the best unit compares: the default axes stop at 1000, so the
    map of the player's largest setting is not refused."""
    s = data.read_setting(dict(DEFAULTS, **{"base-unit": "0.1", "balance": "1000",
                                            "goal": "1000", "max-loss": "1000"}))
    goals, losses = data.default_map_axes(s)
    assert goals == [500, 1000] and losses == [500, 1000]
    s = data.read_setting(dict(DEFAULTS, balance="1000", goal="200", **{"max-loss": "500"}))
    assert data.default_map_axes(s) == ([100, 200, 400], [250, 500, 1000])
