"""Whole live sessions of Corvane_Strategy on the simulated table.

The table settles the chips it was given and keeps its own bankroll in cents;
the strategy keeps its balance by its own arithmetic. Their agreement at every
bet and at the end checks stake sizing, chip decomposition and placement, and
settlement end to end.
"""
import collections
import contextlib
import email
import email.policy
import io
import struct

import pytest

from corvane_workbench import player
from corvane_workbench import simtable

END_OUTCOMES = {"Won", "Lost", "Tied", "Table Limit"}


def quiet_play(**kw):
    out = io.StringIO()
    kw.setdefault("out", None)
    with contextlib.redirect_stdout(out):
        played = player.play(**kw)
    return played, out.getvalue()


def check_consistent(played, balance, goal, max_loss):
    """The outcome agrees with the final balance; the table agrees with the strategy."""
    t = played.table
    assert not t.refused, t.refused[:3]
    assert not t.balance_mismatches, t.balance_mismatches[:3]
    if played.row is None:
        # Only a session that stopped betting for good is closed by the table.
        assert isinstance(played.error, simtable.TableClosed)
        return
    outcome, final = played.outcome, played.final_balance
    assert outcome in END_OUTCOMES
    top, bottom = balance + round(goal, 2), balance - round(max_loss, 2)
    assert (outcome == "Won") == (final >= top)
    if outcome == "Lost":
        assert final < bottom
    if outcome == "Tied":
        assert final == balance
    if outcome == "Table Limit":
        assert bottom <= final < top and final != balance
    assert t.bankroll == final
    # The last graph point counts the results read: one per round of the table.
    if played.row_id is not None:
        summary, spins, balances = t.store.session(played.row_id)
    else:  # records kept in memory: what save_data was given
        spins, balances = t.stored[-1]["spins"], t.stored[-1]["balances"]
    assert spins[-1] == len(t.rounds)
    assert balances[-1] == final


@pytest.mark.parametrize("seed, base_unit", [(2026, 1), (2027, 1), (1, 0.5), (2, 0.5)])
def test_seeded_session_ends_consistently_and_leaves_its_records(tmp_path, seed, base_unit):
    played, out = quiet_play(seed=seed, chips=[0.1, 0.5, 1, 5], base_unit=base_unit,
                             balance=100, goal=20, max_loss=50, data_dir=tmp_path)
    check_consistent(played, 100, 20, 50)
    if played.row is None:
        pytest.skip(f"seed {seed}: the session stopped betting and the table closed")
    t = played.table
    assert out.count("[Corvane] RESULT r=") == len(t.rounds)

    # The database row holds the nine values handed over, the series are linked to it.
    summary, spins, balances = t.store.session(played.row_id)
    assert [summary[k] for k in ("date", "casino", "strategy", "base_unit", "initial_balance",
                                 "goal", "final_balance", "outcome", "duration")] == played.row
    assert summary["casino"] == player.CASINO and summary["strategy"] == "Corvane"
    assert summary["base_unit"] == base_unit and summary["initial_balance"] == 100
    assert len(spins) == len(balances) and spins[0] == 0 and balances[0] == 100
    assert spins == sorted(spins)
    # Every settled round moved the table's bankroll as the strategy's balance moved.
    per_round = {}
    for x, b in zip(spins, balances):
        per_round[x] = b
    for r in t.rounds:
        if r["round"] in per_round:
            assert per_round[r["round"]] == r["bankroll"], r

    # Duration: the virtual clock's length of the session, as H:MM:SS.
    h, m, s = (int(p) for p in summary["duration"].split(":"))
    assert h * 3600 + m * 60 + s >= len(t.rounds) * (t.window_seconds + t.spin_seconds) - 1

    # The report.
    with open(played.eml, "rb") as fh:
        msg = email.message_from_binary_file(fh, policy=email.policy.default)
    assert msg["To"] == "player@example.com" and "@" in msg["From"]
    assert played.outcome in msg["Subject"]
    body = msg.get_body(("plain",)).get_content().splitlines()
    assert f"Final balance: {played.final_balance}" in body
    assert f"Outcome: {played.outcome}" in body
    assert f"Duration: {summary['duration']}" in body

    # The chart, written at the end since there is no live window.
    with open(played.chart, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (800, 450)

    # The same seed plays the same session.
    again, _ = quiet_play(seed=seed, chips=[0.1, 0.5, 1, 5], base_unit=base_unit, balance=100,
                          goal=20, max_loss=50, data_dir=tmp_path, live_stats=False)
    assert again.row[6:8] == played.row[6:8]
    assert [r["pocket"] for r in again.table.rounds] == [r["pocket"] for r in t.rounds]


# Chip sets with settings scaled to them, base units among and between the chips,
# and dozen maxima that some recovery stakes pass.
TABLES = [
    ((0.1, 0.5, 1, 5), 100, 20, 50, (0.1, 0.5, 1, 0.3), (None, 10)),
    ((1, 5, 25), 500, 100, 250, (1, 5, 3), (None, 50)),
    ((0.2, 1), 100, 10, 60, (0.2, 1, 0.5), (None, 5)),
    ((0.25, 1), 100, 10, 60, (0.25, 1, 0.6), (None, 5)),
]
SEEDS = 250


@pytest.mark.parametrize("chips, balance, goal, max_loss, base_units, dozen_maxima", TABLES,
                         ids=lambda v: "/".join(map(str, v)) if isinstance(v, tuple) else None)
def test_table_bankroll_equals_strategy_balance_over_many_seeds(
        tmp_path, chips, balance, goal, max_loss, base_units, dozen_maxima):
    ends = collections.Counter()
    bets = 0
    for seed in range(SEEDS):
        base_unit = base_units[seed % len(base_units)]
        dozen_max = dozen_maxima[seed // len(base_units) % len(dozen_maxima)]
        played, _ = quiet_play(seed=1000 + seed, chips=list(chips), base_unit=base_unit,
                               balance=balance, goal=goal, max_loss=max_loss,
                               dozen_max=dozen_max, data_dir=tmp_path, live_stats=False,
                               verbose=False, max_idle_rounds=200,
                               # The agreement is the point here: records in memory and
                               # no report or chart (the tests above cover those) make a
                               # session about 200 times cheaper.
                               records="memory", reports=False)
        check_consistent(played, balance, goal, max_loss)
        ends[played.outcome or "closed by the table"] += 1
        bets += sum(1 for r in played.table.rounds if r["staked"])
    print(f"chips {chips}: {SEEDS} sessions, {dict(ends)}, {bets} bets settled")
    assert bets > 500
    assert ends["Won"] > 0


def test_a_session_the_table_closes_on_stores_nothing_and_play_restores_the_bindings(tmp_path):
    import time

    import Corvane
    import Live_Graph
    before = (Corvane.time, Corvane.test, Corvane.simpledialog, dict(Live_Graph.settings))
    played, out = quiet_play(seed=2027, chips=[0.1, 0.5, 1, 5], base_unit=1, balance=100,
                             goal=20, max_loss=50, data_dir=tmp_path, max_rounds=3)
    assert isinstance(played.error, simtable.TableClosed)
    assert played.row is None and played.eml is None and played.table.summaries == []
    assert not (tmp_path / "outbox").exists()
    # --max-rounds 3 deals three rounds, as the summary counts them.
    assert out.count("[Corvane] RESULT r=") == len(played.table.rounds) == 3
    assert (Corvane.time, Corvane.test, Corvane.simpledialog,
            dict(Live_Graph.settings)) == before
    assert Corvane.time is time
