"""The host's records as a session leaves them: columns, foreign keys, points,
the migration of an older database, and the report with its chart."""
import contextlib
import email
import email.policy
import io
import re
import sqlite3

import pytest

from corvane_workbench import player
import Live_Graph
from corvane_workbench import simstore
from tests.support.workbench_cli import QUIET, demo

# The layout the first version of the simulated host wrote; users may still have one.
FIRST_LAYOUT = """
CREATE TABLE sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT, casino TEXT, strategy TEXT, base_unit, initial_balance, goal,
    final_balance, outcome TEXT, duration TEXT, saved_at TEXT NOT NULL
);
CREATE TABLE points (
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL, spin, balance,
    PRIMARY KEY (session_id, idx)
);
INSERT INTO sessions VALUES (1, '22/12/2026', 'Sim Casino', 'Corvane', 1, 100, 20.0, 121.5,
                             'Won', '0:42:10', '2026-12-22T18:07:10');
INSERT INTO points VALUES (1, 0, 0, 100), (1, 1, 1, 121.5);
"""


def played(tmp_path, capsys, *args):
    status, out, _ = demo(capsys, "--data-dir", str(tmp_path), "--quiet", *QUIET, *args)
    assert status == 0, out
    row_id = int(re.search(r"sessions row (\d+)", out).group(1))
    return simstore.Store(tmp_path).record(row_id), out


def test_a_session_row_holds_the_host_values_beside_the_plug_ins_nine(tmp_path, capsys):
    rec, out = played(tmp_path, capsys, "--seed", "2027", "--max-loss", "50.004")
    assert rec["outcome"] == "Won" and rec["max_loss"] == 50.004 and rec["seed"] == 2027
    assert rec["spins"] == int(re.search(r"spins: +(\d+)", out).group(1))
    assert rec["spins"] == len(rec["pockets"]) - 1 == rec["points"][-1][0]
    assert rec["end_reason"] == "goal reached (balance at least 120)"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", rec["saved_at"])
    # Each decision's stake is the chips of the round after its point; all of it was staked.
    stakes = [p[2] for p in rec["points"]]
    assert stakes[-1] is None and all(s >= 0 for s in stakes[:-1])
    assert sum(stakes[:-1]) > 0


def test_a_session_that_stalls_stores_its_final_point_once(tmp_path, capsys):
    # Seed 2026 stalls with a stake the loss limit refuses: the plug-in hands over the
    # last window's point and the final point, both at the same spin and balance.
    rec, _ = played(tmp_path, capsys, "--seed", "2026")
    assert rec["outcome"] == "Table Limit"
    assert rec["end_reason"].startswith("no stake can be placed any more: RECOVERY(")
    assert "below the loss limit 50" in rec["end_reason"]
    points = [p[:2] for p in rec["points"]]
    assert len(points) == len(set(points))
    assert rec["points"][-1][0] == rec["spins"]


def test_foreign_keys_are_enforced_and_a_session_takes_its_rows_along(tmp_path, capsys):
    rec, _ = played(tmp_path, capsys, "--seed", "3")
    con = simstore.Store(tmp_path).connect()
    try:
        assert con.execute("PRAGMA foreign_keys").fetchone() == (1,)
        for sql in ("INSERT INTO points (session_id, idx) VALUES (999, 0)",
                    "INSERT INTO pockets (session_id, idx, pocket) VALUES (999, 0, 5)",
                    "INSERT INTO sessions (saved_at, batch_id) VALUES ('now', 999)"):
            with pytest.raises(sqlite3.IntegrityError, match="FOREIGN KEY"):
                con.execute(sql)
        with con:
            con.execute("DELETE FROM sessions WHERE id = ?", (rec["id"],))
        for table in ("points", "pockets"):
            assert con.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (0,)
    finally:
        con.close()


def test_a_first_version_database_is_migrated_and_keeps_its_rows(tmp_path, capsys):
    con = sqlite3.connect(tmp_path / simstore.DB_NAME)
    con.executescript(FIRST_LAYOUT)
    con.close()

    store = simstore.Store(tmp_path)
    old = store.record(1)
    assert (old["final_balance"], old["outcome"], old["points"]) == \
        (121.5, "Won", [(0, 100, None), (1, 121.5, None)])
    assert old["seed"] is None and old["end_reason"] is None and old["pockets"] == []

    rec, _ = played(tmp_path, capsys, "--seed", "2027")
    assert rec["id"] == 2 and rec["seed"] == 2027 and rec["pockets"]
    con = store.connect()
    try:
        assert con.execute("PRAGMA user_version").fetchone() == (simstore.SCHEMA_VERSION,)
        assert con.execute("SELECT COUNT(*) FROM sessions").fetchone() == (2,)
        with pytest.raises(sqlite3.IntegrityError):
            con.execute("INSERT INTO points (session_id, idx) VALUES (999, 0)")
    finally:
        con.close()
    # A stored session of the old layout has nothing to replay.
    status, _, err = demo(capsys, "--data-dir", str(tmp_path / "b"),
                          "--replay", f"{tmp_path / simstore.DB_NAME}:1", *QUIET)
    assert status == 2 and "no recorded pockets" in err


