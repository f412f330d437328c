"""The simulated host's records: the SQLite database, the .eml outbox and the chart PNG."""
import email
import email.policy
import sqlite3
import struct

import pytest

import Live_Graph
import Mardell
from corvane_workbench import simstore

ROW = ["22/12/2026", "Sim Casino", "Corvane", 1, 100, 20.0, 121.5, "Won", "0:42:10"]


def png_size(path):
    with open(path, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.fixture
def table(tmp_path, monkeypatch):
    monkeypatch.setattr(Mardell, "_table", None)
    return Mardell.configure(seed=1, data_dir=tmp_path / "data", out=None)


def test_session_row_and_both_series_are_stored_and_linked(table):
    Mardell.save_balance([0, 1, 2, 2])
    Mardell.save_balance([100, 98.0, 101.0, 121.5])
    Mardell.save_data(list(ROW))
    Mardell.save_balance([0, 1])
    Mardell.save_balance([100, 49.5])
    Mardell.save_data(ROW[:6] + [49.5, "Lost", "0:03:00"])
    (first, _), (second, _) = table.summaries
    assert first != second

    summary, spins, balances = table.store.session(first)
    assert summary == dict(zip(("id",) + simstore.SUMMARY_COLUMNS, [first] + ROW))
    assert spins == [0, 1, 2, 2] and balances == [100, 98.0, 101.0, 121.5]
    # Values come back as they were given: ints as ints, floats as floats.
    assert [type(v) for v in balances] == [int, float, float, float]
    assert type(summary["goal"]) is float and type(summary["base_unit"]) is int

    summary, spins, balances = table.store.session(second)
    assert summary["outcome"] == "Lost" and spins == [0, 1] and balances == [100, 49.5]

    con = sqlite3.connect(table.store.db_path)
    try:
        assert con.execute("SELECT COUNT(*) FROM sessions").fetchone() == (2,)
        assert con.execute("SELECT session_id, COUNT(*) FROM points GROUP BY session_id "
                           "ORDER BY session_id").fetchall() == [(first, 4), (second, 2)]
        con.execute("PRAGMA foreign_keys = ON")
        with pytest.raises(sqlite3.IntegrityError):
            con.execute("INSERT INTO points (session_id, idx, spin, balance) VALUES (999, 0, 0, 0)")
    finally:
        con.close()


def test_summary_needs_nine_values_and_stores_nothing_otherwise(table):
    with pytest.raises(ValueError, match="9 values"):
        table.store.save_session(ROW[:8], [], [])
    con = table.store.connect()
    try:
        assert con.execute("SELECT COUNT(*) FROM sessions").fetchone() == (0,)
    finally:
        con.close()


def test_odd_values_are_stored_as_text(table):
    row = list(ROW)
    row[1] = ("casino", 7)
    row_id = table.store.save_session(row, [0], [None])
    summary, spins, balances = table.store.session(row_id)
    assert summary["casino"] == "('casino', 7)" and balances == [None]


def test_report_is_a_real_message_in_the_outbox(table):
    Mardell.save_balance([0, 1])
    Mardell.save_balance([100, 121.5])
    Mardell.save_data(list(ROW))
    Mardell.send_email("Sim Casino", "Table 1", "player@example.com", "Won", "EUR", 1, 100,
                       121.5, 20.0, "0:42:10", "Corvane", from_addr="corvane@example.org")
    Mardell.send_email("Sim Casino", "Table 1", "player@example.com", "Won", "EUR", 1, 100,
                       121.5, 20.0, "0:42:10", "Corvane", from_addr="corvane@example.org")
    first, second = table.emails
    assert first != second and first.endswith(".eml")
    assert first.startswith(table.store.outbox)
    with open(first, "rb") as fh:
        msg = email.message_from_binary_file(fh, policy=email.policy.default)
    assert msg["From"] == "corvane@example.org"
    assert msg["To"] == "player@example.com"
    assert "Won" in msg["Subject"] and "Corvane" in msg["Subject"]
    assert msg["Date"] and msg["Message-ID"]
    assert msg["X-Corvane-Session"] == str(table.summaries[-1][0])
    body = msg.get_body(("plain",)).get_content()
    for line in ["Outcome: Won", "Currency: EUR", "Base unit: 1", "Initial balance: 100",
                 "Goal: 20.0", "Final balance: 121.5", "Profit: 21.5", "Duration: 0:42:10",
                 "Casino: Sim Casino", "Table: Table 1"]:
        assert line in body.splitlines()


class TestChart:
    @pytest.fixture(autouse=True)
    def settings(self, tmp_path, monkeypatch):
        monkeypatch.setattr(Live_Graph, "settings", {"live": False, "data_dir": str(tmp_path),
                                                     "out": None})
        monkeypatch.setattr(Live_Graph, "windows", [])
        self.dir = tmp_path

    def play(self, graph, points):
        graph.update_graph("Corvane", [0], [100], 0)
        graph.keep_alive()
        xs, ys = [], []
        for x, y, stake in points:
            xs.append(x)
            ys.append(y)
            graph.update_graph("Corvane", xs, ys, stake)
            graph.keep_alive()

    def test_stake_goes_with_the_newest_point(self):
        g = Live_Graph.LiveGraph("Live Stats", "Corvane", "assets/Mardell_logo.ico", 100)
        self.play(g, [(0, 100, 0.0), (1, 98.0, 2.0), (1, 98.0, 0.0), (2, 104.0, 6.0)])
        assert g.xs == [0, 1, 1, 2] and g.ys == [100, 98.0, 98.0, 104.0]
        assert g.stakes == [0.0, 2.0, 0.0, 6.0]
        assert Live_Graph.windows == [g] and g.updates == 5
        with pytest.raises(ValueError, match="differ in length"):
            g.update_graph("Corvane", [0, 1], [100], 0)

    def test_run_renders_the_final_chart_to_a_png_without_a_display(self, monkeypatch):
        monkeypatch.delenv("DISPLAY", raising=False)
        monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
        monkeypatch.setitem(Live_Graph.settings, "live", True)   # asked for, but no display
        g = Live_Graph.LiveGraph("Live Stats", "Corvane", "assets/Mardell_logo.ico", 100)
        assert not g.is_open
        self.play(g, [(i, 100 + (i % 7) - 3, 2.0 * (i % 3)) for i in range(60)])
        g.run()
        assert g.png_path.startswith(str(self.dir / "charts"))
        assert png_size(g.png_path) == (800, 450)
        from PIL import Image
        with Image.open(g.png_path) as im:
            im = im.convert("RGB")
            colours = im.getcolors(maxcolors=1 << 16)
        # The balance curve (matplotlib's first colour) and the stake bars (its second) are drawn.
        near = lambda rgb, ref: sum(abs(a - b) for a, b in zip(rgb, ref)) < 30  # noqa: E731
        assert sum(n for n, c in colours if near(c, (0x1F, 0x77, 0xB4))) > 300
        assert sum(n for n, c in colours if near(c, (0xFF, 0x7F, 0x0E))) > 300

    def test_a_second_chart_gets_its_own_file(self):
        paths = set()
        for _ in range(2):
            g = Live_Graph.LiveGraph("Live Stats", "Corvane", "assets/Mardell_logo.ico", 50.5)
            self.play(g, [(0, 50.5, 0.0)])
            g.run()
            paths.add(g.png_path)
        assert len(paths) == 2 and all(png_size(p) == (800, 450) for p in paths)
