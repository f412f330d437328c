"""The installer's rewrite in place, for a page whose folder takes no new file:
whatever fails (a file size limit, a write error at any offset, a kill), the
page is afterwards byte-identical to the old page or to the new one. And the
temporary files a killed import leaves beside a page: a later import removes
its own stale ones, and nothing else."""
import io
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from tests.oracles import installer as oracle
from tests.support.installer_fixture import (AMBERVALE_TARGET, CORVANE_OPTION, NOBODY, as_user_code,
                                             can_change_user, listing, private_state, run_python,
                                             shared_modules, user_env)  # noqa: F401 (fixtures)

KILLS = int(os.environ.get("CORVANE_INPLACE_KILLS", "16"))
# Seconds after start-up within which the kills fall: about the length of the
# import's rewrite of a 5 MB page (the journal's flush to disk included).
SPAN = float(os.environ.get("CORVANE_INPLACE_SPAN", "0.4"))
# What the import inserts below the Ambervale line.
CODE1 = "\n" + " " * 44 + CORVANE_OPTION + "\n"
posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX users and limits")
# Every rewrite in place of these tests keeps its journal in a state folder of the test's.
pytestmark = pytest.mark.usefixtures("private_state")


def big_page(lines=96000):
    """A host page of about 5 MB with the strategy list near its top."""
    head = f'<select id="strategy">\n    {AMBERVALE_TARGET}\n</select>\n'
    body = "".join(f"<p>row {i:06d} of the host's page, padding it out</p>\n"
                   for i in range(lines))
    return head + body + "</html>\n"


def expected_after(text, tmp_path):
    ref = tmp_path / "reference.html"
    ref.write_text(text)
    oracle.add_code_after_line(str(ref), CODE1, AMBERVALE_TARGET)
    data = ref.read_bytes()
    ref.unlink()
    return data


