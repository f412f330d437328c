"""The page's server as a hostile neighbour meets it: raw HTTP against a
running `corvane-odds app` (no token, a wrong one, another Host, a rebound
name, malformed bodies and odd paths), the token in a real browser, `--open`,
and the page's work bounded as a whole (the scheduler, and a running server
under many concurrent huge settings)."""
import functools
import http.client
import json
import os
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from corvane_page import data, jobs
from tests.support.browser import (DASH, Server, cli_json, make_browser, need_browser, percent,
                                   text, wait_for)
from tests.support.demo import demo_env
from tests.support.pageclient import (HUGE, PageClient, callback_body, setting_values,
                                      worker_processes)

# The default setting's Won as the page shows it, and on hover.
DEFAULT_WON, DEFAULT_WON_TITLE = "46.50 %", "46.497612 %"


def answers_the_default_setting(client, **kw):
    """The page computes the default setting and draws its Won, exactly."""
    _, won = client.answer({}, **kw)
    return (won, client.won_title) == (DEFAULT_WON, DEFAULT_WON_TITLE)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    s = Server(tmp_path_factory.mktemp("server"))
    yield s
    s.stop()


def raw(server, method="GET", path="/", query=None, host=None, cookie=None, body=None,
        headers=(), send_host=True):
    """One request as written here, byte for byte: (status, headers, body)."""
    parts = urllib.parse.urlsplit(server.base)
    con = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    target = path + ("?" + query if query is not None else "")
    con.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    if send_host:
        con.putheader("Host", host if host is not None else parts.netloc)
    if cookie is not None:
        con.putheader("Cookie", cookie)
    for k, v in headers:
        con.putheader(k, v)
    if body is not None:
        con.putheader("Content-Length", str(len(body)))
    con.endheaders(body)
    r = con.getresponse()
    out = r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    con.close()
    return out


def log_lines(server):
    return server.stderr().splitlines()


def port(server):
    return urllib.parse.urlsplit(server.base).port


def token_query(server):
    return f"token={server.token}"


@functools.cache
def page_dependencies():
    """The page's callbacks, as its scripts read them."""
    from corvane_page import page

    with page.make_app().server.test_client() as c:
        return c.get("/_dash-dependencies").get_json()


def start_plan_body(values=None, deps=None):
    """The body the page posts when Compute is pressed (the default setting,
    or these fields' values)."""
    return callback_body(deps or page_dependencies(), "plan-job.data",
                         setting_values(values or {}), "compute.n_clicks")


def refusal_cases(s):
    p, t = port(s), s.token
    wrong = ("A" if t[0] != "A" else "B") + t[1:]
    return [
        ("no token", dict()),
        ("an empty token", dict(query="token=")),
        ("another token", dict(query="token=not-the-token")),
        ("the token but one character", dict(query=f"token={wrong}")),
        ("the token as another parameter", dict(query=f"tok={t}")),
        ("a wrong cookie", dict(cookie=f"corvane-token-{p}={wrong}")),
        ("the cookie of another port", dict(cookie=f"corvane-token-{p + 1}={t}")),
        ("a rebound name", dict(query=f"token={t}", host=f"attacker.example:{p}")),
        ("a rebound name without port", dict(query=f"token={t}", host="attacker.example")),
        ("localhost on another port", dict(query=f"token={t}", host=f"localhost:{p + 1}")),
        ("an address literal", dict(query=f"token={t}", host=f"10.0.0.1:{p}")),
        ("a name ending in ours", dict(query=f"token={t}", host=f"evil127.0.0.1:{p}")),
        ("no Host header", dict(query=f"token={t}", send_host=False)),
        ("a Host with a path", dict(query=f"token={t}", host=f"127.0.0.1:{p}/x")),
    ]


