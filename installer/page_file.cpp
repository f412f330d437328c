#include "page_file.hpp"

#include "journal.hpp"

#include <chrono>
#include <thread>

namespace installer {

using pyref::attr;
using pyref::call;
using pyref::call_method;
using pyref::from_long;
using pyref::from_utf8;
using pyref::PyErrorSet;

namespace {

using pyref::InFlight;

// obj.name() for clean-up: whatever it raises is dropped.
void call_quietly(PyObject* obj, const char* name, PyObject* arg = nullptr) {
    Ref result = Ref::steal_or_null(arg == nullptr ? PyObject_CallMethod(obj, name, nullptr)
                                                   : PyObject_CallMethod(obj, name, "O", arg));
    if (!result) PyErr_Clear();
}

Ref concat(PyObject* a, PyObject* b) { return Ref::steal(PyUnicode_Concat(a, b)); }

// The temporary file's name: hidden, recognisably the page's, and short
// enough for any file system whatever the page's own name is.
Ref temporary_name(PyObject* os, PyObject* name) {
    constexpr Py_ssize_t kept = 64;
    Py_ssize_t length = PyUnicode_GetLength(name);
    if (length < 0) throw PyErrorSet{};
    Ref stem = Ref::steal(PyUnicode_Substring(name, 0, length < kept ? length : kept));
    Ref token = call_method(call_method(os, "urandom", from_long(6).get()).get(), "hex");
    Ref dotted = concat(from_utf8(".").get(), stem.get());
    dotted = concat(dotted.get(), from_utf8(".").get());
    dotted = concat(dotted.get(), token.get());
    return concat(dotted.get(), from_utf8(".tmp").get());
}

// What a file mode is, for the message that refuses it.
const char* file_kind(unsigned long mode) {
    switch (mode & 0170000UL) {
        case 0010000UL: return "a named pipe";
        case 0020000UL: return "a device";
        case 0060000UL: return "a device";
        case 0140000UL: return "a socket";
        default: return "no regular file";
    }
}

unsigned long mode_of(PyObject* status) {
    Ref st_mode = attr(status, "st_mode");
    const unsigned long mode = PyLong_AsUnsignedLong(st_mode.get());
    if (PyErr_Occurred()) throw PyErrorSet{};
    return mode;
}

bool is_regular(unsigned long mode) { return (mode & 0170000UL) == 0100000UL; }
bool is_directory(unsigned long mode) { return (mode & 0170000UL) == 0040000UL; }

// A page that is a pipe, a device or a socket is refused before it is opened:
// reading a pipe with no writer would wait for ever, and a device has no
// page to edit. The message is an OSError's, as for other file problems.
[[noreturn]] void refuse_irregular(PyObject* path, unsigned long mode) {
    PyErr_Format(PyExc_OSError, "%R is %s, not a regular file", path, file_kind(mode));
    throw PyErrorSet{};
}

// Defined with the journal, below.
void recover_from_journal(PyObject* page);

// A temporary file of this installer's naming (see temporary_name) that no
// import has touched for this long is left over from one that was killed.
constexpr double kStaleSeconds = 15 * 60;

bool is_token(PyObject* text) {
    if (PyUnicode_GetLength(text) != 12) return false;
    for (Py_ssize_t i = 0; i < 12; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether another process holds the lock that a writing import keeps on its
// temporary file. Where there are no advisory locks (Windows), an open file
// cannot be removed anyway, so the removal itself is the test.
bool locked_by_another(PyObject* os, PyObject* candidate, PyObject* fcntl) {
    if (fcntl == nullptr) return false;
    Ref fd = call_method(os, "open", candidate, attr(os, "O_RDONLY").get());
    bool locked = false;
    try {
        Ref flags = Ref::steal(PyNumber_Or(attr(fcntl, "LOCK_EX").get(),
                                           attr(fcntl, "LOCK_NB").get()));
        try {
            call_method(fcntl, "flock", fd.get(), flags.get());
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
            PyErr_Clear();
            locked = true;
        }
    } catch (const PyErrorSet&) {
        InFlight failure;
        call_quietly(os, "close", fd.get());
        failure.rethrow();
    }
    call_method(os, "close", fd.get());
    return locked;
}

Ref fcntl_or_null() {
    PyObject* found = PyImport_ImportModule("fcntl");
    if (found != nullptr) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrorSet{};
    PyErr_Clear();
    return Ref();
}

// Removes this page's temporary files that an earlier import left behind
// when it was killed: only names of the installer's own pattern
// (".<page name, at most 64 characters>.<12 hex digits>.tmp"), only regular
// files, untouched for kStaleSeconds and not locked by a writer. The
// interpreter's own os is used, not the module's binding: this is
// housekeeping, and a failure in it never stops the edit.
void remove_stale_temporaries(PyObject* page) {
    pyref::except_exception([&] {
        Ref os = pyref::import("os");
        Ref os_path = attr(os.get(), "path");
        Ref real = call_method(os.get(), "fsdecode",
                               call_method(os_path.get(), "realpath", page).get());
        Ref parts = call_method(os_path.get(), "split", real.get());
        PyObject* folder = PyTuple_GetItem(parts.get(), 0);  // borrowed
        PyObject* name = PyTuple_GetItem(parts.get(), 1);    // borrowed
        if (folder == nullptr || name == nullptr) throw PyErrorSet{};
        constexpr Py_ssize_t kept = 64;
        const Py_ssize_t length = PyUnicode_GetLength(name);
        if (length < 0) throw PyErrorSet{};
        Ref stem = Ref::steal(PyUnicode_Substring(name, 0, length < kept ? length : kept));
        Ref prefix = concat(concat(from_utf8(".").get(), stem.get()).get(), from_utf8(".").get());
        const Py_ssize_t prefix_length = PyUnicode_GetLength(prefix.get());
        Ref suffix = from_utf8(".tmp");
        Ref listed = call_method(os.get(), "listdir", folder);
        Ref entries = Ref::steal(PySequence_List(listed.get()));
        Ref now = call_method(pyref::import("time").get(), "time");
        const double now_seconds = PyFloat_AsDouble(now.get());
        if (PyErr_Occurred()) throw PyErrorSet{};
        Ref fcntl = fcntl_or_null();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
            PyObject* entry = PyList_GET_ITEM(entries.get(), i);  // borrowed from our list
            if (!PyUnicode_Check(entry)) continue;
            const Py_ssize_t entry_length = PyUnicode_GetLength(entry);
            if (entry_length != prefix_length + 12 + 4) continue;
            if (PyUnicode_Tailmatch(entry, prefix.get(), 0, entry_length, -1) != 1) continue;
            if (PyUnicode_Tailmatch(entry, suffix.get(), 0, entry_length, 1) != 1) continue;
            Ref token = Ref::steal(PyUnicode_Substring(entry, prefix_length, prefix_length + 12));
            if (!is_token(token.get())) continue;
            // One file that cannot be looked at or removed leaves the others to try.
            pyref::except_exception([&] {
                Ref candidate = call_method(os_path.get(), "join", folder, entry);
                Ref status = call_method(os.get(), "lstat", candidate.get());
                if (!is_regular(mode_of(status.get()))) return;
                const double mtime = PyFloat_AsDouble(attr(status.get(), "st_mtime").get());
                if (PyErr_Occurred()) throw PyErrorSet{};
                if (now_seconds - mtime < kStaleSeconds) return;
                if (locked_by_another(os.get(), candidate.get(), fcntl.get())) return;
                call_method(os.get(), "remove", candidate.get());
            });
        }
    });
}

// A writing import's lock on its temporary file, for remove_stale_temporaries
// of another process. Best effort: without advisory locks there is none.
void lock_quietly(PyObject* file) {
    pyref::except_exception([&] {
        Ref fcntl = fcntl_or_null();
        if (!fcntl) return;
        Ref fd = call_method(file, "fileno");
        Ref flags = Ref::steal(PyNumber_Or(attr(fcntl.get(), "LOCK_EX").get(),
                                           attr(fcntl.get(), "LOCK_NB").get()));
        call_method(fcntl.get(), "flock", fd.get(), flags.get());
    });
}

}  // namespace

Ref page_path(PyObject* module, PyObject* file_path) {
    Ref os = globals::lookup(module, "os");
    return call_method(os.get(), "fspath", file_path);
}

Ref read_lines(PyObject* module, PyObject* path) {
    // A directory is left to open, whose error names it as the interpreter does.
    Ref os = globals::lookup(module, "os");
    Ref status = call_method(os.get(), "stat", path);
    const unsigned long mode = mode_of(status.get());
    if (!is_regular(mode) && !is_directory(mode)) refuse_irregular(path, mode);
    if (is_regular(mode)) recover_from_journal(path);
    remove_stale_temporaries(path);
    Ref open = globals::lookup(module, "open");
    Ref file = call(open.get(), path, from_utf8("r").get());
    Ref lines;
    pyref::closing(file.get(), [&] {
        lines = call_method(file.get(), "readlines");
        // Our own list, whatever readlines handed back.
        lines = Ref::steal(PySequence_List(lines.get()));
    });
    return lines;
}

namespace {

// The new content as bytes, encoded as open(path, 'w') would write it: the
// same default encoding and line ends, the same errors for what cannot be
// written (a line that is no str, a character the encoding lacks).
Ref encoded(PyObject* lines) {
    Ref io = pyref::import("io");
    Ref buffer = call_method(io.get(), "BytesIO");
    Ref text = call(attr(io.get(), "TextIOWrapper").get(), buffer.get());
    Ref write = attr(text.get(), "write");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
        Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
        call(write.get(), line.get());
    }
    call_method(text.get(), "flush");
    Ref bytes = call_method(buffer.get(), "getvalue");
    call_method(text.get(), "detach");
    return bytes;
}

Py_ssize_t bytes_size(PyObject* bytes) {
    const Py_ssize_t n = PyBytes_Size(bytes);
    if (n < 0) throw PyErrorSet{};
    return n;
}

Ref slice(PyObject* bytes, Py_ssize_t from, Py_ssize_t to) {
    return Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(bytes) + from, to - from));
}

