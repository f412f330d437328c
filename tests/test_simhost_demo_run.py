"""`make demo` from end to end: installer, one session, summary, estimates."""
import os
import re

from tests.support.demo import AMBERVALE, CORVANE, run_demo


def test_demo_installs_plays_summarises_and_estimates(tmp_path):
    data = tmp_path / "data"
    proc = run_demo("--data-dir", str(data))
    out = proc.stdout
    assert proc.returncode == 0, out[-3000:] + proc.stderr
    assert proc.stderr == ""

    # The installer edited the copy of the host page, in a fresh interpreter.
    before = re.search(r"strategies before: (.*)", out).group(1)
    after = re.search(r"strategies after: +(.*)", out).group(1)
    assert before == "Kestrel, Ambervale, Harrow"
    assert after == "Kestrel, Ambervale, Corvane, Harrow"
    with open(data / "index.html", encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    i = lines.index(AMBERVALE)
    assert lines[i + 1] == CORVANE

    # The strategy's lines came, and the table's.
    assert "[Corvane] RESULT r=" in out and "[Corvane] BET placed: BASE" in out
    assert "[table] is_light -> True" in out and "[table] mute" in out
    assert out.index("[Corvane] ") < out.index("Summary")

    # The summary.
    summary = out[out.index("Summary"):]
    outcome = re.search(r"outcome: +(\S.*)", summary).group(1)
    final = re.search(r"final balance: +(\S+)", summary).group(1)
    bankroll = re.search(r"table bankroll: +(\S+) \(matches the plug-in's balance\)", summary)
    assert outcome in ("Won", "Lost", "Tied", "Table Limit")
    assert bankroll and bankroll.group(1) == final
    spins = int(re.search(r"spins: +(\d+)", summary).group(1))
    assert spins == out.count("[Corvane] RESULT r=") > 0
    db = re.search(r"database: +(\S+) \(sessions row (\d+)\)", summary)
    eml = re.search(r"report: +(\S+\.eml)", summary).group(1)
    chart = re.search(r"chart: +(\S+\.png)", summary).group(1)
    for path in (db.group(1), eml, chart):
        assert os.path.isfile(path) and path.startswith(str(data))

    # The estimates for the same table.
    pct = float(re.search(r"Corvane_Percentage\(1, 100, 20, 50\) -> (\S+)", out).group(1))
    assert 0.0 <= pct <= 100.0
    best = re.search(r"Corvane_Optimal_Base_Unit over chips \[0\.1, 0\.5, 1, 5\] -> "
                     r"\((\S+), (\S+)\)", out)
    assert best.group(1) in ("0.1", "0.5", "1", "5") and 0.0 <= float(best.group(2)) <= 100.0


def test_demo_run_twice_keeps_both_sessions(tmp_path):
    data = tmp_path / "data"
    rows = []
    for seed in ("5", "6"):
        proc = run_demo("--data-dir", str(data), "--seed", seed, "--no-estimates",
                        "--no-install", "--quiet-table")
        assert proc.returncode in (0, 3), proc.stdout[-2000:] + proc.stderr
        found = re.search(r"sessions row (\d+)", proc.stdout)
        if found:
            rows.append(int(found.group(1)))
        assert "[table]" not in proc.stdout
    assert rows == sorted(set(rows))