def test_requests_without_the_token_or_for_another_host_are_refused_before_any_callback(server):
    cases = refusal_cases(server)
    started = server.status()["started"]
    before = len(log_lines(server))
    body = json.dumps(start_plan_body()).encode()
    for why, kw in cases:
        for method, path, payload in (("GET", "/", None), ("GET", "/_corvane/status", None),
                                      ("GET", "/_dash-layout", None),
                                      ("POST", "/_dash-update-component", body)):
            status, headers, answer = raw(server, method, path, body=payload,
                                          headers=[("Content-Type", "application/json")]
                                          if payload else (), **kw)
            assert status == 403, (why, method, path)
            assert server.token.encode() not in answer and b"Traceback" not in answer
            assert "set-cookie" not in headers
    # No callback ran: nothing was started by the refused posts.
    assert server.status()["started"] == started
    lines = log_lines(server)[before:]
    assert len(lines) == 4 * len(cases)
    assert all(line.startswith("corvane-odds app: refused ") for line in lines)
    assert not any(server.token in line for line in lines)


@pytest.mark.parametrize("how", ["query", "cookie", "localhost", "other parameters"])
def test_the_owners_requests_are_answered(server, how):
    p, t = port(server), server.token
    kw = {"query": dict(query=f"token={t}"),
          "cookie": dict(cookie=f"corvane-token-{p}={t}"),
          "localhost": dict(query=f"token={t}", host=f"localhost:{p}"),
          # A link that holds a setting carries the token beside its own parameters.
          "other parameters": dict(query=f"base-unit=0.5&token={t}&balance=200")}[how]
    status, headers, answer = raw(server, **kw)
    assert status == 200 and b"_dash-config" in answer
    assert headers["referrer-policy"] == "no-referrer"
    assert headers["x-frame-options"] == "DENY"
    cookie = headers.get("set-cookie")
    if "query" in kw:
        assert cookie is not None
        attrs = [a.strip() for a in cookie.split(";")]
        assert attrs[0] == f"corvane-token-{p}={t}"
        assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= set(attrs)
    else:
        assert cookie is None


def test_the_page_works_on_the_cookie_alone_once_opened(server):
    client = PageClient(server.url)
    assert [c.name for c in client.jar] == [f"corvane-token-{port(server)}"]
    # The page's own requests after the first carry no token in their address.
    assert answers_the_default_setting(client)


def malformed_cases():
    """Requests that do not have the shape of the page's own."""
    return [
        ("not JSON", "POST", "/_dash-update-component", b"{nope", "application/json"),
        ("an empty object", "POST", "/_dash-update-component", b"{}", "application/json"),
        ("a list", "POST", "/_dash-update-component", b"[]", "application/json"),
        ("a number", "POST", "/_dash-update-component", b"7", "application/json"),
        ("an unknown output", "POST", "/_dash-update-component",
         json.dumps({"output": "x.children", "outputs": {"id": "x", "property": "children"},
                     "inputs": [], "changedPropIds": []}).encode(), "application/json"),
        ("inputs of the wrong shape", "POST", "/_dash-update-component",
         json.dumps(dict(start_plan_body(), inputs=[1, 2])).encode(), "application/json"),
        ("a form body", "POST", "/_dash-update-component", b"a=b",
         "application/x-www-form-urlencoded"),
        ("a body over the bound", "POST", "/_dash-update-component", b" " * (2 << 20),
         "application/json"),
        ("a library that is not served", "GET", "/_dash-component-suites/x/y.js", None, None),
        ("a path out of the assets", "GET", "/assets/../../../etc/passwd", None, None),
        ("a post to the layout", "POST", "/_dash-layout", b"{}", "application/json"),
        ("an unknown method", "BREW", "/", None, None),
    ]


def test_malformed_requests_get_a_4xx_and_one_line_in_the_log(server):
    q = token_query(server)
    for why, method, path, body, ctype in malformed_cases():
        before = len(log_lines(server))
        status, _, answer = raw(server, method, path, query=q, body=body,
                                headers=[("Content-Type", ctype)] if ctype else ())
        assert 400 <= status < 500, (why, status)
        assert b"Traceback" not in answer and b"File \"" not in answer, why
        time.sleep(0.05)
        lines = log_lines(server)[before:]
        assert len(lines) <= 1, (why, lines)
        assert all(line.startswith("corvane-odds app: refused ") for line in lines), lines
    err = server.stderr()
    assert "Traceback" not in err and "File \"" not in err
    # The page answers as before.
    assert answers_the_default_setting(PageClient(server.url))


