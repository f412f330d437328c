// Global names as the module's own Python code would see them.
//
// A name is looked up at the moment of use, in the module's namespace first
// and then in builtins, never cached: a caller that replaces `print`,
// `round` or a bound module on the module (or in builtins) is honoured at the
// very next use. The builtin wrappers below call whatever the name holds then.
#pragma once

#include "pyref.hpp"

namespace globals {

using pyref::Ref;

// The value bound to `name`, borrowed, or nullptr when neither the namespace
// nor builtins hold it. Never raises: a failing look-up counts as missing.
inline PyObject* find(PyObject* module, PyObject* name) noexcept {
    if (name == nullptr) return nullptr;
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    }
    if (found == nullptr) PyErr_Clear();
    return found;
}

// The value bound to `name`; NameError, worded as the interpreter words it,
// when neither the namespace nor builtins hold it.
inline Ref lookup(PyObject* module, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    }
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw pyref::PyErrorSet{};
    }
    return Ref::borrow(found);
}

inline Ref lookup(PyObject* module, const char* name) {
    Ref key = pyref::from_utf8(name);
    return lookup(module, key.get());
}

// print(text)
inline void print(PyObject* module, PyObject* text) {
    Ref fn = lookup(module, "print");
    pyref::call(fn.get(), text);
}

inline void print(PyObject* module, const char* text) {
    Ref line = pyref::from_utf8(text);
    print(module, line.get());
}

// round(x, ndigits)
inline Ref round(PyObject* module, PyObject* x, PyObject* ndigits) {
    Ref fn = lookup(module, "round");
    return pyref::call(fn.get(), x, ndigits);
}

// float(x)
inline Ref to_float(PyObject* module, PyObject* x) {
    Ref fn = lookup(module, "float");
    return pyref::call(fn.get(), x);
}

// int(x)
inline Ref to_int(PyObject* module, PyObject* x) {
    Ref fn = lookup(module, "int");
    return pyref::call(fn.get(), x);
}

// str(x)
inline Ref to_str(PyObject* module, PyObject* x) {
    Ref fn = lookup(module, "str");
    return pyref::call(fn.get(), x);
}

}  // namespace globals
