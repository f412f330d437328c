// The three estimators: one simulated session, the win chance over 10000
// sessions, and the search for the best base unit.
//
// A session runs on plain numbers (simulator_core) drawing from a mirror of
// the shared generator whenever that is exact: the arguments are exact ints
// or floats, `round` is the builtin and randint(0, 36) is untouched. Anything
// else runs on Python objects with Python draws (object_session). Between
// the two nothing observable differs: the same answers, the same exceptions
// and the same generator state afterwards.
#include <cmath>

#include "corvane.hpp"
#include "exact_builtins.hpp"
#include "object_session.hpp"
#include "shared_generator.hpp"
#include "simulator_core.hpp"

namespace corvane {
namespace {

constexpr long kRepetition = 10000;
// Spins on cents between two looks at pending signals: a few milliseconds
// (a spin on doubles counts as several).
constexpr std::int64_t kSpinsPerCheck = std::int64_t{1} << 20;

// A plain number within the simulator core's exact range.
bool plain_number(PyObject* x, Number& out) {
    const auto n = plain(x);
    if (!n || (n->is_int && std::fabs(n->v) > core::kIntBound)) return false;
    out = *n;
    return true;
}

// The sessions of one call (one for the simulator, all of an estimate):
// the same four arguments, the same generator.
class Sessions {
public:
    Sessions(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss, SharedGenerator& generator)
        : module_(module),
          base_unit_(base_unit),
          initial_balance_(initial_balance),
          goal_(goal),
          max_loss_(max_loss),
          generator_(generator) {
        Number b, i, g, m;
        numbers_ = plain_number(base_unit, b) && plain_number(initial_balance, i) &&
                   plain_number(goal, g) && plain_number(max_loss, m);
        if (numbers_) terms_ = core::make_terms(b, i, g, m);
    }

    // Plays `count` sessions, or fewer when Python code may have run
    // (`dirty`: the caller looks at the namespace again before the next);
    // returns how many it played and adds those that reached the goal to
    // `yes`. `dirty` on entry: look at the namespace first.
    long play(long count, long& yes, bool& dirty) {
        if (dirty) {
            look();
            dirty = false;
        }
        if (!plain_) {
            dirty = true;
            if (objects(object_start(module_, base_unit_, initial_balance_))) ++yes;
            return 1;
        }
        if (terms_.cents) return cents(count, yes, dirty);
        long played = 0;
        while (played < count && !dirty) {
            if (doubles(core::start_state(terms_), dirty)) ++yes;
            ++played;
        }
        return played;
    }

private:
    void look() { plain_ = numbers_ && round_is_builtin(module_) && generator_.check(); }

    // Signal handlers may run Python code: the generator gets its state back
    // first, and the namespace is looked at again after.
    void suspend(bool& dirty) {
        generator_.release();
        dirty = true;
        if (PyErr_CheckSignals() < 0) throw pyref::PyErrorSet{};
        budget_ = kSpinsPerCheck;
        look();
    }

    long cents(long count, long& yes, bool& dirty) {
        long left = count;
        core::CentState s = core::start_cents(terms_);
        for (;;) {
            if (core::play_cents(terms_, s, left, yes, generator_, budget_) == core::Exit::Done)
                return count;
            suspend(dirty);
            // Only the session in play goes on; the caller looks again first.
            count -= left - 1;
            left = 1;
            if (!plain_) {
                if (objects(object_state(core::to_double(terms_, s)))) ++yes;
                return count;
            }
        }
    }

    // One session on doubles from `s`; true when it reached the goal.
    bool doubles(core::State s, bool& dirty) {
        for (;;) {
            switch (core::run(terms_, s, generator_, budget_)) {
            case core::Exit::Done:
                return core::won(terms_, s);
            case core::Exit::ZeroStake:
                raise_zero_stake();
            case core::Exit::ToObjects:
                generator_.release();
                dirty = true;
                return objects(object_state(s));
            case core::Exit::Suspend:
                suspend(dirty);
                if (!plain_) return objects(object_state(s));
                break;
            }
        }
    }

    bool objects(ObjectState s) {
        return object_session(module_, base_unit_, initial_balance_, goal_, max_loss_, std::move(s));
    }