def test_a_fault_inside_a_callback_is_a_500_with_one_line_and_no_traceback(monkeypatch, capsys):
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    from corvane_page import command, page

    app = command.harden(page.make_app())

    def broken(values):
        raise RuntimeError("a fault of the page")
    monkeypatch.setattr(data, "read_setting", broken)
    with app.server.test_client() as c:
        # Compute pressed, as the page posts it: the setting's start reads the form.
        body = start_plan_body(deps=c.get("/_dash-dependencies").get_json())
        r = c.post("/_dash-update-component", json=body)
    assert r.status_code == 500 and r.get_data() == b"internal error\n"
    out, err = capsys.readouterr()
    assert err.splitlines() == ["corvane-odds app: internal error in POST "
                                "/_dash-update-component: RuntimeError: a fault of the page"]
    assert "Traceback" not in out + err


def test_the_browser_opens_the_tokened_address_and_nothing_else(server):
    need_browser()
    d = make_browser(1000, 800)
    try:
        d.get(server.base)
        assert "forbidden" in d.find_element("tag name", "body").text
        assert not d.find_elements("id", "plan-won")
        d.get(server.url.replace("?", "?base-unit=0.5&") + "#top")
        wait_for(d, lambda d: text(d, "plan-won") != DASH, what="the page with its token")
        # The address's setting computed, as the command line computes it.
        won = cli_json("plan", "--base-unit", "0.5", "--balance", data.DEFAULTS["balance"],
                       "--goal", data.DEFAULTS["goal"], "--max-loss",
                       data.DEFAULTS["max-loss"])["plan"]["won"]
        assert text(d, "plan-won") == f"{won:.2f} %"
        assert abs(percent(d.find_element("id", "plan-won").get_attribute("title")) - won) < 6e-7
        # The address bar keeps the other parameters, without the token.
        assert d.current_url == server.base + "?base-unit=0.5#top"
        assert server.token not in d.execute_script("return window.location.href")
        # The cookie is the page's own: no script of the page can read it.
        assert d.execute_script("return document.cookie") == ""
        # Once opened, the address without the token serves the page (the cookie).
        d.get(server.base)
        wait_for(d, lambda d: text(d, "plan-won") != DASH, what="the page on its cookie")
    finally:
        d.quit()