@pytest.fixture
def shared():
    """A folder every user may write in; removed afterwards."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-inplace-"))
    folder.chmod(0o777)
    yield folder
    for sub, _, _ in os.walk(folder):
        os.chmod(sub, 0o755)
    shutil.rmtree(folder)


@pytest.fixture
def closed_folder(shared):
    """A folder that takes no new file (for a user who is not root), holding a
    writable page."""
    folder = shared / "closed"
    folder.mkdir()
    return folder


class SecondUser:
    """Another user of the machine (nobody where the tests run as root, else
    the test's own user): a home of its own, a temporary folder that every
    user shares, and the built module where it may read it."""

    def __init__(self, shared, modules):
        self.uid = NOBODY if can_change_user() else os.getuid()
        self.modules = modules
        self.home = shared / "home"
        self.home.mkdir()
        self.home.chmod(0o700)
        self.tmp = shared / "tmp"
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)
        if can_change_user():
            os.chown(self.home, self.uid, self.uid)

    def state(self):
        """Where its journals go with its own HOME and no XDG_STATE_HOME."""
        return self.home / ".local" / "state" / "corvane"

    def env(self, home="own", **more):
        return user_env(self.home if home == "own" else home, self.tmp, **more)

    def code(self, body, meipass, import_first=True):
        return as_user_code(body, self.modules, meipass, self.uid, import_first)

    def run(self, body, meipass, import_first=True, env=None, limit=None, timeout=60):
        if limit:
            body = (f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
                    + textwrap.dedent(body))
        return run_python(self.code(body, meipass, import_first), cwd=self.tmp,
                          timeout=timeout, env=env or self.env())


@pytest.fixture
def other(shared, shared_modules):
    return SecondUser(shared, shared_modules)


@posix_only
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as on Linux")
@pytest.mark.parametrize("limit", [1_024_000, 4096, "the old size"])
def test_a_file_size_limit_in_a_closed_folder_leaves_the_page_whole(closed_folder, other, limit):
    page = closed_folder / "index.html"
    page.write_text(big_page())
    page.chmod(0o666)
    before = page.read_bytes()
    limit = len(before) if limit == "the old size" else limit
    assert len(before) >= limit
    closed_folder.chmod(0o555)
    proc = other.run(f"""
        m.add_code_after_line({str(page)!r}, "X" * 100, {AMBERVALE_TARGET!r})
        """, closed_folder.parent / "nowhere", limit=limit)
    closed_folder.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    # (The first line is the import's own: there is no page where it looks.)
    assert proc.stdout.splitlines()[1:] == ["An error occurred: [Errno 27] File too large"]
    assert page.read_bytes() == before
    assert listing(closed_folder) == ["index.html"]


@posix_only
def test_a_closed_folder_still_gets_the_new_page(closed_folder, other, tmp_path):
    page = closed_folder / "index.html"
    text = big_page(2000)
    page.write_text(text)
    page.chmod(0o640)
    os.chown(page, NOBODY, NOBODY) if can_change_user() else None
    closed_folder.chmod(0o555)
    proc = other.run(f"""
        m.add_code_after_line({str(page)!r}, {CODE1!r},
                              {AMBERVALE_TARGET!r})
        """, closed_folder.parent / "nowhere")
    closed_folder.chmod(0o755)
    assert proc.returncode == 0 and proc.stdout.splitlines()[1:] == [], proc.stderr
    assert page.read_bytes() == expected_after(text, tmp_path)
    assert stat.S_IMODE(page.stat().st_mode) == 0o640
    assert listing(closed_folder) == ["index.html"]


class Refusing:
    """The module's `open` as the interpreter's, but a folder that takes no
    new file, and a page whose write fails once `budget` bytes went in (or
    whose truncate or fsync fails once)."""

    def __init__(self, budget=None, fail_at=None):
        self.budget = budget
        self.fail_at = fail_at

    def __call__(self, path, mode="r", *args, **kwargs):
        if mode == "x":
            raise PermissionError(13, "Permission denied", path)
        f = open(path, mode, *args, **kwargs)
        return FailingPage(f, self) if mode == "r+b" else f


class FailingPage:
    def __init__(self, file, rule):
        self._file = file
        self._rule = rule

    def write(self, data):
        rule = self._rule
        if rule.budget is not None:
            # The injected error strikes once; putting old bytes back over
            # written ones takes no new space and goes through.
            if rule.budget <= 0:
                rule.budget = None
                raise OSError(28, "No space left on device")
            data = bytes(data[:rule.budget])
            rule.budget -= len(data)
        return self._file.write(data)

    def truncate(self, size):
        if self._rule.fail_at == "truncate":
            self._rule.fail_at = None
            raise OSError(5, "Input/output error")
        return self._file.truncate(size)

    def fileno(self):
        if self._rule.fail_at == "fsync":
            self._rule.fail_at = None
            return 2 ** 30     # no such descriptor: os.fsync fails as on an I/O error
        return self._file.fileno()

    def __getattr__(self, name):
        return getattr(self._file, name)


def edit(installer, page, name):
    out = io.StringIO()
    import contextlib
    with contextlib.redirect_stdout(out):
        try:
            if name == "insert":
                installer.add_code_after_line(str(page), "\n<option>Corvane</option>\n",
                                              AMBERVALE_TARGET)
            else:
                installer.delete_blocks_from_html_file(str(page), ["<div class=\"gone\""])
        except OSError as e:
            return f"raised {e}"
    return out.getvalue()


PAGE = (f"<html>\n<select>\n{AMBERVALE_TARGET}\n</select>\n"
        + "".join(f"<p>{i}</p>\n" for i in range(300))
        + "<div class=\"gone\">\n<p>old</p>\n</div>\n" + "<p>tail</p>\n" * 50 + "</html>\n")


def new_page(name, tmp_path):
    ref = tmp_path / "ref.html"
    ref.write_text(PAGE)
    if name == "insert":
        oracle.add_code_after_line(str(ref), "\n<option>Corvane</option>\n", AMBERVALE_TARGET)
    else:
        oracle.delete_blocks_from_html_file(str(ref), ["<div class=\"gone\""])
    data = ref.read_bytes()
    ref.unlink()
    return data


@pytest.mark.parametrize("name", ["insert", "remove"])
@pytest.mark.parametrize("where", ["first byte", "second byte", "a quarter", "half",
                                   "last byte", "fsync", "truncate"])
def test_a_failing_write_at_any_offset_puts_the_old_bytes_back(installer, tmp_path, monkeypatch,
                                                               name, where):
    page = tmp_path / "index.html"
    page.write_text(PAGE)
    before = page.read_bytes()
    new = new_page(name, tmp_path)
    first = next(i for i, (a, b) in enumerate(zip(before, new)) if a != b)
    tail = len(new) - first          # what the rewrite writes
    budget = {"first byte": 0, "second byte": 1, "a quarter": tail // 4, "half": tail // 2,
              "last byte": tail - 1}.get(where, 10 ** 9)
    monkeypatch.setattr(installer, "open",
                        Refusing(budget, where if where in ("fsync", "truncate") else None),
                        raising=False)
    said = edit(installer, page, name)
    if where == "truncate" and name == "insert":
        # An insertion never shortens the page: nothing fails there.
        assert said == "" and page.read_bytes() == new
        return
    assert "Errno" in said, said
    assert page.read_bytes() == before
    assert listing(tmp_path) == ["index.html"]


@pytest.mark.parametrize("name", ["insert", "remove"])
def test_without_a_failure_the_in_place_page_is_the_new_page(installer, tmp_path, monkeypatch,
                                                             name):
    page = tmp_path / "index.html"
    page.write_text(PAGE)
    new = new_page(name, tmp_path)
    monkeypatch.setattr(installer, "open", Refusing(), raising=False)
    assert edit(installer, page, name) == ""
    assert page.read_bytes() == new != PAGE.encode()
    assert listing(tmp_path) == ["index.html"]


def journal_of(page, folder):
    """Where a rewrite of `page` keeps its journal, in a user's journal folder."""
    import hashlib
    digest = hashlib.sha256(os.path.realpath(page).encode("utf-8", "surrogateescape"))
    return pathlib.Path(folder) / f"page-{digest.hexdigest()[:32]}.journal"


def assert_private(journal, uid):
    """The journal a rewrite left: the user's, 0600, in a folder of the user's that is 0700."""
    folder = os.lstat(journal.parent)
    assert stat.S_ISDIR(folder.st_mode) and folder.st_uid == uid
    assert stat.S_IMODE(folder.st_mode) == 0o700
    made = os.lstat(journal)
    assert stat.S_ISREG(made.st_mode) and made.st_uid == uid
    assert stat.S_IMODE(made.st_mode) == 0o600


@posix_only
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="timing of a kill")
def test_a_kill_during_the_in_place_write_is_undone_by_the_next_import(closed_folder, other,
                                                                       tmp_path):
    # The import itself is the edit here, as the other user: a host start that
    # is killed while it rewrites the page in place, then the next host start.
    import random
    rng = random.Random(5)
    page = closed_folder / "index.html"
    text = big_page()
    new = expected_after(text, tmp_path)
    journal = journal_of(page, other.state())
    seen = {"old": 0, "new": 0, "torn": 0}
    for _ in range(KILLS):
        page.write_text(text)
        page.chmod(0o666)
        closed_folder.chmod(0o555)
        first = subprocess.Popen(
            [sys.executable, "-c", other.code("""
                print("ready", flush=True)
                importlib.import_module("Add_strategy_Corvane")
                """, closed_folder, import_first=False)],
            stdout=subprocess.PIPE, text=True, cwd=other.tmp, env=other.env())
        assert first.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0, SPAN))
        first.send_signal(signal.SIGKILL)
        first.communicate()
        after = page.read_bytes()
        if after == text.encode():
            seen["old"] += 1
        elif after == new:
            seen["new"] += 1
        else:
            # Cut short inside the write: the journal it wrote first is there.
            assert journal.exists(), f"{len(after)} bytes, neither page, and no journal"
            assert_private(journal, other.uid)
            seen["torn"] += 1
        later = other.run("import Add_strategy_Corvane", closed_folder, import_first=False)
        closed_folder.chmod(0o755)
        assert later.returncode == 0 and later.stdout == "", later.stdout + later.stderr
        assert page.read_bytes() == new
        assert not journal.exists()
    assert listing(closed_folder) == ["index.html"]
    # The kills fell before and after the rewrite (and, now and then, inside it).
    assert seen["old"] and seen["new"], seen
    print(seen)


