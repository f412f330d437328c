// The strategy module's frame: import-time bindings, the method table and
// argument parsing. The work itself lives in the sources beside this one.
#include "corvane.hpp"

#include <cstddef>

namespace corvane {
namespace {

using pyref::guarded;

// An import gets the module definition from PyInit_Corvane; the exec slot then interns the names,
// binds the imported modules into the namespace and adds the functions last. A call from Python
// enters through a wrapper that parses its arguments, where it has several, and does the work
// inside `guarded`, with the module passed along as self. The helpers at the end read the interned
// names back from the module's state, so they depend on the exec slot having run.
PyObject* py_read_data_from_file(PyObject* module, PyObject* file_path) {
    return guarded([&] { return read_data_from_file(module, file_path); });
}

PyObject* py_strategy(PyObject* module, PyObject* args, PyObject* kwargs) {
    // Names, format letters and addresses are matched by position, so an argument must be added or
    // moved in all three. The nullptr ends the list.
    static const char* names[] = {"casino", "table", "currency", "base_unit", "initial_balance",
                                  "goal", "max_loss", "number", "to_addr", "version",
                                  "liveStats", nullptr};
    StrategyArgs a{};
    // The format has no `|`, so all eleven are required. The pointers stored are borrowed from
    // `args` and `kwargs` and stay valid only for the length of this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOOO:Corvane_Strategy",
                                     const_cast<char**>(names), &a.casino, &a.table, &a.currency,
                                     &a.base_unit, &a.initial_balance, &a.goal, &a.max_loss,
                                     &a.number, &a.to_addr, &a.version, &a.liveStats))
        return nullptr;
    return guarded([&] { return corvane_strategy(module, a); });
}

PyObject* py_simulator(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", nullptr};
    // Left unset, because they are read only after parsing succeeds, and with no optional argument
    // success means all four were written.
    PyObject *base_unit, *initial_balance, *goal, *max_loss;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:Corvane_Simulator",
                                     const_cast<char**>(names), &base_unit, &initial_balance,
                                     &goal, &max_loss))
        return nullptr;
    return guarded(
        [&] { return corvane_simulator(module, base_unit, initial_balance, goal, max_loss); });
}

PyObject* py_percentage(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss",
                                  "username", "already_checked", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *username, *already_checked;
    // A missing, surplus or doubly given argument ends here: the parser has already set the Python
    // error, with the function name after the colon in its text, so returning null is enough.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:Corvane_Percentage",
                                     const_cast<char**>(names), &base_unit, &initial_balance,
                                     &goal, &max_loss, &username, &already_checked))
        return nullptr;
    return guarded([&] {
        return corvane_percentage(module, base_unit, initial_balance, goal, max_loss, username,
                                  already_checked);
    });
}

PyObject* py_optimal_base_unit(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"casino", "table", "currency", "initial_balance",
                                  "goal", "max_loss", "username", nullptr};
    PyObject *casino, *table, *currency, *initial_balance, *goal, *max_loss, *username;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO:Corvane_Optimal_Base_Unit",
                                     const_cast<char**>(names), &casino, &table, &currency,
                                     &initial_balance, &goal, &max_loss, &username))
        return nullptr;
    return guarded([&] {
        return corvane_optimal_base_unit(module, casino, table, currency, initial_balance, goal,
                                         max_loss, username);
    });
}