def test_open_hands_the_browser_a_private_file_not_the_token(tmp_path):
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    seen = tmp_path / "seen.json"
    browser = tmp_path / "browser.py"
    browser.write_text(
        "import json, os, stat, sys, urllib.parse\n"
        "path = urllib.parse.unquote(urllib.parse.urlsplit(sys.argv[1]).path)\n"
        "st, folder = os.stat(path), os.stat(os.path.dirname(path))\n"
        f"json.dump({{'argv': sys.argv[1:], 'path': path, 'mode': st.st_mode, "
        f"'folder': folder.st_mode, 'owner': st.st_uid, 'text': open(path).read()}}, "
        f"open({str(seen)!r}, 'w'))\n")
    env = dict(demo_env(), BROWSER=f"{sys.executable} {browser} %s")
    proc = subprocess.Popen([sys.executable, "-m", "corvane_odds", "app", "--port", "0", "--open"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, env=env)
    try:
        url = proc.stdout.readline().split("serving on ", 1)[1].split()[0]
        deadline = time.monotonic() + 30
        while not seen.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        got = json.loads(seen.read_text())
    finally:
        proc.terminate()
        proc.communicate(timeout=15)
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
    assert not any(token in a for a in got["argv"])
    assert got["argv"][0].startswith("file://")
    assert token in got["text"] and url.replace("&", "&amp;") in got["text"]
    assert stat.S_IMODE(got["mode"]) == 0o600 and stat.S_IMODE(got["folder"]) == 0o700
    assert got["owner"] == os.getuid()
    # Gone with the server.
    assert not os.path.exists(got["path"])


@pytest.mark.parametrize("value, message", [
    ("0", "'0' is not a count from 1 to"), ("-1", "is not a count from 1 to"),
    ("x", "'x' is not a whole number"), ("100000", "'100000' is not a count from 1 to"),
])
def test_workers_beyond_the_cores_are_a_usage_error(value, message):
    out = subprocess.run([sys.executable, "-m", "corvane_odds", "app", "--workers", value],
                         capture_output=True, text=True, timeout=60, env=demo_env())
    assert out.returncode == 2 and message in out.stderr and "Traceback" not in out.stderr


# --- the scheduler -----------------------------------------------------------------


class Gate:
    """Work that holds its place until opened, noting who ran and when."""

    def __init__(self):
        self.open = threading.Event()
        self.ran = []
        self.lock = threading.Lock()

    def work(self, name):
        def run(job):
            with self.lock:
                self.ran.append(name)
            while not self.open.wait(0.01):
                job.progress()
            return name
        return run


def weigh_by_name(kind, key):
    return jobs.Weight(light=kind.startswith("light"), process=kind.endswith("process"))


def running_names(js):
    return sorted(j.kind + str(j.key) for j in js.running() if not j.waiting)


def settle(test, timeout=10):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "the scheduler did not settle"
        time.sleep(0.01)


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_at_most_the_workers_run_and_one_place_stays_for_light_work(workers):
    js = jobs.Jobs(workers=workers, weigh=weigh_by_name)
    gate = Gate()
    heavy = [js.start("heavy-process", i, gate.work(f"h{i}")) for i in range(8)]
    in_server = [js.start("heavy", i, gate.work(f"s{i}")) for i in range(4)]
    reserve = 1 if workers >= 2 else 0
    settle(lambda: len(gate.ran) == workers - reserve)
    time.sleep(0.2)
    assert len(gate.ran) == workers - reserve
    # Heavy work in the server's threads never takes more than its own places.
    server_places = min(workers, jobs.IN_SERVER)
    assert sum(1 for n in gate.ran if n[0] == "s") <= server_places - (1 if server_places >= 2
                                                                       else 0)
    light = js.start("light", 0, lambda job: "answered")
    if reserve:
        assert light.wait(5) and light.result == "answered"
    else:
        assert not light.wait(0.3)
    gate.open.set()
    for j in heavy + in_server + [light]:
        assert j.wait(30) and j.state == jobs.DONE
    # First come, first served among the heavy ones in worker processes.
    order = [n for n in gate.ran if n[0] == "h"]
    assert order == sorted(order, key=lambda n: int(n[1:]))


def test_a_waiting_job_cancelled_never_runs_and_a_full_queue_refuses_at_once(monkeypatch):
    monkeypatch.setattr(jobs, "MAX_WAITING", 3)
    js = jobs.Jobs(workers=2, weigh=weigh_by_name)
    gate = Gate()
    first = js.start("heavy-process", 0, gate.work("first"))
    settle(lambda: gate.ran == ["first"])
    waiting = [js.start("heavy-process", i, gate.work(f"w{i}")) for i in range(1, 4)]
    settle(lambda: all(j.waiting for j in waiting))
    assert js.queue() == (1, 3)
    refused = js.start("heavy-process", 9, gate.work("refused"))
    assert refused.wait(5) and refused.state == jobs.FAILED and "busy" in refused.error
    # Light work has its own queue.
    assert js.start("light", 0, lambda job: 1).wait(5)
    js.cancel(waiting[0].id)
    assert waiting[0].wait(5) and waiting[0].state == jobs.CANCELLED
    gate.open.set()
    for j in [first] + waiting[1:]:
        assert j.wait(30) and j.state == jobs.DONE
    assert "w1" not in gate.ran and "refused" not in gate.ran


def test_a_job_that_follows_another_holds_no_place_until_it_is_done(monkeypatch):
    monkeypatch.setattr(jobs, "JOB_SECONDS", 30.0)
    js = jobs.Jobs(workers=2, weigh=weigh_by_name)
    gate = Gate()
    first = js.start("light", "first", gate.work("first"))
    settle(lambda: gate.ran == ["first"])
    follows = js.start("heavy", "follows", lambda job: job.seconds_left(), after=first)
    # The one heavy place is free for other work while `follows` waits.
    other = js.start("heavy", "other", lambda job: "other")
    assert other.wait(5) and other.result == "other"
    assert follows.state == jobs.RUNNING and follows.waiting
    assert follows.note == jobs.AFTER_NOTE
    time.sleep(0.5)
    gate.open.set()
    assert follows.wait(10) and follows.state == jobs.DONE
    # Its time started when its turn came, not while it waited.
    assert follows.result > 29
    # Cancelled while it waits: it never runs.
    again = Gate()
    blocker = js.start("light", "blocker", again.work("blocker"))
    never = js.start("heavy", "never", again.work("never"), after=blocker)
    js.cancel(never.id)
    assert never.wait(5) and never.state == jobs.CANCELLED
    again.open.set()
    assert blocker.wait(10) and "never" not in again.ran


def test_a_job_over_its_time_fails_and_frees_its_place(monkeypatch):
    monkeypatch.setattr(jobs, "JOB_SECONDS", 0.3)
    js = jobs.Jobs(workers=1, weigh=weigh_by_name)
    gate = Gate()
    slow = js.start("heavy", 1, gate.work("slow"))
    after = js.start("heavy", 2, lambda job: "after")
    assert slow.wait(10) and slow.state == jobs.FAILED
    assert slow.error == "stopped: over the page's time budget of 0.3 s for one job"
    assert after.wait(10) and after.result == "after"


def test_a_worker_process_over_its_time_is_ended(monkeypatch):
    monkeypatch.setattr(jobs, "JOB_SECONDS", 1.0)
    js = jobs.Jobs(workers=1)
    s = data.read_setting(data.DEFAULTS)
    t = time.monotonic()
    job = js.start("batch", 1, lambda job: data.batch(s, 1, 20000, job))
    assert job.wait(30)
    assert job.state == jobs.FAILED and "over the page's time budget" in job.error
    assert time.monotonic() - t < 20


def test_a_job_nobody_asks_about_is_cancelled_and_one_still_wanted_is_not():
    js = jobs.Jobs(workers=2, weigh=weigh_by_name, abandon=0.5)
    gate = Gate()
    watched = js.start("heavy", 1, gate.work("watched"))
    closed = js.start("heavy-process", 2, gate.work("closed"))
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        js.get(watched.id)
        time.sleep(0.05)
    assert closed.wait(1) and closed.state == jobs.CANCELLED
    assert watched.state == jobs.RUNNING
    gate.open.set()
    assert watched.wait(10) and watched.state == jobs.DONE


def test_a_job_two_pages_asked_for_is_cancelled_only_when_both_ask_for_other_work():
    js = jobs.Jobs(workers=2)
    gate = Gate()
    a = js.start("heavy", "k", gate.work("k"))
    b = js.start("heavy", "k", gate.work("k again"))
    assert a is b
    js.release(a.id)
    time.sleep(0.1)
    assert a.state == jobs.RUNNING and not a.cancelled
    js.release(b.id)
    assert a.wait(5) and a.state == jobs.CANCELLED


def test_the_weight_of_the_pages_jobs(monkeypatch):
    default = data.setting_key(data.read_setting(data.DEFAULTS))
    huge = data.setting_key(data.read_setting(dict(data.DEFAULTS, **HUGE)))
    # The default setting's chain at its smallest chip, 0.1, is just past light
    # work (101893 states); without that chip, every chip's is light.
    larger_chips = data.setting_key(data.read_setting(dict(data.DEFAULTS, chips="0.5, 1, 5")))
    counted = []
    plain = data.Setting.estimate_states

    def estimate_states(self, max_states=5_000_000):
        counted.append(max_states)
        return plain(self, max_states=max_states)
    monkeypatch.setattr(data.Setting, "estimate_states", estimate_states)
    cases = {("plan", default): (True, False), ("host", default): (True, True),
             ("model", huge): (False, False), ("host", huge): (False, True),
             ("session", (default, "seed", 1)): (True, True),
             ("session", (huge, "seed", 1)): (False, True),
             ("batch", (default, 1, 10)): (False, True), ("units", default): (False, False),
             ("best", larger_chips): (False, False),
             # The host's pick is one of the chips, solved there, in a worker process.
             ("pick", default): (False, True), ("pick", larger_chips): (True, True),
             ("pick", huge): (False, True)}
    for (kind, key), want in cases.items():
        w = data.job_weight(kind, key)
        assert (w.light, w.process) == want, kind
    # Weighed in the request that starts the job: a count capped just past
    # light work (a huge setting's whole count takes a second or more).
    assert counted and set(counted) == {data.LIGHT_STATES}


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="counts worker processes in /proc")
def test_many_concurrent_huge_settings_leave_the_default_setting_answered(tmp_path):
    """40 pages ask for huge settings at once and keep asking: the server runs
    at most its workers, and the default setting is answered while they wait."""
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    from corvane_odds.settings import cores

    workers = min(3, cores())       # the server refuses more workers than cores
    s = Server(tmp_path, args=["--workers", str(workers)])
    stop = threading.Event()
    most = [0]
    errors = []

    def sample():
        while not stop.is_set():
            most[0] = max(most[0], len(worker_processes(s.proc.pid)))
            stop.wait(0.05)

    def tab(i):
        try:
            c = PageClient(s.url)
            ids = c.start_setting(dict(HUGE, balance=str(1_000_000 + i)))
            drawn, tick = None, 0
            while not stop.is_set():
                _, drawn = c.draw_setting(ids, drawn, tick)
                tick += 1
                stop.wait(0.5)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=sample, daemon=True)] + [
        threading.Thread(target=tab, args=(i,), daemon=True) for i in range(40)]
    try:
        for t in threads:
            t.start()
        me = PageClient(s.url)
        settle(lambda: me.status()["started"] >= 100, timeout=60)
        answered = answers_the_default_setting(me, timeout=60)
        busy = me.status()["running"]
        assert answered
        # Answered while the huge settings still run or wait: not after them.
        assert sum(1 for j in busy if j["waiting"]) >= 40
        assert sum(1 for j in busy if not j["waiting"]) <= workers
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        status = s.interrupt(timeout=30)
        s.stop()
    assert errors == []
    assert most[0] <= workers
    assert status == 130
    assert "Traceback" not in s.stderr()