    PyObject* module_;
    PyObject* base_unit_;
    PyObject* initial_balance_;
    PyObject* goal_;
    PyObject* max_loss_;
    SharedGenerator& generator_;
    bool numbers_ = false;
    bool plain_ = false;
    core::SimulatorTerms terms_;
    std::int64_t budget_ = kSpinsPerCheck;
};

Ref answer(bool yes) { return Ref::steal(PyUnicode_InternFromString(yes ? "yes" : "no")); }

bool at_most(PyObject* a, PyObject* b) { return pyref::compare(a, Py_LE, b); }

}  // namespace

Ref corvane_simulator(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                      PyObject* goal, PyObject* max_loss) {
    SharedGenerator generator(module, /*mirror=*/false);
    Sessions sessions(module, base_unit, initial_balance, goal, max_loss, generator);
    bool dirty = true;
    long yes = 0;
    sessions.play(1, yes, dirty);
    generator.release();
    return answer(yes > 0);
}

Ref corvane_percentage(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                       PyObject* goal, PyObject* max_loss, PyObject* /*username*/,
                       PyObject* already_checked) {
    if (!pyref::truth(already_checked))
        print(module, "Please wait while calculating the probability ...");

    SharedGenerator generator(module, /*mirror=*/true);
    Sessions sessions(module, base_unit, initial_balance, goal, max_loss, generator);
    const Ref yes = answer(true);
    long result = 0;
    bool dirty = true;
    Ref simulator;
    bool own = false;
    for (long n = 0; n < kRepetition;) {
        // Corvane_Simulator is whatever the namespace names now; it can only
        // have changed if Python code ran since the last look.
        if (dirty || !own) {
            simulator = global(module, Name::Corvane_Simulator);
            own = is_own_function(module, simulator.get(), "Corvane_Simulator");
        }
        if (own) {
            n += sessions.play(kRepetition - n, result, dirty);
            continue;
        }
        generator.release();
        dirty = true;
        Ref got = pyref::call(simulator.get(), base_unit, initial_balance, goal, max_loss);
        if (pyref::compare(got.get(), Py_EQ, yes.get())) ++result;
        ++n;
    }
    generator.release();

    // round(result * 100 / repetition, 2)
    Ref share = Ref::steal(PyNumber_TrueDivide(pyref::from_long(result * 100).get(),
                                               pyref::from_long(kRepetition).get()));
    Ref round = global(module, Name::round);
    return pyref::call(round.get(), share.get(), pyref::from_long(2).get());
}

Ref corvane_optimal_base_unit(PyObject* module, PyObject* casino, PyObject* table,
                              PyObject* currency, PyObject* initial_balance, PyObject* goal,
                              PyObject* max_loss, PyObject* username) {
    print(module, "Please wait while calculating the optimal base unit ...");
    Ref percentages = Ref::steal(PyList_New(0));
    Ref mardell = global(module, Name::Mardell);
    Ref base_units = pyref::call_method(mardell.get(), "get_base_units", casino, table, currency);
    const Ref not_eligible = pyref::from_double(0.0);

    Ref candidates = Ref::steal(PyObject_GetIter(base_units.get()));
    for (;;) {
        Ref base_unit = Ref::steal_or_null(PyIter_Next(candidates.get()));
        if (!base_unit) {
            if (PyErr_Occurred()) throw pyref::PyErrorSet{};
            break;
        }
        Ref score = not_eligible;
        if (at_most(base_unit.get(), goal) && at_most(base_unit.get(), initial_balance) &&
            at_most(base_unit.get(), max_loss)) {
            Ref percentage = global(module, Name::Corvane_Percentage);
            if (is_own_function(module, percentage.get(), "Corvane_Percentage")) {
                score = corvane_percentage(module, base_unit.get(), initial_balance, goal,
                                           max_loss, username, Py_True);
            } else {
                score = pyref::call(percentage.get(), base_unit.get(), initial_balance, goal,
                                    max_loss, username, Py_True);
            }
        }
        pyref::check(PyList_Append(percentages.get(), score.get()));
    }

    Ref max = global(module, Name::max);
    Ref max_percentage = pyref::call(max.get(), percentages.get());
    Ref index = pyref::call_method(percentages.get(), "index", max_percentage.get());
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
    return Ref::steal(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace corvane
