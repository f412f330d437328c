"""A file whose close fails, on the way in and on the way out of an edit.

The installer reads a page and, for what is no regular file, writes it back
in place; both must close the file as a with block does: a close that fails
after an error takes over, with that error as its context, and a close that
fails after clean work is the edit's error. The Python rendition runs on the
same fake files and is the reference."""

import os

import pytest

from tests.oracles import installer as oracle

# A character device: the rewrite goes straight into the file, not through a
# temporary one beside it.
DEVICE = "/dev/null"

pytestmark = pytest.mark.skipif(not os.path.exists(DEVICE), reason="needs /dev/null")


class FakeFile:
    """A file opened on DEVICE whose operations fail where told to."""

    def __init__(self, mode, fail, log):
        self.mode = mode
        self.fail = fail
        self.log = log

    def _step(self, name):
        self.log.append(f"{self.mode}:{name}")
        if f"{self.mode}:{name}" in self.fail:
            raise OSError(f"{name} failed")

    def readlines(self):
        self._step("readlines")
        return ["keep me\n", "and me\n"]

    def write(self, text):
        self._step("write")
        return len(text)

    def close(self):
        self._step("close")

    # What a with block calls on the way out is close itself.
    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def fake_open(fail, log):
    def open_(path, mode="r", *args, **kwargs):
        assert path == DEVICE
        return FakeFile(mode, fail, log)
    return open_


def run(module, monkeypatch, fail):
    log = []
    monkeypatch.setattr(module, "open", fake_open(fail, log), raising=False)
    try:
        module.delete_blocks_from_js_file(DEVICE, ["no such marker"])
        raised = None
    except OSError as exc:
        context = exc.__context__
        raised = (str(exc), None if context is None else str(context))
    finally:
        monkeypatch.undo()
    return raised, log


@pytest.mark.parametrize("fail, raised", [
    ({"r:readlines", "r:close"}, ("close failed", "readlines failed")),
    ({"r:readlines"}, ("readlines failed", None)),
    ({"r:close"}, ("close failed", None)),
    ({"w:write", "w:close"}, ("close failed", "write failed")),
    ({"w:write"}, ("write failed", None)),
    ({"w:close"}, ("close failed", None)),
    (set(), None),
])
def test_close_after_a_failure_as_a_with_block(installer, monkeypatch, fail, raised):
    ours = run(installer, monkeypatch, fail)
    reference = run(oracle, monkeypatch, fail)
    assert ours == reference
    assert ours[0] == raised
    # Every file that was opened was closed, whatever failed.
    assert ours[1].count("r:close") == 1
    assert ours[1].count("w:close") == (0 if "r:readlines" in fail or "r:close" in fail else 1)