def unplayable_source(kind, tmp_path):
    """(what to open, the refusal the page must show) for a file that is not a
    recording, or a stored session whose pocket is text."""
    import sqlite3

    if kind == "file":
        secret = tmp_path / "secret.txt"
        secret.write_text("7\n20\nhunter2-the-password\n")
        secret.chmod(0o600)
        return str(secret), (f"{secret}, line 3: not a pocket 0 to 36 (one pocket a value, "
                             f"values separated by commas)")
    out = subprocess.run([sys.executable, "-m", "corvane_workbench", "--seed", "4", "--quiet",
                          "--no-estimates", "--no-install", "--data-dir", str(tmp_path)],
                         capture_output=True, text=True, env=demo_env(), timeout=120)
    assert out.returncode == 0, out.stderr
    db = tmp_path / "corvane.sqlite3"
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE pockets SET pocket = 'hunter2' WHERE session_id = 1 AND idx = 2")
    con.close()
    return f"{db}:1", f"{db}: session 1, pocket 2: text is not a pocket 0 to 36"


@pytest.mark.parametrize("kind", ["file", "stored session"])
def test_what_cannot_be_replayed_is_refused_in_session_error_without_quoting(server, tmp_path,
                                                                            kind):
    need_browser()
    from tests.support.browser import click, set_field

    source, refusal = unplayable_source(kind, tmp_path)
    d = make_browser(1000, 1400)
    try:
        d.get(server.url)
        wait_for(d, lambda d: text(d, "plan-won") != DASH, what="the page")
        set_field(d, "session-source", source)
        click(d, "open-session")
        wait_for(d, lambda d: text(d, "session-error"), what="the refusal")
        assert text(d, "session-error") == refusal
        assert text(d, "session-progress") == f"failed: {refusal}"
        assert "hunter2" not in d.page_source
    finally:
        d.quit()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit of Linux")
