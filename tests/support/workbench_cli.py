"""Running the demo's main in the test process."""
from corvane_workbench import demo as corvane_demo

QUIET = ["--no-install", "--no-estimates"]


def demo(capsys, *argv):
    """Run the demo's main in this process: (exit status, stdout, stderr)."""
    try:
        status = corvane_demo.main(list(argv))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err
