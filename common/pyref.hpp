// Owned references and error propagation for code that talks to the interpreter.
//
// Every owned PyObject* lives in a Ref; a C API call that fails (returns NULL
// or -1 with an exception set) is turned into a PyErrorSet throw right where
// it happens, and the exception is translated back into a NULL return at the
// module boundary by `guarded`. The Python exception itself stays set in the
// interpreter the whole way, so the caller sees the very object that was raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pyref {

// Thrown when the interpreter's error indicator is set and must propagate.
struct PyErrorSet {};

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes ownership of a new reference; NULL means the call that made it failed.
    static Ref steal(PyObject* p) {
        if (p == nullptr) throw PyErrorSet{};
        return Ref(p);
    }
    // Takes ownership of a new reference that may legitimately be NULL.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A -1 return of the C API with an exception set.
inline int check(int status) {
    if (status < 0 && PyErr_Occurred()) throw PyErrorSet{};
    return status;
}

inline Ref attr(PyObject* obj, const char* name) {
    return Ref::steal(PyObject_GetAttrString(obj, name));
}

// obj.name(*args), with the attribute looked up now.
template <class... Args>
Ref call_method(PyObject* obj, const char* name, Args... args) {
    Ref fn = attr(obj, name);
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(
        fn.get(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(
        callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The exception in flight, taken out of the error indicator while handler or
// clean-up code talks to the interpreter, as an except or finally block of
// Python code holds it.
class InFlight {
public:
    InFlight() noexcept : exc_(PyErr_GetRaisedException()) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { Py_XDECREF(exc_); }

    PyObject* get() const noexcept { return exc_; }

    // Runs handler or clean-up code; an exception it raises goes on in place
    // of this one, with this one as its context, as the interpreter chains
    // an exception raised inside an except or finally block.
    template <class Body>
    void handle(Body&& body) {
        try {
            body();
        } catch (const PyErrorSet&) {
            PyObject* later = PyErr_GetRaisedException();
            if (later != exc_) PyException_SetContext(later, std::exchange(exc_, nullptr));
            PyErr_SetRaisedException(later);
            throw;
        }
    }

    // Puts it back and lets it propagate on, as the end of a finally block does.
    [[noreturn]] void rethrow() {
        PyErr_SetRaisedException(std::exchange(exc_, nullptr));
        throw PyErrorSet{};
    }

private:
    PyObject* exc_;
};

// `with file: body()` for a file object: it is closed on every way out. A
// close that fails while an error is on its way out takes over, with that
// error as its context, as it does at the exit of a with block.
template <class Body>
void closing(PyObject* file, Body&& body) {
    try {
        body();
    } catch (const PyErrorSet&) {
        InFlight error;
        error.handle([&] { call_method(file, "close"); });
        error.rethrow();
    }
    call_method(file, "close");
}

// A type's name as the interpreter's own messages show it ("int",
// "_random.Random"). CPython 3.12 offers no call for it (PyType_GetName gives
// the bare name; the %T format arrives in 3.13), so this is the one place
// that reads a CPython structure directly: `tp_name`, a field of
// PyTypeObject in 3.12's non-limited API (Include/cpython/object.h), a
// NUL-terminated UTF-8 string that lives as long as the type.
inline const char* type_name(PyTypeObject* type) noexcept { return type->tp_name; }

inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// `a op b` as Python code writes it, op one of Py_LT, Py_LE, Py_EQ, Py_NE,
// Py_GT, Py_GE: the rich comparison, then the truth of whatever it returned.
// An object compared with itself is asked like any other, so an `==` that is
// always false says so even of the same object. (PyObject_RichCompareBool
// takes the same object as equal without asking; Python itself does that only
// inside containment tests and searches such as `x in (1, 2, 3)`,
// list.index and dict keys, never for an operator.)
inline bool compare(PyObject* a, int op, PyObject* b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return truth(result.get());
}

inline Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// module.name = value, as a module body's assignment binds it.
inline void bind(PyObject* module, const char* name, const Ref& value) {
    check(PyModule_AddObjectRef(module, name, value.get()));
}

inline Ref str_of(PyObject* obj) { return Ref::steal(PyObject_Str(obj)); }
inline Ref from_utf8(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }
inline Ref from_long(long value) { return Ref::steal(PyLong_FromLong(value)); }
inline Ref from_double(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// A (self, args, kwargs) function as a method table holds it. The table
// has one pointer type, PyCFunction; the flags METH_VARARGS | METH_KEYWORDS
// tell the interpreter the real signature. The way through void (*)() is
// the one function pointer conversion compilers take without a warning.
inline PyCFunction with_keywords(PyCFunctionWithKeywords fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// try: body() except Exception as error: handler(error). An ordinary
// exception (an Exception subclass) raised by the body goes to the handler,
// which sees it as `error.get()` while it runs and may raise in its turn
// (with it as the context); KeyboardInterrupt, SystemExit and the like pass
// through, as they pass an `except Exception`. True when the body finished.
template <class Body, class Handler>
bool except_exception(Body&& body, Handler&& handler) {
    try {
        body();
        return true;
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        InFlight error;
        error.handle([&] { handler(static_cast<const InFlight&>(error)); });
        return false;
    }
}

// The same with nothing done for it: the exception is dropped.
template <class Body>
bool except_exception(Body&& body) {
    return except_exception(std::forward<Body>(body), [](const InFlight&) {});
}

// ---- the module boundary ----

// The hook of a boundary with no C++ exceptions of its own.
struct NoOwnExceptions {
    void operator()() const {}
};

namespace detail {

// Sets the Python error for the C++ exception being handled; called from a
// catch block only. `own` goes first: it rethrows the exception, turns the
// ones it knows into a Python error and throws PyErrorSet once that is set,
// and lets any other through (or returns). A C++ exception that is no
// Python error by then is a fault of the module: SystemError, as the
// interpreter names its own faults.
template <class Own>
void set_error_from_exception(Own& own) noexcept {
    try {
        own();
        throw;
    } catch (const PyErrorSet&) {
        // set where it was thrown
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an unknown C++ exception");
    }
}

}  // namespace detail

// Runs the body of a module function and translates C++ failures at the
// boundary: a PyErrorSet leaves its Python exception set, the module's own
// exceptions go through `own` (see detail::set_error_from_exception), the
// rest become MemoryError or SystemError.
template <class Body, class Own = NoOwnExceptions>
PyObject* guarded(Body&& body, Own own = {}) noexcept {
    try {
        return body().release();
    } catch (...) {
        detail::set_error_from_exception(own);
        return nullptr;
    }
}

// Same for an exec slot or another int-returning entry.
template <class Body, class Own = NoOwnExceptions>
int guarded_status(Body&& body, Own own = {}) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        detail::set_error_from_exception(own);
        return -1;
    }
}

}  // namespace pyref