@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="a sanitizer's allocator ends the process when memory runs out "
                           "(its report, exit status 87) instead of raising MemoryError")
def test_a_worker_process_over_its_memory_fails_in_one_line(monkeypatch):
    # A budget below what the session's live chance needs (its chain of 4.2
    # million states): refused by the worker, not grown into.
    monkeypatch.setattr(jobs, "JOB_BYTES", 1)
    # (The test's workers have one BLAS thread, as conftest.py sets: about
    # 0.4 GB of address space before the job's own.)
    monkeypatch.setattr(jobs, "WORKER_BASE_BYTES", 500_000_000)
    s = data.read_setting(dict(data.DEFAULTS, **{"base-unit": "0.5", "balance": "1000",
                                                 "goal": "200", "max-loss": "500"}))
    job = jobs.Jobs(workers=1).start("session", 1, lambda job: data.play_session(s, 3, job))
    assert job.wait(60)
    assert job.state == jobs.FAILED
    assert job.error == "not enough memory for this setting (the page's budget of 0.5 GB per job)"
    small = jobs.Jobs(workers=1).start("session", 2, lambda job: data.play_session(
        data.read_setting(data.DEFAULTS), 3, job))
    assert small.wait(60) and small.state == jobs.DONE, small.error


def test_a_rebound_name_in_the_real_browser_is_refused_even_with_the_token(server):
    need_browser()
    # The browser resolves the attacker's name to this machine, as after a
    # DNS rebinding: the page's Host check refuses it.
    d = make_browser(1000, 800, args=["--host-resolver-rules=MAP attacker.test 127.0.0.1"])
    try:
        d.get(f"http://attacker.test:{port(server)}/?token={server.token}")
        assert "forbidden" in d.find_element("tag name", "body").text
        assert not d.find_elements("id", "plan-won")
    finally:
        d.quit()