// file.seek(offset); file.write(data) to its end, a short write continued;
// `reached` follows the furthest offset written, also when a write fails.
void write_at(PyObject* file, Py_ssize_t offset, PyObject* data, Py_ssize_t& reached) {
    Ref position = Ref::steal(PyLong_FromSsize_t(offset));
    call_method(file, "seek", position.get());
    const Py_ssize_t total = bytes_size(data);
    Py_ssize_t done = 0;
    while (done < total) {
        Ref part = slice(data, done, total);
        Ref wrote = call_method(file, "write", part.get());
        const Py_ssize_t n = wrote.get() == Py_None ? 0 : PyLong_AsSsize_t(wrote.get());
        if (n < 0 && PyErr_Occurred()) throw PyErrorSet{};
        if (n <= 0) {
            PyErr_SetString(PyExc_OSError, "the page took no more bytes");
            throw PyErrorSet{};
        }
        done += n;
        if (offset + done > reached) reached = offset + done;
    }
}

// --- the journal of an in-place rewrite ---------------------------------------
//
// A page rewritten in place has no swap to make it all-or-nothing, and a kill
// during the write (which the system may cut short at any page of memory)
// would leave the new beginning before the old end. So before the first byte
// goes in, the old and the new page are written, and flushed to disk, to a
// journal in a private folder of the user (see journal.hpp); it is removed
// once the page is whole again. A later edit of the page that finds a journal
// it believes puts the old page back if the page is exactly a mix of the two
// (every byte the old or the new one at its place, its length between
// theirs: what a write stopped part-way leaves, also when a crash kept only
// some of its blocks), and otherwise leaves the page as it is; either way the
// journal goes.

