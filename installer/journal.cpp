#include "journal.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace installer {

using pyref::attr;
using pyref::call_method;
using pyref::from_long;
using pyref::from_utf8;
using pyref::PyErrorSet;

namespace {

constexpr char kMagic[] = "corvane page journal 1";

// Whether the body finished; an ordinary exception it raised is dropped.
template <class Body>
bool quietly(Body&& body) {
    return pyref::except_exception(std::forward<Body>(body));
}

// fn(*args, **kwargs), a keyword given a null value left out.
Ref call_kw(PyObject* fn, const std::vector<PyObject*>& args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    for (std::size_t i = 0; i < args.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[i]));
    }
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [key, value] : kwargs) {
        if (value != nullptr) pyref::check(PyDict_SetItemString(dict.get(), key, value));
    }
    return Ref::steal(PyObject_Call(fn, tuple.get(), dict.get()));
}

// os.<name> as a number, 0 where the system has no such flag.
long os_flag(PyObject* os, const char* name) {
    Ref value = Ref::steal_or_null(PyObject_GetAttrString(os, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        return 0;
    }
    const long flag = PyLong_AsLong(value.get());
    if (flag == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return flag;
}

unsigned long number(PyObject* obj, const char* name) {
    Ref value = attr(obj, name);
    const unsigned long n = PyLong_AsUnsignedLong(value.get());
    if (PyErr_Occurred()) throw PyErrorSet{};
    return n;
}

bool is_regular(unsigned long mode) { return (mode & 0170000UL) == 0100000UL; }
bool is_directory(unsigned long mode) { return (mode & 0170000UL) == 0040000UL; }

// A link, a junction or another reparse point of Windows (st_file_attributes).
constexpr unsigned long kReparsePoint = 0x400;

bool is_reparse_point(PyObject* status) {
    if (!PyObject_HasAttrString(status, "st_file_attributes")) return false;
    return (number(status, "st_file_attributes") & kReparsePoint) != 0;
}

// The system's way with files: POSIX (users, modes, descriptors of folders)
// or Windows (a folder of the user's profile, reached by its path).
struct System {
    Ref os;
    Ref os_path;
    bool posix = false;
    unsigned long euid = 0;

    System() : os(pyref::import("os")), os_path(attr(os.get(), "path")) {
        if (PyObject_HasAttrString(os.get(), "geteuid")) {
            Ref supports = attr(os.get(), "supports_dir_fd");
            Ref open = attr(os.get(), "open");
            posix = pyref::check(PySequence_Contains(supports.get(), open.get())) == 1;
        }
        if (posix) {
            Ref uid = call_method(os.get(), "geteuid");
            euid = PyLong_AsUnsignedLong(uid.get());
            if (PyErr_Occurred()) throw PyErrorSet{};
        }
    }

    Ref join(PyObject* a, const char* b) const {
        return call_method(os_path.get(), "join", a, from_utf8(b).get());
    }

    // os.environ.get(name) when it is an absolute path, else no Ref.
    Ref absolute_setting(const char* name) const {
        // (Not named environ: the Windows C runtime's headers make that a macro.)
        Ref settings = attr(os.get(), "environ");
        Ref value = call_method(settings.get(), "get", from_utf8(name).get());
        if (!PyUnicode_Check(value.get()) || PyUnicode_GetLength(value.get()) == 0) return Ref();
        if (!pyref::truth(call_method(os_path.get(), "isabs", value.get()).get())) return Ref();
        return value;
    }

    // `path` if it is a folder of this user (a link to one counts: a home
    // folder may well be one), else no Ref.
    Ref own_folder(const Ref& path) const {
        if (!path) return Ref();
        Ref status;
        if (!quietly([&] { status = call_method(os.get(), "stat", path.get()); })) return Ref();
        if (!is_directory(number(status.get(), "st_mode"))) return Ref();
        if (number(status.get(), "st_uid") != euid) return Ref();
        return path;
    }

    // The user's home: $HOME if it is an absolute path to a folder of the
    // user's own, else the home that the password database names if that
    // is one; else none (a service account, a HOME inherited from another user).
    Ref home() const {
        Ref found = own_folder(absolute_setting("HOME"));
        if (found) return found;
        Ref listed;
        quietly([&] {
            Ref pwd = pyref::import("pwd");
            Ref entry = call_method(pwd.get(), "getpwuid", Ref::steal(PyLong_FromUnsignedLong(euid)).get());
            listed = attr(entry.get(), "pw_dir");
            if (!PyUnicode_Check(listed.get())) listed = Ref();
        });
        return own_folder(listed);
    }
};

// A folder the journal may live in: its path, the folder whose missing parts
// may be made for it (0700), and once opened, its descriptor.
struct Folder {
    Ref path;
    Ref parent;
    Ref fd;
};

// Where this user's journals may live, in the order tried: on POSIX systems
// $XDG_STATE_HOME/corvane, or ~/.local/state/corvane of a home that is the
// user's own; then corvane-<uid> in the temporary folder, for a user with no
// home of their own. On Windows %LOCALAPPDATA%\Corvane.
std::vector<Folder> candidates(const System& sys) {
    std::vector<Folder> found;
    if (!sys.posix) {
        Ref local = sys.absolute_setting("LOCALAPPDATA");
        if (local) found.push_back({sys.join(local.get(), "Corvane"), local, Ref()});
        return found;
    }
    Ref state = sys.absolute_setting("XDG_STATE_HOME");
    if (!state) {
        Ref home = sys.home();
        if (home) state = sys.join(sys.join(home.get(), ".local").get(), "state");
    }
    if (state) found.push_back({sys.join(state.get(), "corvane"), state, Ref()});
    quietly([&] {
        Ref temporary = call_method(pyref::import("tempfile").get(), "gettempdir");
        Ref leaf = Ref::steal(PyUnicode_FromFormat("corvane-%lu", sys.euid));
        found.push_back({call_method(sys.os_path.get(), "join", temporary.get(), leaf.get()),
                         Ref(), Ref()});
    });
    return found;
}

void close_fd_quietly(PyObject* os, Ref& fd) noexcept {
    if (!fd) return;
    PyObject* pending = PyErr_GetRaisedException();
    Ref result = Ref::steal_or_null(PyObject_CallMethod(os, "close", "O", fd.get()));
    if (!result) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    fd = Ref();
}

// Opens `folder` for use, making it first if `create`: on POSIX systems
// only a real folder (no link) owned by this user, reached through a
// descriptor so that nothing can swap it afterwards, and set to 0700 if it
// was not; on Windows a folder that is no link or junction. False if it
// cannot be had.
bool open_folder(const System& sys, Folder& folder, bool create) {
    PyObject* os = sys.os.get();
    if (create) {
        if (folder.parent) {
            quietly([&] {
                call_kw(attr(os, "makedirs").get(), {folder.parent.get(), from_long(0700).get()},
                        {{"exist_ok", Py_True}});
            });
        }
        quietly([&] { call_method(os, "mkdir", folder.path.get(), from_long(0700).get()); });
    }
    if (!sys.posix) {
        Ref status;
        if (!quietly([&] { status = call_method(os, "lstat", folder.path.get()); })) return false;
        return is_directory(number(status.get(), "st_mode")) && !is_reparse_point(status.get());
    }
    const long flags = os_flag(os, "O_RDONLY") | os_flag(os, "O_DIRECTORY") |
                       os_flag(os, "O_NOFOLLOW") | os_flag(os, "O_CLOEXEC");
    Ref fd;
    if (!quietly([&] { fd = call_method(os, "open", folder.path.get(), from_long(flags).get()); }))
        return false;
    bool usable = false;
    quietly([&] {
        Ref status = call_method(os, "fstat", fd.get());
        const unsigned long mode = number(status.get(), "st_mode");
        if (!is_directory(mode) || number(status.get(), "st_uid") != sys.euid) return;
        if ((mode & 0777UL) != 0700UL) call_method(os, "fchmod", fd.get(), from_long(0700).get());
        usable = true;
    });
    if (!usable) {
        close_fd_quietly(os, fd);
        return false;
    }
    folder.fd = fd;
    return true;
}

// os.<fn>(entry, *rest) for an entry of `folder`: by the folder's
// descriptor where there is one, else by the joined path.
Ref in_folder(const System& sys, const char* fn, const Folder& folder, PyObject* entry,
              std::initializer_list<PyObject*> rest = {}, bool follow = true) {
    std::vector<PyObject*> args;
    Ref full;
    if (folder.fd) {
        args.push_back(entry);
    } else {
        full = call_method(sys.os_path.get(), "join", folder.path.get(), entry);
        args.push_back(full.get());
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return call_kw(attr(sys.os.get(), fn).get(), args,
                   {{"dir_fd", folder.fd ? folder.fd.get() : nullptr},
                    {"follow_symlinks", follow ? nullptr : Py_False}});
}

Ref utf8_bytes(PyObject* text) {
    return Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"));
}

// page-<32 hex digits of the SHA-256 of the page's real path>.journal
Ref journal_name(PyObject* real) {
    Ref digest = call_method(call_method(pyref::import("hashlib").get(), "sha256",
                                         utf8_bytes(real).get()).get(),
                             "hexdigest");
    Ref stem = Ref::steal(PyUnicode_Substring(digest.get(), 0, 32));
    return Ref::steal(PyUnicode_FromFormat("page-%U.journal", stem.get()));
}

Ref identity_of(PyObject* status) {
    return Ref::steal(PyTuple_Pack(2, attr(status, "st_dev").get(), attr(status, "st_ino").get()));
}

void write_all(PyObject* os, PyObject* fd, PyObject* data) {
    const Py_ssize_t total = PyBytes_GET_SIZE(data);
    Py_ssize_t done = 0;
    while (done < total) {
        Ref part = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data) + done, total - done));
        Ref wrote = call_method(os, "write", fd, part.get());
        const Py_ssize_t n = PyLong_AsSsize_t(wrote.get());
        if (n < 0 && PyErr_Occurred()) throw PyErrorSet{};
        if (n <= 0) {
            PyErr_SetString(PyExc_OSError, "the journal took no more bytes");
            throw PyErrorSet{};
        }
        done += n;
    }
}

