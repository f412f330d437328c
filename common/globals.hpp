// Global names as the module's own Python code would see them.
//
// A name is looked up at the moment of use, in the module's namespace first
// and then in builtins, never cached: a caller that replaces `print`,
// `round` or a bound module on the module (or in builtins) is honoured at the
// very next use.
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

}  // namespace globals