Ref open_binary(const char* mode, PyObject* path) {
    return call(attr(pyref::import("io").get(), "open").get(), path, from_utf8(mode).get(),
                from_long(0).get());
}

Ref read_all(PyObject* path) {
    Ref file = open_binary("rb", path);
    Ref data;
    pyref::closing(file.get(), [&] { data = call_method(file.get(), "readall"); });
    if (!PyBytes_Check(data.get())) {
        PyErr_SetString(PyExc_TypeError, "a file did not read as bytes");
        throw PyErrorSet{};
    }
    return data;
}

Ref real_path(PyObject* os, PyObject* path) {
    return call_method(os, "fsdecode", call_method(attr(os, "path").get(), "realpath", path).get());
}

// Whether `page` is a mix of `old` and `fresh` that is neither: what a write
// of one over the other stopped part-way leaves.
bool torn_between(PyObject* page, PyObject* old, PyObject* fresh) {
    const Py_ssize_t np = PyBytes_GET_SIZE(page), no = PyBytes_GET_SIZE(old),
                     nf = PyBytes_GET_SIZE(fresh);
    const char* p = PyBytes_AS_STRING(page);
    const char* o = PyBytes_AS_STRING(old);
    const char* f = PyBytes_AS_STRING(fresh);
    const Py_ssize_t shortest = no < nf ? no : nf, longest = no < nf ? nf : no;
    if (np < shortest || np > longest) return false;
    bool like_old = np == no, like_fresh = np == nf;
    for (Py_ssize_t i = 0; i < np; ++i) {
        const bool from_old = i < no && p[i] == o[i];
        const bool from_fresh = i < nf && p[i] == f[i];
        if (!from_old && !from_fresh) return false;
        like_old = like_old && from_old;
        like_fresh = like_fresh && from_fresh;
    }
    return !like_old && !like_fresh;
}