# Where the other user's journal goes, by its environment: its own state
# folder, the one XDG_STATE_HOME names, or, with no home of its own (HOME
# unset, or another user's), a folder of its own in the temporary folder.
PLACES = {
    "own home": (lambda u: u.env(), lambda u: u.state()),
    "XDG_STATE_HOME": (lambda u: u.env(XDG_STATE_HOME=u.home / "xdg"),
                       lambda u: u.home / "xdg" / "corvane"),
    "another user's home": (lambda u: u.env(home=u.tmp.parent),
                            lambda u: u.tmp / f"corvane-{u.uid}"),
    "no HOME": (lambda u: u.env(home=None), lambda u: u.tmp / f"corvane-{u.uid}"),
}


@posix_only
@pytest.mark.parametrize("share,place", [(0.0, "own home"), (0.001, "own home"),
                                         (0.5, "own home"), (0.999, "own home"),
                                         (0.5, "XDG_STATE_HOME"), (0.5, "another user's home"),
                                         (0.5, "no HOME")])
def test_a_kill_inside_the_write_is_undone_by_the_next_import(closed_folder, other, tmp_path,
                                                              share, place):
    # The rewrite killed (SIGKILL, so nothing of it runs on) after a share of
    # the new bytes went in: the page is torn, its journal is there, private,
    # and the next import by the same user puts the old page back and then
    # edits it.
    if place in ("another user's home", "no HOME") and not can_change_user():
        pytest.skip("needs a user whose password-database home does not exist (run as root)")
    env_of, folder_of = PLACES[place]
    env = env_of(other)
    page = closed_folder / "index.html"
    text = big_page(20000)
    new = expected_after(text, tmp_path)
    page.write_text(text)
    page.chmod(0o666)
    journal = journal_of(page, folder_of(other))
    closed_folder.chmod(0o555)
    killer = textwrap.dedent(f"""
        budget = [int({share} * {len(new)})]

        class Dying:
            def __init__(self, f):
                self._f = f
            def write(self, data):
                if len(data) >= budget[0]:
                    self._f.write(bytes(data[:budget[0]]))
                    self._f.flush()
                    os.kill(os.getpid(), signal.SIGKILL)
                budget[0] -= len(data)
                return self._f.write(data)
            def __getattr__(self, name):
                return getattr(self._f, name)

        def opener(path, mode="r", *args, **kwargs):
            f = builtins.open(path, mode, *args, **kwargs)
            return Dying(f) if mode == "r+b" else f

        m.open = opener
        m.add_code_after_line({str(page)!r}, {CODE1!r}, {AMBERVALE_TARGET!r})
        """)
    first = other.run(killer, closed_folder.parent / "nowhere", env=env)
    assert first.returncode == -signal.SIGKILL, first.stderr
    torn = page.read_bytes()
    if share:
        assert torn not in (text.encode(), new)
    assert journal.exists(), sorted(str(p) for p in other.home.rglob("*"))
    assert_private(journal, other.uid)
    later = other.run("import Add_strategy_Corvane", closed_folder, import_first=False, env=env)
    closed_folder.chmod(0o755)
    assert later.returncode == 0 and later.stdout == "", later.stdout + later.stderr
    assert page.read_bytes() == new
    assert not journal.exists()
    assert listing(closed_folder) == ["index.html"]


