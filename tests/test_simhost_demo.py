"""The offline runner behind `make demo`."""
import pytest

from corvane_workbench import demo as corvane_demo
from tests.support.demo import AMBERVALE, CORVANE, run_demo


def test_help_documents_every_option():
    proc = run_demo("--help")
    assert proc.returncode == 0 and proc.stderr == ""
    for option in ["--seed", "--base-unit", "--balance", "--goal", "--max-loss", "--chips",
                   "--dozen-max", "--data-dir", "--live-graph", "--realtime", "--test-mode"]:
        assert option in proc.stdout


@pytest.mark.parametrize("args, message", [
    (["--chips", "0.1,abc"], "bad chip list"),
    (["--chips", "0.1,0.1"], "bad chip list"),
    (["--balance", "nan"], "not a finite number"),
])
def test_bad_options_are_refused(args, message):
    proc = run_demo(*args)
    assert proc.returncode == 2 and message in proc.stderr


def test_amounts_keep_the_host_types():
    args = corvane_demo.parser().parse_args(["--balance", "250", "--goal", "12.5",
                                             "--chips", "5,0.25,1"])
    assert args.balance == 250 and type(args.balance) is int
    assert args.goal == 12.5 and args.chips == [0.25, 1, 5]
    defaults = corvane_demo.parser().parse_args([])
    assert (defaults.chips, defaults.balance, defaults.goal, defaults.max_loss) == \
        ([0.1, 0.5, 1, 5], 100, 20, 50)
    assert not (defaults.realtime or defaults.live_graph or defaults.test_mode)


def test_sample_host_page_has_the_strategy_list_the_installer_looks_for():
    with open(corvane_demo.SAMPLE_PAGE, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    assert lines.count(AMBERVALE) == 1
    assert corvane_demo.strategies(corvane_demo.SAMPLE_PAGE) == ["Kestrel", "Ambervale", "Harrow"]


def test_installer_run_edits_the_copy_named_by_meipass_and_not_the_sample(tmp_path, capsys):
    with open(corvane_demo.SAMPLE_PAGE, "rb") as fh:
        sample = fh.read()
    for _ in range(2):   # each run starts from a fresh copy of the sample page
        code, before, after = corvane_demo.run_installer(str(tmp_path))
        assert code == 0
        assert before == ["Kestrel", "Ambervale", "Harrow"]
        assert after == ["Kestrel", "Ambervale", "Corvane", "Harrow"]
        with open(tmp_path / "index.html", encoding="utf-8") as fh:
            lines = fh.read().splitlines()
        assert lines[lines.index(AMBERVALE) + 1] == CORVANE and lines.count(CORVANE) == 1
    with open(corvane_demo.SAMPLE_PAGE, "rb") as fh:
        assert fh.read() == sample
    out = capsys.readouterr().out
    assert "strategies after:  Kestrel, Ambervale, Corvane, Harrow" in out