// A journal left by a killed rewrite of this page, dealt with (see above).
// Never stops the edit: a journal that cannot be read or used is left be,
// and so is one whose old page cannot be put back.
void recover_from_journal(PyObject* page) {
    pyref::except_exception([&] {
        Ref os = pyref::import("os");
        Ref real = real_path(os.get(), page);
        Journal journal = Journal::find(real.get());
        if (!journal) return;
        PyObject* old = journal.old_page();
        Ref now = read_all(real.get());
        if (torn_between(now.get(), old, journal.new_page())) {
            Ref file = open_binary("r+b", real.get());
            pyref::closing(file.get(), [&] {
                Py_ssize_t ignored = 0;
                write_at(file.get(), 0, old, ignored);
                call_method(file.get(), "truncate",
                            Ref::steal(PyLong_FromSsize_t(PyBytes_GET_SIZE(old))).get());
                call_method(os.get(), "fsync", call_method(file.get(), "fileno").get());
            });
        }
        journal.remove();
    });
}

// The rewrite for a page whose folder takes no new file: the new content is
// written over the old where it differs, in one write where the system allows,
// without emptying the page first. On any failure the original bytes go back
// over what was written and the page gets its old length again, so the page
// is the old one or the new one whenever the edit returns, whether it worked
// or failed; the failure is then reported as any other. (A reader looking
// while the write is under way can see the new beginning before the old end.)
void rewrite_in_place(PyObject* module, PyObject* os, PyObject* path, PyObject* lines) {
    Ref fresh = encoded(lines);
    Ref open = globals::lookup(module, "open");
    Ref file = call(open.get(), path, from_utf8("r+b").get(), from_long(0).get());
    Ref old;
    Journal journal;
    Py_ssize_t first = 0;
    Py_ssize_t reached = 0;
    bool truncated = false;
    try {
        old = call_method(file.get(), "readall");
        if (!PyBytes_Check(old.get())) {
            PyErr_SetString(PyExc_TypeError, "the page did not read as bytes");
            throw PyErrorSet{};
        }
        const Py_ssize_t old_size = bytes_size(old.get());
        const Py_ssize_t new_size = bytes_size(fresh.get());
        const char* a = PyBytes_AS_STRING(old.get());
        const char* b = PyBytes_AS_STRING(fresh.get());
        const Py_ssize_t common = old_size < new_size ? old_size : new_size;
        while (first < common && a[first] == b[first]) ++first;
        if (first == old_size && first == new_size) {
            call_method(file.get(), "close");
            return;
        }
        reached = first;
        journal = Journal::write(real_path(os, path).get(), old.get(), fresh.get());
        write_at(file.get(), first, slice(fresh.get(), first, new_size).get(), reached);
        if (new_size < old_size) {
            truncated = true;
            call_method(file.get(), "truncate", Ref::steal(PyLong_FromSsize_t(new_size)).get());
        }
        call_method(os, "fsync", call_method(file.get(), "fileno").get());
    } catch (const PyErrorSet&) {
        InFlight failure;
        if (old && PyBytes_Check(old.get())) {
            // The old bytes back where new ones went; none of this writes past
            // what the failed write reached or the old page's end.
            const Py_ssize_t old_size = PyBytes_GET_SIZE(old.get());
            const Py_ssize_t upto = truncated ? old_size : (reached < old_size ? reached : old_size);
            for (int attempt = 0; attempt < 3; ++attempt) {
                try {
                    Py_ssize_t ignored = 0;
                    if (upto > first) write_at(file.get(), first, slice(old.get(), first, upto).get(),
                                               ignored);
                    if (reached > old_size || truncated)
                        call_method(file.get(), "truncate",
                                    Ref::steal(PyLong_FromSsize_t(old_size)).get());
                    call_method(os, "fsync", call_method(file.get(), "fileno").get());
                    break;
                } catch (const PyErrorSet&) {
                    PyErr_Clear();
                }
            }
        }
        call_quietly(file.get(), "close");
        journal.remove();
        failure.rethrow();
    }
    call_method(file.get(), "close");
    journal.remove();
}

