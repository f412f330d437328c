// Entry points behind the strategy module's frame. Each function receives
// the module object: everything it uses (bound modules, `test`, the other
// exported functions, builtins) is read through `globals` at the moment of
// use, never cached.
#pragma once

#include "globals.hpp"
#include "pyref.hpp"

namespace corvane {

using pyref::Ref;

// The names the module looks up, interned once per module object: the
// module's state holds them from the exec slot until the module is cleared.
enum class Name {
    // the estimators' look at the random generator
    random,
    round,
    randint,
    randrange,
    randbelow,    // _randbelow
    getrandbits,
    getstate,
    setstate,
    index,        // _index
    co_qualname,
    objclass,     // __objclass__
    dunder_name,  // __name__
    dunder_mro,   // __mro__
    // builtins and bound modules
    str,
    float_,       // float
    int_,         // int
    print,
    max,
    open,
    Mardell,
    time,
    sleep,
    test,
    tk,
    simpledialog,
    datetime,
    Live_Graph,
    os,
    json,
    Corvane_Simulator,
    Corvane_Percentage,
    // the host's operations
    can_I_bet,
    bet_time_closed,
    result_check,
    max_bets,
    find_best_combination,
    click_at_base_unit,
    click_on_twelve,
    get_base_units,
    is_light,
    mute,
    speak_message,
    format_time,
    save_balance,
    save_data,
    items,
    count
};

// The interned text of `name`, borrowed from the module's state; nullptr
// once the module has been cleared.
PyObject* interned(PyObject* module, Name name) noexcept;

// The same, or SystemError once the module has been cleared.
PyObject* name_of(PyObject* module, Name name);

// The binding of `name` now, in the namespace and then builtins; NameError,
// worded as the interpreter words it, when neither holds it.
inline Ref global(PyObject* module, Name name) {
    return globals::lookup(module, name_of(module, name));
}

// print(text) with whatever `print` names now.
void print(PyObject* module, const char* text);

// True when `fn` is still this module's own exported function `name`, so a
// caller may take a direct C++ path with no observable difference.
bool is_own_function(PyObject* module, PyObject* fn, const char* name);

Ref read_data_from_file(PyObject* module, PyObject* file_path);

// The arguments of Corvane_Strategy, borrowed from the call.
struct StrategyArgs {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* number;
    PyObject* to_addr;
    PyObject* version;
    PyObject* liveStats;
};

Ref corvane_strategy(PyObject* module, const StrategyArgs& args);

Ref corvane_simulator(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                      PyObject* goal, PyObject* max_loss);

Ref corvane_percentage(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                       PyObject* goal, PyObject* max_loss, PyObject* username,
                       PyObject* already_checked);

Ref corvane_optimal_base_unit(PyObject* module, PyObject* casino, PyObject* table,
                              PyObject* currency, PyObject* initial_balance, PyObject* goal,
                              PyObject* max_loss, PyObject* username);

}  // namespace corvane
