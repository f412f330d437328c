"""The live chance on the console: after every spin, beside the balance, the
same values the chance series gives, in the full and the compact console."""
import re

import pytest

pytest.importorskip("numpy")
pytest.importorskip("corvane_odds._core")

from corvane_workbench import demo, livechance, player  # noqa: E402

CHIPS = (0.1, 0.5, 1, 5)
# (setting, seeds): the default table's sessions end Won or Table Limit, at a
# stalled window; with float amounts seed 68 ends Lost.
CASES = [((1, 100, 20, 50), range(1, 9), {"Won", "Table Limit"}),
         ((0.1, 10, 2, 8.1), [1, 4, 68], {"Won", "Table Limit", "Lost"})]


def play(seed, args, tmp, console, chance):
    base_unit, balance, goal, max_loss = args
    return player.play(seed=seed, chips=list(CHIPS), base_unit=base_unit, balance=balance,
                       goal=goal, max_loss=max_loss, dozen_max=1000, data_dir=tmp, out=None,
                       console=console, live_stats=False, records=None, reports=False,
                       chance=chance)


def expected(p, chain):
    """The chance after each spin as the console shows it, from the chance series."""
    return [(j, livechance.percent(c)) for j, c in livechance.chance_series(p, chain)
            if c is not None]


@pytest.mark.parametrize("args, seeds, ends", CASES)
def test_the_compact_console_ends_each_spin_with_its_chance(tmp_path, capsys, args, seeds,
                                                            ends):
    chain = livechance.chain(livechance.setting(*args, CHIPS, 1000))
    outcomes = set()
    for seed in seeds:
        p = play(seed, args, tmp_path, "compact", chain)
        lines = capsys.readouterr().out.splitlines()
        outcomes.add(p.outcome)
        start = re.fullmatch(r"start  balance (\S+)  chance (\S+ %)", lines[0])
        assert start and float(start.group(1)) == args[1]
        got = [(0, start.group(2))]
        for line in lines[1:]:
            m = re.fullmatch(r"spin +(\d+)  pocket .*  balance (\S+)  chance (\S+ %)", line)
            assert m, line
            got.append((int(m.group(1)), m.group(3)))
        assert got == expected(p, chain), seed
    assert outcomes == ends


@pytest.mark.parametrize("args, seeds, ends", CASES)
def test_the_full_console_says_the_chance_after_each_window_line(tmp_path, capsys, args,
                                                                 seeds, ends):
    chain = livechance.chain(livechance.setting(*args, CHIPS, 1000))
    for seed in seeds:
        p = play(seed, args, tmp_path, "full", chain)
        lines = capsys.readouterr().out.splitlines()
        said = [re.fullmatch(r"\[chance\] (at the start|after spin (\d+)), balance (\S+): "
                             r"(\S+ %) to reach the goal", line)
                for line in lines if line.startswith("[chance]")]
        assert all(said)
        got = [(0 if m.group(2) is None else int(m.group(2)), m.group(4)) for m in said]
        assert got == expected(p, chain), seed
        balances = {r["spin"]: r["balance"] for r in p.trace.rows if r["pocket"] is not None}
        assert all(float(m.group(3)) == balances[int(m.group(2))] for m in said if m.group(2))
        # Each chance comes as soon as it is known: right after the next window's
        # line (or, at a stop, the result's).
        first = lines.index(next(line for line in lines if line.startswith("[chance]")))
        assert lines[first - 1].startswith("[Corvane] spin=1 ")


def test_a_quiet_console_prints_no_chance(tmp_path, capsys):
    chain = livechance.chain(livechance.setting(1, 100, 20, 50, CHIPS, 1000))
    play(3, (1, 100, 20, 50), tmp_path, "quiet", chain)
    assert capsys.readouterr().out == ""


def test_the_demo_prints_the_chance_with_live_chance(tmp_path, capsys):
    status = demo.main(["--data-dir", str(tmp_path / "d"), "--seed", "6", "--live-chance",
                        "--compact", "--no-install", "--no-estimates"])
    out = capsys.readouterr().out
    assert status == 0
    spins = [line for line in out.splitlines() if line.startswith("spin ")]
    assert spins and all(re.search(r"  balance \S+  chance \d+\.\d\d %$", s) for s in spins)
    status = demo.main(["--data-dir", str(tmp_path / "d"), "--seed", "6", "--compact",
                        "--no-install", "--no-estimates"])
    assert status == 0 and "chance" not in capsys.readouterr().out.replace("Chance", "")