ATTACKER_PAGE = """<!doctype html><title>elsewhere</title><script>
fetch(%(target)r, {method: "POST", mode: "no-cors", credentials: "include",
                   headers: {"Content-Type": "text/plain"}, body: %(body)r})
  .then(() => { document.title = "sent"; }, () => { document.title = "sent"; });
</script>"""


def test_a_page_of_another_port_cannot_use_the_cookie(server, tmp_path):
    """Browsers send a cookie of 127.0.0.1 to every port of it: a page served
    by someone else on this machine, opened by the page's owner, posts to the
    page with the owner's cookie, and is refused by its origin."""
    need_browser()
    import http.server

    body = json.dumps(start_plan_body({"goal": "21"}))
    page = ATTACKER_PAGE % {"target": server.base + "_dash-update-component", "body": body}
    (tmp_path / "index.html").write_text(page)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(tmp_path), **kw)

        def log_message(self, *args):
            pass

    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    d = make_browser(1000, 800)
    try:
        d.get(server.url)
        wait_for(d, lambda d: text(d, "plan-won") != DASH, what="the page")
        started = server.status()["started"]
        before = len(log_lines(server))
        d.get(f"http://127.0.0.1:{other.server_address[1]}/index.html")
        wait_for(d, lambda d: d.title == "sent", what="the other page's post")
        time.sleep(0.3)
        assert server.status()["started"] == started
        lines = log_lines(server)[before:]
        assert any("refused POST /_dash-update-component: a request of another origin" in line
                   for line in lines), lines
    finally:
        d.quit()
        other.shutdown()
        other.server_close()