// os.replace(temporary, page). Windows refuses to replace a file that another
// program holds open (PermissionError, a sharing violation); such a hold is
// usually short (a virus scanner, the host's page view reloading), so the swap
// is tried again for about a second, with the interpreter free for other
// threads meanwhile. A page still held after that is reported like any other
// failed write: writing into it where it is would give up the swap's promise
// that a failed write never costs the page.
void swap_in(PyObject* os, PyObject* temporary, PyObject* page) {
    constexpr int kTries = 11;
    constexpr std::chrono::milliseconds kPause{100};
    for (int attempt = 1;; ++attempt) {
        try {
            call_method(os, "replace", temporary, page);
            return;
        } catch (const PyErrorSet&) {
            if (attempt == kTries || !PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            PyErr_Clear();
        }
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(kPause);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
    }
}

}  // namespace

void replace_lines(PyObject* module, PyObject* path, PyObject* lines) {
    Ref os = globals::lookup(module, "os");
    Ref os_path = attr(os.get(), "path");

    // The link's target is the file that gets rewritten; the link stays.
    Ref real = call_method(os.get(), "fsdecode",
                           call_method(os_path.get(), "realpath", path).get());
    Ref status = call_method(os.get(), "stat", real.get());
    Ref st_mode = attr(status.get(), "st_mode");
    const unsigned long file_mode = mode_of(status.get());
    if (!is_regular(file_mode)) refuse_irregular(path, file_mode);
    Ref mode = Ref::steal(PyNumber_And(st_mode.get(), from_long(07777).get()));

    // A page that may not be written is refused with the error that opening
    // it for writing gives, before anything is created beside it.
    Ref probe = call_method(os.get(), "open", path, attr(os.get(), "O_WRONLY").get());
    call_method(os.get(), "close", probe.get());

    Ref parts = call_method(os_path.get(), "split", real.get());
    PyObject* folder = PyTuple_GetItem(parts.get(), 0);  // borrowed
    PyObject* name = PyTuple_GetItem(parts.get(), 1);    // borrowed
    if (folder == nullptr || name == nullptr) throw PyErrorSet{};

    // Exclusive creation: a name that happens to exist already is never touched.
    Ref open = globals::lookup(module, "open");
    Ref exclusive = from_utf8("x");
    Ref temporary;
    Ref file;
    for (int attempt = 1;; ++attempt) {
        temporary = call_method(os_path.get(), "join", folder,
                                temporary_name(os.get(), name).get());
        try {
            file = call(open.get(), temporary.get(), exclusive.get());
            break;
        } catch (const PyErrorSet&) {
            if (PyErr_ExceptionMatches(PyExc_PermissionError)) {
                // The folder takes no new file, but the page itself opened
                // for writing above: it is rewritten where it is.
                PyErr_Clear();
                rewrite_in_place(module, os.get(), path, lines);
                return;
            }
            if (attempt >= 8 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
    }

    try {
        lock_quietly(file.get());
        call_method(os.get(), "chmod", temporary.get(), mode.get());
        Ref write = attr(file.get(), "write");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
            // Borrowed from the list; held while write may run arbitrary code.
            Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
            call(write.get(), line.get());
        }
        // On disk before the swap, so a crash leaves either the old page or the new one.
        call_method(file.get(), "flush");
        call_method(os.get(), "fsync", call_method(file.get(), "fileno").get());
        call_method(file.get(), "close");
        swap_in(os.get(), temporary.get(), real.get());
    } catch (const PyErrorSet&) {
        InFlight failure;
        call_quietly(file.get(), "close");
        call_quietly(os.get(), "remove", temporary.get());
        failure.rethrow();
    }
}

}  // namespace installer
