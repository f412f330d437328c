"""A whole session in test mode on a private X server: results typed into the
strategy's real Tk prompt with xdotool, the live graph window on screen."""
import os
import re
import subprocess
import sys
import time

from tests.support.xserver import CURVE_BLUE, HOST_DIR, colour_count
from tests.support.demo import demo_env

DEMO = ["-m", "corvane_workbench"]
# Each result in a different dozen from the one before: once the first result
# has opened a dozen, every bet fades the dozen that does not come.
CYCLE = ["5", "17", "29"]


def test_typed_results_play_a_session_with_the_live_graph_on_screen(tmp_path, xserver):
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--test-mode", "--live-graph", "--data-dir", str(tmp_path),
         "--goal", "4", "--light", "0", "--no-estimates", "--no-install"],
        env=demo_env(xserver.env), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        graph = xserver.wait_window("Live Stats", proc=proc)
        typed, seen, prompt_shot = [], set(), None
        for i in range(40):
            try:
                prompt = xserver.wait_window("Input", timeout=20, besides=seen, proc=proc)
            except AssertionError:
                if proc.poll() is not None or len(xserver.windows("Input")) == 0:
                    break          # no more prompts: the session has ended
                raise
            seen.add(prompt)
            if prompt_shot is None:
                time.sleep(0.3)
                prompt_shot = xserver.screenshot(prompt)
            value = CYCLE[i % 3]
            xserver.type_into(prompt, value)
            typed.append(value)
            xserver.wait_gone(prompt, "Input")
            if proc.poll() is not None:
                break
            # After the last result the session ends and `run` holds the graph open.
            deadline = time.monotonic() + 5
            while (time.monotonic() < deadline and not xserver.windows("Input")
                   and not (tmp_path / "charts").exists()):
                time.sleep(0.05)
            if (tmp_path / "charts").exists():
                break
        assert typed, "no prompt was answered"

        # The prompt showed: a dialog with its text, entry field and buttons drawn
        # (dark text on a light face).
        w, h = prompt_shot.size
        assert w >= 100 and h >= 50
        levels = prompt_shot.convert("L").histogram()
        assert sum(levels[181:]) > w * h // 2
        assert sum(levels[:80]) > 50

        # The graph window stays open after the session, showing the curve.
        time.sleep(1.0)
        assert proc.poll() is None
        shot = xserver.screenshot(graph)
        assert colour_count(shot, CURVE_BLUE) > 100
        xserver.xdo("windowfocus", "--sync", str(graph))
        xserver.xdo("key", "Escape")
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, out[-3000:] + err
    results = re.findall(r"\[Corvane\] RESULT r=(-?\d+) dz=", out)
    assert results == typed
    assert "table bankroll:" in out and "(matches the plug-in's balance)" in out
    assert re.search(r"outcome: +Won", out)
