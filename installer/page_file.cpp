#include "page_file.hpp"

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
    PyObject* result = arg == nullptr ? PyObject_CallMethod(obj, name, nullptr)
                                      : PyObject_CallMethod(obj, name, "O", arg);
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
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

}  // namespace

Ref page_path(PyObject* module, PyObject* file_path) {
    Ref os = globals::lookup(module, "os");
    return call_method(os.get(), "fspath", file_path);
}

Ref read_lines(PyObject* module, PyObject* path) {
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

// The plain rewrite, for what is no regular file (a device, a pipe): there is
// no page to lose, and such a file must not be swapped for a regular one.
void write_in_place(PyObject* module, PyObject* path, PyObject* lines) {
    Ref open = globals::lookup(module, "open");
    Ref file = call(open.get(), path, from_utf8("w").get());
    pyref::closing(file.get(), [&] {
        Ref write = attr(file.get(), "write");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
            Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
            call(write.get(), line.get());
        }
    });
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
    const unsigned long file_mode = PyLong_AsUnsignedLong(st_mode.get());
    if (PyErr_Occurred()) throw PyErrorSet{};
    if ((file_mode & 0170000UL) != 0100000UL) {
        write_in_place(module, path, lines);
        return;
    }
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
                write_in_place(module, path, lines);
                return;
            }
            if (attempt >= 8 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
    }

    try {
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