Ref fcntl_or_null() {
    PyObject* found = PyImport_ImportModule("fcntl");
    if (found != nullptr) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrorSet{};
    PyErr_Clear();
    return Ref();
}

// flock(fd, LOCK_EX | LOCK_NB): true when this process holds the lock now.
bool lock_exclusively(PyObject* fcntl, PyObject* fd) {
    Ref flags = Ref::steal(PyNumber_Or(attr(fcntl, "LOCK_EX").get(), attr(fcntl, "LOCK_NB").get()));
    return quietly([&] { call_method(fcntl, "flock", fd, flags.get()); });
}

}  // namespace

Journal Journal::write(PyObject* real, PyObject* old, PyObject* fresh) {
    Journal journal;
    quietly([&] {
        System sys;
        PyObject* os = sys.os.get();
        Ref name = journal_name(real);
        for (Folder& folder : candidates(sys)) {
            if (!open_folder(sys, folder, true)) continue;
            // The first folder that is the user's is the one: what happens in it is final.
            journal.os_ = sys.os;
            journal.folder_ = folder.path;
            journal.folder_fd_ = folder.fd;
            const long flags = os_flag(os, "O_WRONLY") | os_flag(os, "O_CREAT") |
                               os_flag(os, "O_EXCL") | os_flag(os, "O_NOFOLLOW") |
                               os_flag(os, "O_CLOEXEC") | os_flag(os, "O_BINARY") |
                               os_flag(os, "O_NOINHERIT");
            Ref fd;
            if (!quietly([&] {
                    fd = in_folder(sys, "open", folder, name.get(),
                                   {from_long(flags).get(), from_long(0600).get()});
                })) {
                // Another rewrite of this page holds the name, or the folder
                // takes no file: no journal.
                journal.close();
                return;
            }
            journal.name_ = name;
            journal.fd_ = fd;
            if (!quietly([&] {
                    journal.identity_ = identity_of(call_method(os, "fstat", fd.get()).get());
                    Ref fcntl = fcntl_or_null();
                    if (fcntl && !lock_exclusively(fcntl.get(), fd.get())) {
                        PyErr_SetString(PyExc_OSError, "the new journal is held by another process");
                        throw PyErrorSet{};
                    }
                    Ref header = Ref::steal(PyUnicode_FromFormat(
                        "%s\n%U\n%zd\n%zd\n", kMagic, real, PyBytes_GET_SIZE(old),
                        PyBytes_GET_SIZE(fresh)));
                    write_all(os, fd.get(), utf8_bytes(header.get()).get());
                    write_all(os, fd.get(), old);
                    write_all(os, fd.get(), fresh);
                    call_method(os, "fsync", fd.get());
                    // Its name on disk too, so that a crash leaves it findable.
                    if (folder.fd) quietly([&] { call_method(os, "fsync", folder.fd.get()); });
                    if (!fcntl) {
                        // Windows: a locked first byte, which no other
                        // process can read while this one holds it.
                        quietly([&] {
                            Ref msvcrt = pyref::import("msvcrt");
                            call_method(os, "lseek", fd.get(), from_long(0).get(),
                                        from_long(0).get());
                            call_method(msvcrt.get(), "locking", fd.get(),
                                        attr(msvcrt.get(), "LK_NBLCK").get(), from_long(1).get());
                        });
                    }
                })) {
                journal.remove();
            }
            return;
        }
    });
    if (!journal.fd_) journal.close();
    return journal;
}

