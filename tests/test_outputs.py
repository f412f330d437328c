"""Output paths: refused before any work, written beside and swapped in."""
import os
import signal
import subprocess
import sys
import time

import pytest

from corvane_odds.outputs import OutputError, check_output, replacing, same_file


@pytest.fixture
def place(tmp_path):
    (tmp_path / "old.csv").write_text("old\n")
    (tmp_path / "sub").mkdir()
    ro = tmp_path / "ro"
    ro.mkdir()
    (ro / "x.csv").write_text("x")
    os.chmod(ro, 0o555)
    yield tmp_path
    os.chmod(ro, 0o755)


@pytest.mark.parametrize("name, expect", [
    ("", "no file name"),
    ("sub", "is a directory"),
    ("missing/x.csv", "does not exist"),
    ("/dev/full", "is not a regular file"),
])
def test_unwritable_outputs_are_refused_with_one_line(place, name, expect):
    before = sorted(os.listdir(place))
    with pytest.raises(OutputError, match=expect) as e:
        check_output(str(place / name) if name and not name.startswith("/") else name, what="--export")
    assert "\n" not in str(e.value)
    assert sorted(os.listdir(place)) == before


def test_read_only_folder_is_refused_unless_the_file_system_takes_the_file(place):
    # Root writes into a 0555 folder: then the folder really is writable and is not refused.
    try:
        check_output(str(place / "ro" / "new.csv"), what="--chart")
    except OutputError as e:
        assert os.geteuid() != 0 and "not writable" in str(e)
    else:
        assert os.geteuid() == 0


def test_an_input_under_another_name_is_refused(place):
    os.symlink(place / "old.csv", place / "alias.csv")
    os.link(place / "old.csv", place / "hard.csv")
    for name in ("alias.csv", "hard.csv", "./old.csv"):
        with pytest.raises(OutputError, match="also an input"):
            check_output(os.path.join(place, name), what="--export", inputs=[place / "old.csv"])
    assert same_file(place / "hard.csv", place / "old.csv")
    assert not same_file(place / "new.csv", place / "old.csv")
    check_output(str(place / "new.csv"), what="--export", inputs=[place / "old.csv", None])


def test_replacing_keeps_the_old_file_on_failure_and_leaves_no_temporary(place):
    target = place / "old.csv"
    os.chmod(target, 0o640)
    with pytest.raises(RuntimeError):
        with replacing(target) as fh:
            fh.write("half")
            raise RuntimeError("disk gone")
    assert target.read_text() == "old\n"
    with replacing(target) as fh:
        fh.write("new\n")
    assert target.read_text() == "new\n"
    assert oct(os.stat(target).st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(place)) == ["old.csv", "ro", "sub"]


WRITER = """
import sys, time
from corvane_odds.outputs import replacing
with replacing(sys.argv[1]) as fh:
    fh.write("partial"); fh.flush()
    print("writing", flush=True)
    time.sleep(120)
"""


def _writer(target):
    proc = subprocess.Popen([sys.executable, "-c", WRITER, str(target)], stdout=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline() == "writing\n"
    return proc


def _temporaries(folder):
    return {n for n in os.listdir(folder) if n.startswith(".old.csv.") and n.endswith(".tmp")}


def test_what_a_killed_write_left_is_removed_by_the_next_and_a_live_ones_kept(place):
    target = place / "old.csv"
    killed = _writer(target)
    killed.send_signal(signal.SIGKILL)
    killed.wait()
    killed.stdout.close()
    (left,) = _temporaries(place)
    assert target.read_text() == "old\n"
    hour_ago = time.time() - 3600
    os.utime(place / left, (hour_ago, hour_ago))
    live = _writer(target)               # as old, but its writer is still at it
    try:
        (held,) = _temporaries(place) - {left}
        os.utime(place / held, (hour_ago, hour_ago))
        kept = {".old.csv.abcdefgh.tmp",        # lately touched: maybe a writer just starting
                ".old.csv.ABCDEFGH.tmp",        # not a name mkstemp makes
                ".old.csv.abcdefg.tmp",         # nor this
                ".new.csv.abcdefgh.tmp"}        # another file's
        for name in kept - {".old.csv.abcdefgh.tmp"}:
            (place / name).write_text("x")
            os.utime(place / name, (hour_ago, hour_ago))
        (place / ".old.csv.abcdefgh.tmp").write_text("x")
        with replacing(target) as fh:
            fh.write("new\n")
        assert target.read_text() == "new\n"
        assert not (place / left).exists()
        assert (place / held).exists()
        assert all((place / name).exists() for name in kept)
    finally:
        live.kill()
        live.wait()
        live.stdout.close()
