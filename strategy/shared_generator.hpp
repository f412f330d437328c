// The interpreter's shared random generator as the estimators draw from it.
//
// While `random` in the module namespace is the interpreter's own module and
// nothing that randint(0, 36) goes through has been replaced, the draws come
// from a mirror of the generator's state: read once, handed back before any
// Python code can run and on every way out. Otherwise the caller draws
// through Python itself.
#pragma once

#include "corvane.hpp"
#include "mt19937.hpp"

namespace corvane {

class SharedGenerator {
public:
    explicit SharedGenerator(PyObject* module) : module_(module) {}
    SharedGenerator(const SharedGenerator&) = delete;
    SharedGenerator& operator=(const SharedGenerator&) = delete;
    // Hands the mirror back on an error path, keeping the pending exception.
    ~SharedGenerator();

    // Hands back the mirror, then looks again at what `random` names now.
    // True when the mirror may be used. Never raises for what it finds.
    bool check();

    // randint(0, 36) of the generator; valid after check() returned true.
    int pocket() {
        if (!loaded_) load();
        return stream_.pocket();
    }

    // Writes the mirror's state into the generator (if it holds any).
    void release();

private:
    void load();

    PyObject* module_;
    bool pristine_ = false;
    bool loaded_ = false;
    Ref generator_;  // the Random instance behind random.randint
    Ref getstate_;   // _random.Random.getstate / setstate, past any override
    Ref setstate_;
    PocketStream stream_;
};

// A global of the module as Python code there would see it (namespace, then
// builtins), borrowed; nullptr when missing. Never raises.
PyObject* find_global(PyObject* module, const char* name);

// True when `round` in the module's view is the interpreter's builtin.
bool round_is_builtin(PyObject* module);

}  // namespace corvane
