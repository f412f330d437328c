// Entry points behind the strategy module's frame, and the namespace lookups
// they share. Each function receives the module object: everything it uses
// (bound modules, `test`, the other exported functions, builtins) is read
// from the module namespace at the moment of use, never cached.
#pragma once

#include "pyref.hpp"

namespace corvane {

using pyref::Ref;

// A global-name lookup as Python code in this module would do it: the
// module's namespace first, then builtins; NameError when neither has it.
Ref global(PyObject* module, const char* name);

// True when `fn` is still this module's own exported function `name`, so a
// caller may take a direct C++ path with no observable difference.
bool is_own_function(PyObject* module, PyObject* fn, const char* name);

// print(text) through whatever `print` names now.
void print_line(PyObject* module, const char* text);

Ref read_data_from_file(PyObject* module, PyObject* file_path);

Ref corvane_strategy(PyObject* module, PyObject* const* args);  // the 11 arguments in order

Ref corvane_simulator(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                      PyObject* goal, PyObject* max_loss);

Ref corvane_percentage(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                       PyObject* goal, PyObject* max_loss, PyObject* username,
                       PyObject* already_checked);

Ref corvane_optimal_base_unit(PyObject* module, PyObject* casino, PyObject* table,
                              PyObject* currency, PyObject* initial_balance, PyObject* goal,
                              PyObject* max_loss, PyObject* username);

}  // namespace corvane