Journal Journal::find(PyObject* real) {
    Journal journal;
    quietly([&] {
        System sys;
        PyObject* os = sys.os.get();
        Ref name = journal_name(real);
        for (Folder& folder : candidates(sys)) {
            Journal here;
            if (!open_folder(sys, folder, false)) continue;
            here.os_ = sys.os;
            here.folder_ = folder.path;
            here.folder_fd_ = folder.fd;
            here.name_ = name;
            if (!sys.posix) {
                // No descriptors of folders here: what the name holds is
                // looked at first, and a link or junction is not followed.
                Ref status;
                if (!quietly([&] { status = in_folder(sys, "lstat", folder, name.get()); })) continue;
                if (!is_regular(number(status.get(), "st_mode")) || is_reparse_point(status.get()))
                    continue;
            }
            const long flags = os_flag(os, "O_RDONLY") | os_flag(os, "O_NOFOLLOW") |
                               os_flag(os, "O_NONBLOCK") | os_flag(os, "O_CLOEXEC") |
                               os_flag(os, "O_BINARY") | os_flag(os, "O_NOINHERIT");
            Ref fd;
            if (!quietly([&] {
                    fd = in_folder(sys, "open", folder, name.get(), {from_long(flags).get()});
                }))
                continue;
            here.fd_ = fd;
            Ref status = call_method(os, "fstat", fd.get());
            const unsigned long mode = number(status.get(), "st_mode");
            // Another user's file (or no file) is none of this installer's business.
            if (!is_regular(mode)) continue;
            if (sys.posix && number(status.get(), "st_uid") != sys.euid) continue;
            here.identity_ = identity_of(status.get());
            const bool trusted = !sys.posix || (mode & 0022UL) == 0;
            Ref fcntl = fcntl_or_null();
            // Held by a rewrite under way: that rewrite removes it.
            if (fcntl && !lock_exclusively(fcntl.get(), fd.get())) return;
            Ref data;
            if (!quietly([&] {
                    Ref file = call_kw(attr(pyref::import("io").get(), "open").get(),
                                       {fd.get(), from_utf8("rb").get(), from_long(0).get()},
                                       {{"closefd", Py_False}});
                    pyref::closing(file.get(), [&] { data = call_method(file.get(), "readall"); });
                }))
                return;  // unreadable (on Windows: locked by its writer)
            bool usable = trusted && PyBytes_Check(data.get());
            Ref parts;
            Py_ssize_t no = -1, nf = -1;
            if (usable) {
                // magic, path, old size, new size, then the two pages.
                parts = call_method(data.get(), "split", Ref::steal(PyBytes_FromString("\n")).get(),
                                    from_long(4).get());
                usable = PyList_Check(parts.get()) && PyList_GET_SIZE(parts.get()) == 5;
            }
            if (usable) {
                Ref magic = Ref::steal(PyBytes_FromString(kMagic));
                usable = pyref::compare(PyList_GET_ITEM(parts.get(), 0), Py_EQ, magic.get()) &&
                         pyref::compare(PyList_GET_ITEM(parts.get(), 1), Py_EQ,
                                        utf8_bytes(real).get());
            }
            if (usable) {
                usable = quietly([&] {
                    Ref a = Ref::steal(PyNumber_Long(PyList_GET_ITEM(parts.get(), 2)));
                    Ref b = Ref::steal(PyNumber_Long(PyList_GET_ITEM(parts.get(), 3)));
                    no = PyLong_AsSsize_t(a.get());
                    nf = PyLong_AsSsize_t(b.get());
                    if (PyErr_Occurred()) throw PyErrorSet{};
                });
                PyObject* both = PyList_GET_ITEM(parts.get(), 4);  // borrowed from our list
                usable = usable && no >= 0 && nf >= 0 && PyBytes_GET_SIZE(both) == no + nf;
                if (usable) {
                    here.old_ = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(both), no));
                    here.fresh_ =
                        Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(both) + no, nf));
                }
            }
            if (usable) {
                journal = std::move(here);
                return;
            }
            // The user's own file, but nothing to believe: a stale one goes.
            here.remove();
        }
    });
    return journal;
}

void Journal::remove() noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        if (fd_) {
            System sys;
            Folder folder{folder_, Ref(), folder_fd_};
            if (folder_fd_) {
                // Only this very journal: a file put at its name since stays.
                quietly([&] {
                    if (!identity_) return;
                    Ref status = in_folder(sys, "stat", folder, name_.get(), {}, false);
                    if (pyref::compare(identity_of(status.get()).get(), Py_EQ, identity_.get()))
                        in_folder(sys, "unlink", folder, name_.get());
                });
                close();
            } else {
                // Windows removes no file that is still open.
                close();
                quietly([&] { in_folder(sys, "unlink", folder, name_.get()); });
            }
        }
    } catch (const PyErrorSet&) {
        // An interrupt while cleaning up: the journal may stay, to be judged later.
    }
    close();
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

void Journal::close() noexcept {
    if (!os_) return;
    close_fd_quietly(os_.get(), fd_);
    close_fd_quietly(os_.get(), folder_fd_);
}

Journal::~Journal() { close(); }

}  // namespace installer
