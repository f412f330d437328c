"""The live graph as a real window on a private X server, driven with xdotool."""
import subprocess
import sys
import textwrap
import time

from tests.support.xserver import CURVE_BLUE, HOST_DIR, STAKE_ORANGE, colour_count
from tests.support.demo import demo_env


# A stand-in for a session's calls: the set-up point, a window per spin, the
# end point and `run`. With `close_early` the points keep coming after the
# window is closed, as a session goes on when the user closes the graph.
SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import Live_Graph
    Live_Graph.configure(live=True, data_dir=sys.argv[2])
    close_early = sys.argv[3] == "1"
    g = Live_Graph.LiveGraph("Live Stats", "Corvane", "assets/Mardell_logo.ico", 100)
    g.update_graph("Corvane", [0], [100], 0)
    g.keep_alive()
    print("open", g.is_open, flush=True)
    xs, ys, bal = [], [], 100
    for i in range(60):
        xs.append(i); ys.append(bal)
        g.update_graph("Corvane", xs, ys, 2.0 if i % 4 else 6.0)
        g.keep_alive()
        bal = round(bal + (1.0 if i % 3 else -2.0), 2)
        time.sleep(0.01 if not close_early else 0.05)
    print("updates done", g.is_open, flush=True)
    g.run()
    print("run returned", g.png_path, flush=True)
""")


def launch(tmp_path, xserver, close_early):
    return subprocess.Popen([sys.executable, "-c", SCRIPT, HOST_DIR, str(tmp_path),
                             "1" if close_early else "0"],
                            env=demo_env(xserver.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finish(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"the graph did not finish: {out}\n{err}")
    assert proc.returncode == 0, err
    assert err == "", err
    return out


def test_live_window_shows_the_curve_and_run_holds_it_until_closed(tmp_path, xserver):
    proc = launch(tmp_path, xserver, close_early=False)
    wid = xserver.wait_window("Live Stats", proc=proc)
    # Wait for the last update and `run`, then look at the window.
    deadline = time.monotonic() + 60
    while not (tmp_path / "charts").exists():
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    time.sleep(0.5)
    shot = xserver.screenshot(wid)
    assert shot.size[0] >= 600 and shot.size[1] >= 300
    assert colour_count(shot, CURVE_BLUE) > 300
    assert colour_count(shot, STAKE_ORANGE) > 300
    # `run` holds the window open ...
    time.sleep(1.0)
    assert proc.poll() is None
    # ... until the user closes it.
    xserver.xdo("windowfocus", "--sync", str(wid))
    xserver.xdo("key", "Escape")
    out = finish(proc)
    assert "open True" in out and "updates done True" in out and "run returned" in out
    xserver.wait_gone(wid, "Live Stats")


def test_closing_the_window_mid_session_lets_the_session_go_on(tmp_path, xserver):
    proc = launch(tmp_path, xserver, close_early=True)
    wid = xserver.wait_window("Live Stats", proc=proc)
    time.sleep(0.5)
    xserver.xdo("windowfocus", "--sync", str(wid))
    xserver.xdo("key", "q")
    out = finish(proc)
    assert "updates done False" in out
    png = out.split("run returned ", 1)[1].strip()
    with open(png, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