@pytest.mark.parametrize("host, header, ok", [
    ("127.0.0.1", "127.0.0.1:8050", True), ("127.0.0.1", "localhost:8050", True),
    ("127.0.0.1", "[::1]:8050", True), ("127.0.0.1", "LOCALHOST:8050", True),
    ("127.0.0.1", "127.0.0.1", False), ("127.0.0.1", "localhost.:8050", False),
    ("127.0.0.1", "10.1.2.3:8050", False), ("127.0.0.1", "attacker.example:8050", False),
    ("127.0.0.1", "127.0.0.1:8050@attacker.example", False), ("127.0.0.1", "", False),
    ("127.0.0.1", "[::1", False), ("pagehost.test", "pagehost.test:8050", True),
    ("0.0.0.0", "10.1.2.3:8050", True), ("0.0.0.0", "[fe80::1]:8050", True),
    ("0.0.0.0", "attacker.example:8050", False), ("0.0.0.0", "10.1.2.3:8051", False),
    ("::", "[::1]:8050", True),
])
def test_the_host_names_a_server_answers_to(host, header, ok):
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    from corvane_page import command

    assert command.Guard(None, "t", host, 8050).host_ok(header) is ok


def test_idle_connections_cannot_hold_the_server(tmp_path):
    """As many connections as the server serves at once, opened and left
    silent (by anyone on the machine, no token needed): each is closed after
    its idle time, and the page is answered."""
    pytest.importorskip("dash", reason="the page needs dash (the tools' extra)")
    import socket

    from corvane_page import command

    s = Server(tmp_path)
    idle = []
    try:
        parts = urllib.parse.urlsplit(s.base)
        for _ in range(command.MAX_REQUESTS + 4):
            idle.append(socket.create_connection((parts.hostname, parts.port), timeout=10))
        time.sleep(0.5)
        client = PageClient(s.url, timeout=command.IDLE_SECONDS * 3)
        assert answers_the_default_setting(client, timeout=command.IDLE_SECONDS * 3)
    finally:
        for c in idle:
            c.close()
        status = s.interrupt(timeout=30)
        s.stop()
    assert status == 130
    assert s.stderr().splitlines() == ["corvane-odds app: interrupted"]


def test_the_results_kept_are_bounded_by_their_weight_and_the_newest_stay(monkeypatch):
    monkeypatch.setattr(jobs, "KEEP_BYTES", 1000)
    js = jobs.Jobs(keep=64)

    def heavy_answer(n):
        def run(job):
            job.size = 400          # as a worker's answer of 400 bytes
            return n
        return run
    done = [js.start("r", n, heavy_answer(n)) for n in range(10)]
    for j in done:
        assert j.wait(10) and j.state == jobs.DONE
    # Two kept answers (800 bytes); the older ones are computed again.
    assert [js.start("r", n, heavy_answer(n)).note == jobs.KEPT for n in (8, 9)] == [True, True]
    again = js.start("r", 0, heavy_answer(0))
    assert again.note != jobs.KEPT and again.wait(10) and again.result == 0
    # The finished jobs the page still draws are the newest; old heavy ones are let go.
    assert js.get(done[-1].id) is done[-1]
    assert js.get(done[0].id) is None


def test_the_reaper_ends_when_no_job_runs_and_comes_back_with_the_next():
    js = jobs.Jobs(abandon=0.2)
    assert js.start("t", 1, lambda job: 1).wait(5)
    settle(lambda: js._reaper is None)
    gate = Gate()
    job = js.start("t", 2, gate.work("later"))
    assert js._reaper is not None
    assert job.wait(5) and job.state == jobs.CANCELLED      # nobody asked about it