// The functions carry no docstring: the host shows none.
PyMethodDef methods[] = {
    {"read_data_from_file", py_read_data_from_file, METH_O, nullptr},
    {"Corvane_Strategy", pyref::with_keywords(py_strategy),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Corvane_Simulator", pyref::with_keywords(py_simulator),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Corvane_Percentage", pyref::with_keywords(py_percentage),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Corvane_Optimal_Base_Unit", pyref::with_keywords(py_optimal_base_unit),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using pyref::bind;
using pyref::import;

// What the module keeps besides its namespace: nothing but interned names,
// so no behaviour depends on it.
struct ModuleState {
    // One owned reference per entry, indexed by the value of `Name`. Python zeroes this memory
    // before the exec slot runs, so a name not made yet reads as null.
    PyObject* names[static_cast<std::size_t>(Name::count)];
};

// In the order of `Name`.
constexpr const char* kNameTexts[] = {
    "random",   "round",    "randint",     "randrange",    "_randbelow", "getrandbits",
    "getstate", "setstate", "_index",      "co_qualname",  "__objclass__", "__name__",
    "__mro__",
    "str",      "float",    "int",         "print",        "max",        "open",
    "Mardell",  "time",     "sleep",       "test",         "tk",         "simpledialog",
    "datetime", "Live_Graph", "os",        "json",         "Corvane_Simulator",
    "Corvane_Percentage",
    "can_I_bet", "bet_time_closed", "result_check", "max_bets", "find_best_combination",
    "click_at_base_unit", "click_on_twelve", "get_base_units", "is_light", "mute",
    "speak_message", "format_time", "save_balance", "save_data", "items",
};
// This catches a missing or extra text but not two swapped ones: those would compile and give each
// `Name` the other's string.
static_assert(sizeof(kNameTexts) / sizeof(kNameTexts[0]) == static_cast<std::size_t>(Name::count),
              "one text for every interned name");

ModuleState* state_of(PyObject* module) noexcept {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

int clear_module(PyObject* module) {
    ModuleState* state = state_of(module);
    // The state is null for a module that was created but never executed.
    if (state != nullptr) {
        // Py_CLEAR skips null entries and nulls the others as it releases them. So this works
        // after an import that failed halfway through the names, and a second pass from
        // free_module finds nothing left to release.
        for (PyObject*& name : state->names) Py_CLEAR(name);
    }
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// The import-time steps, in their fixed order; the first failure ends the
// import with its own exception and nothing after it runs.
int exec_module(PyObject* module) {
    return pyref::guarded_status([&] {
        // The names first: making them cannot fail but for memory, and
        // nothing the host sees happens before the first import.
        ModuleState* state = state_of(module);
        for (std::size_t k = 0; k < static_cast<std::size_t>(Name::count); ++k) {
            state->names[k] = PyUnicode_InternFromString(kNameTexts[k]);
            // The failed call has already set the Python error; the throw only carries it out.
            // Names made so far stay in the state, for clear_module to release.
            if (state->names[k] == nullptr) throw pyref::PyErrorSet{};
        }
        bind(module, "Mardell", import("Mardell"));
        bind(module, "time", import("time"));
        bind(module, "random", import("random"));
        bind(module, "os", import("os"));
        bind(module, "json", import("json"));
        // Held in a Ref because it is needed twice: bound as `tk` here, and asked for
        // `simpledialog` once that submodule has loaded.
        Ref tkinter = import("tkinter");
        bind(module, "tk", tkinter);
        // Binds the class `datetime.datetime`, not the module of the same name.
        bind(module, "datetime", pyref::attr(import("datetime").get(), "datetime"));
        bind(module, "Live_Graph", import("Live_Graph"));
        // `from tkinter import simpledialog` loads the submodule, then takes the attribute.
        import("tkinter.simpledialog");
        bind(module, "simpledialog", pyref::attr(tkinter.get(), "simpledialog"));
        bind(module, "test", pyref::from_long(0));
        // Adding the functions here makes this module their self, which is_own_function relies on.
        // Coming last, it also means a failed import above publishes none of them.
        pyref::check(PyModule_AddFunctions(module, methods));
    });
}

// An exec slot means multi-phase initialisation: Python creates the module object first and then
// runs exec_module on it, so each module object gets its own state and names.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Corvane",
    nullptr,  // no module docstring
    sizeof(ModuleState),
    nullptr,  // functions are published by the exec slot, last
    slots,
    nullptr,  // the interned names hold no references to traverse
    clear_module,
    free_module,
};

}  // namespace

PyObject* interned(PyObject* module, Name name) noexcept {
    ModuleState* state = state_of(module);
    // The reference is borrowed from the state, so a caller that keeps it beyond the module's life
    // must take its own. Null comes back without a Python error set.
    return state != nullptr ? state->names[static_cast<std::size_t>(name)] : nullptr;
}

PyObject* name_of(PyObject* module, Name name) {
    PyObject* text = interned(module, name);
    // Turns that silent null into a Python error and a throw, so a caller can use the result
    // unchecked.
    if (text == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Corvane: the module's state is gone");
        throw pyref::PyErrorSet{};
    }
    return text;
}

void print(PyObject* module, const char* text) {
    Ref fn = global(module, Name::print);
    Ref line = pyref::from_utf8(text);
    pyref::call(fn.get(), line.get());
}

bool is_own_function(PyObject* module, PyObject* fn, const char* name) {
    // The type check must come first, since the macros read the object's fields without checking.
    // Comparing self rejects the same C function when it belongs to another instance of this
    // module.
    if (!PyCFunction_Check(fn) || PyCFunction_GET_SELF(fn) != module) return false;
    for (const PyMethodDef* m = methods; m->ml_name != nullptr; ++m) {
        // Names in the table are unique, so the first match decides. Comparing the C pointer
        // rejects one of the module's functions passed under another's name: py_simulator's object
        // with "Corvane_Percentage" gives false.
        if (std::string_view(m->ml_name) == name) return PyCFunction_GET_FUNCTION(fn) == m->ml_meth;
    }
    return false;
}

}  // namespace corvane

// Returns the definition rather than a finished module; the import machinery creates the module
// and runs the slots.
PyMODINIT_FUNC PyInit_Corvane(void) { return PyModuleDef_Init(&corvane::module_def); }
