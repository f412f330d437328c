"""A file whose close fails on the way in of an edit.

The installer reads a page and must close it as a with block does: a close
that fails after an error takes over, with that error as its context, and a
close that fails after clean work is the edit's error. The Python rendition
runs on the same fake files and is the reference. (The way out, the write of
the new page through a temporary file, is covered by the failures injected in
test_installer.py; a device, once written in place here, is now refused.)"""

import pytest

from tests.oracles import installer as oracle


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


def fake_open(page, fail, log):
    def open_(path, mode="r", *args, **kwargs):
        assert path == page
        return FakeFile(mode, fail, log)
    return open_


def run(module, monkeypatch, page, fail):
    log = []
    monkeypatch.setattr(module, "open", fake_open(page, fail, log), raising=False)
    try:
        module.delete_blocks_from_js_file(page, ["no such marker"])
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
])
def test_close_after_a_failure_as_a_with_block(installer, monkeypatch, tmp_path, fail, raised):
    page = tmp_path / "index.html"
    page.write_bytes(b"keep me\nand me\n")
    ours = run(installer, monkeypatch, str(page), fail)
    reference = run(oracle, monkeypatch, str(page), fail)
    assert ours == reference
    assert ours[0] == raised
    # The file that was opened was closed, whatever failed, and nothing was written.
    assert ours[1].count("r:close") == 1
    assert not [step for step in ours[1] if not step.startswith("r:")]
    assert page.read_bytes() == b"keep me\nand me\n"