def test_a_journal_that_does_not_fit_the_page_leaves_it_alone(tmp_path, private_state):
    # A page changed by someone else since (not a mix of the journal's two
    # pages) keeps its content; the stale journal goes.
    page = tmp_path / "index.html"
    page.write_text(f"<select>\n    {CORVANE_OPTION}\n</select>\n<p>edited since</p>\n")
    before = page.read_bytes()
    journal = journal_of(page, private_state / "corvane")
    journal.parent.mkdir(mode=0o700, exist_ok=True)
    old, fresh = b"<p>old</p>\n", b"<p>old</p>\n<p>new</p>\n"
    journal.write_bytes(b"corvane page journal 1\n" + os.path.realpath(page).encode() +
                        b"\n%d\n%d\n" % (len(old), len(fresh)) + old + fresh)
    journal.chmod(0o600)
    proc = run_python(f"import sys; sys._MEIPASS = {str(tmp_path)!r}; import Add_strategy_Corvane",
                      cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr
    assert page.read_bytes() == before and not journal.exists()


# --- stale temporary files ---------------------------------------------------------

def make_temporary(folder, name, age_seconds, content=b"half a page"):
    path = folder / name
    path.write_bytes(content)
    then = time.time() - age_seconds
    os.utime(path, (then, then))
    return path


def test_a_later_import_removes_only_its_own_stale_temporary_files(tmp_path):
    page = tmp_path / "index.html"
    page.write_text(f"<select>\n    {CORVANE_OPTION}\n</select>\n")
    hour = 3600
    stale = [make_temporary(tmp_path, ".index.html.0123456789ab.tmp", hour),
             make_temporary(tmp_path, ".index.html.ffffffffffff.tmp", 2 * hour)]
    kept = [
        make_temporary(tmp_path, ".index.html.0123456789ab.tmp.keep", hour),   # not the pattern
        make_temporary(tmp_path, ".index.html.0123456789AB.tmp", hour),        # not our hex
        make_temporary(tmp_path, ".index.html.0123456789a.tmp", hour),         # too short
        make_temporary(tmp_path, ".other.html.0123456789ab.tmp", hour),        # another page's
        make_temporary(tmp_path, "index.html.0123456789ab.tmp", hour),         # not hidden
        make_temporary(tmp_path, ".index.html.abcdefabcdef.tmp", 60),          # fresh: in use
    ]
    os.mkdir(tmp_path / ".index.html.aaaaaaaaaaaa.tmp")                        # no file
    os.utime(tmp_path / ".index.html.aaaaaaaaaaaa.tmp", (time.time() - hour,) * 2)
    link = tmp_path / ".index.html.bbbbbbbbbbbb.tmp"
    link.symlink_to(kept[0])
    proc = run_python(f"import sys; sys._MEIPASS = {str(tmp_path)!r}; import Add_strategy_Corvane",
                      cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr
    assert not any(p.exists() for p in stale)
    assert all(p.read_bytes() == b"half a page" for p in kept)
    assert (tmp_path / ".index.html.aaaaaaaaaaaa.tmp").is_dir() and link.is_symlink()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="advisory locks as on POSIX")
def test_a_stale_looking_temporary_file_that_is_locked_stays(tmp_path):
    import fcntl
    page = tmp_path / "index.html"
    page.write_text(f"<select>\n    {CORVANE_OPTION}\n</select>\n")
    busy = make_temporary(tmp_path, ".index.html.0123456789ab.tmp", 3600)
    with open(busy, "rb") as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)
        proc = run_python(
            f"import sys; sys._MEIPASS = {str(tmp_path)!r}; import Add_strategy_Corvane",
            cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        assert busy.exists()
    proc = run_python(f"import sys; sys._MEIPASS = {str(tmp_path)!r}; import Add_strategy_Corvane",
                      cwd=tmp_path)
    assert not busy.exists()