def test_a_failed_migration_leaves_the_database_as_it_was(tmp_path, monkeypatch):
    con = sqlite3.connect(tmp_path / simstore.DB_NAME)
    con.executescript(FIRST_LAYOUT)
    con.close()
    monkeypatch.setattr(simstore, "SCHEMA", simstore.SCHEMA + "\nCREATE TABLE broken (;\n")
    with pytest.raises(simstore.StoreError):
        simstore.Store(tmp_path).connect()
    con = sqlite3.connect(tmp_path / simstore.DB_NAME)
    try:
        columns = [r[1] for r in con.execute("PRAGMA table_info(sessions)")]
        assert "seed" not in columns and con.execute("PRAGMA user_version").fetchone() == (0,)
    finally:
        con.close()


@pytest.mark.parametrize("live_stats", [True, False], ids=["with graph", "without graph"])
def test_the_report_carries_the_chart_the_reason_and_the_spins(tmp_path, live_stats):
    with contextlib.redirect_stdout(io.StringIO()):
        p = player.play(seed=2027, chips=[0.1, 0.5, 1, 5], base_unit=1, balance=100,
                              goal=20, max_loss=50, data_dir=tmp_path, out=None,
                              live_stats=live_stats, console="quiet")
    with open(p.eml, "rb") as fh:
        msg = email.message_from_binary_file(fh, policy=email.policy.default)
    assert msg["Subject"] == "Corvane: Won at Sim Casino, Table 1"
    body = msg.get_body(("plain",)).get_content().splitlines()
    assert "Ended: goal reached (balance at least 120)" in body
    assert f"Spins: {len(p.table.rounds)}" in body
    (chart,) = list(msg.iter_attachments())
    assert chart.get_content_type() == "image/png"
    data = chart.get_content()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    if live_stats:
        # The graph's own chart, rendered once for the report and kept by run().
        assert chart.get_filename() == p.chart.rsplit("/", 1)[-1]
        with open(p.chart, "rb") as fh:
            assert fh.read() == data
    assert len(list((tmp_path / "charts").iterdir())) == 1


def test_chart_has_its_limit_lines_outcome_and_unclipped_wide_labels(monkeypatch):
    monkeypatch.setattr(Live_Graph, "_outcome", lambda: "Table Limit")
    xs = list(range(40))
    # Six-digit balances with cents: wide tick labels that fixed margins clip.
    ys = [250_000 + 12_345.67 * (i % 9) for i in xs]
    fig = Live_Graph.chart_figure(
        "Live Stats", "Corvane", 250_000, xs, ys, [12_345.67 * (i % 3) for i in xs],
        session={"goal_line": 350_000.5, "loss_line": 150_000.25, "settings": "base unit 5"})
    fig.canvas.draw()
    ax, ax_stake = fig.axes
    labels = {line.get_label() for line in ax.get_lines()}
    assert {"goal 350000.5", "loss limit 150000.25", "balance"} <= labels
    assert "Table Limit" in fig._suptitle.get_text()
    assert "both dozens" in ax_stake.get_ylabel()
    renderer = fig.canvas.get_renderer()
    box = fig.bbox
    def drawn(a):
        # The tick labels the axes draw: those inside their view limits.
        (x0, x1), (y0, y1) = sorted(a.get_xlim()), sorted(a.get_ylim())
        return ([t for t in a.get_xticklabels() if t.get_text() and x0 <= t.get_position()[0] <= x1]
                + [t for t in a.get_yticklabels() if t.get_text() and y0 <= t.get_position()[1] <= y1])

    texts = ([t for a in fig.axes for t in drawn(a)]
             + [a.yaxis.label for a in fig.axes] + [fig._suptitle])
    assert len(texts) > 10
    for t in texts:
        ext = t.get_window_extent(renderer)
        assert ext.x0 >= box.x0 - 0.5 and ext.x1 <= box.x1 + 0.5, t.get_text()
        assert ext.y0 >= box.y0 - 0.5 and ext.y1 <= box.y1 + 0.5, t.get_text()
