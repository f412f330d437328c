// The simulated session on the interpreter's own objects: every operation
// is the interpreter's (its arithmetic, comparisons, truth tests, `round`
// as the module sees it, `random.randint` looked up at each draw), so any
// numeric type behaves and fails exactly as in the Python algorithm.
#pragma once

#include "corvane.hpp"
#include "simulator_core.hpp"

namespace corvane {

struct ObjectState {
    Ref balance;
    Ref stake;
    Ref counter;
    bool started = false;  // a spin has been played
};

// balance = round(initial_balance, 2); bet_amount = round(16 * base_unit, 2); counter = 0
ObjectState object_start(PyObject* module, PyObject* base_unit, PyObject* initial_balance);

// The same session taken over from the plain-number loop at the top of a spin.
ObjectState object_state(const core::State& s);

// Plays the session from `s` to its end; true when it reached the goal.
bool object_session(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                    PyObject* goal, PyObject* max_loss, ObjectState s);

// The ValueError for a session that stakes nothing and so never ends.
[[noreturn]] void raise_zero_stake();

}  // namespace corvane
