// corvane_odds._core: the module frame over the exact chains and the
// back-test. Arguments are checked and turned into plain numbers here; the
// work runs without the interpreter's lock and looks up now and then for
// Ctrl-C and the progress callable.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "odds.hpp"
#include "plan_forward.hpp"
#include "plan_zone.hpp"
#include "pyref.hpp"

namespace {

using pyref::PyErrorSet;
using pyref::Ref;

// Holds a strong reference to the BudgetExceeded type. exec_module stores it, traverse reports it
// to the cycle collector, and clear gives it up; code that raises the error reaches it through
// state_of.
struct ModuleState {
    PyObject* budget_exceeded;
};

// Needs a module object made from module_def with its state already allocated: the pointer is used
// without a null check.
ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// Sets the Python error first and then throws PyErrorSet as a bare marker, so C++ scopes unwind
// while the message waits in the interpreter. The caller must hold the interpreter's lock.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw PyErrorSet{};
}

// Amounts beyond this are refused: far past any table, and below it every
// cent and every int the sessions meet stays exact in a double.
constexpr double kLargest = 1e12;

// Turns a Python number into a Number that remembers whether it came in as an int. An object that
// is neither float nor int is still taken if it has __index__. A bool counts as an int, so True
// becomes 1. A numeric string is refused with TypeError.
corvane::Number number(PyObject* obj, const char* name) {
    corvane::Number n;
    if (PyFloat_Check(obj)) {
        n.v = PyFloat_AS_DOUBLE(obj);
        // NaN has to stop here: it compares false with everything, so it would slip past the size
        // bound below and past the `< 0.0` test in not_negative.
        if (!std::isfinite(n.v)) raise(PyExc_ValueError, std::string(name) + " must be a finite number");
    } else if (PyLong_Check(obj) || PyIndex_Check(obj)) {
        Ref as_int = Ref::steal(PyNumber_Index(obj));
        int overflow = 0;
        // On overflow this returns -1 with the flag set and no Python error, so the check on the
        // next line lets that case through to become HUGE_VAL, which the size bound then refuses.
        const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
        // -1 is also a proper value, so only a pending Python error tells a failed conversion from
        // the number -1.
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // An int past 64 bits is past the bound as well.
        n.v = overflow != 0 ? HUGE_VAL : static_cast<double>(v);
        n.is_int = true;
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be a number (int or float), not %.100s", name,
                     Py_TYPE(obj)->tp_name);
        throw PyErrorSet{};
    }
    // The bound itself is allowed. At 1e12 an amount is 1e14 cents, well under 2**53 (about
    // 9.007e15), up to which a double holds every whole number.
    if (std::fabs(n.v) > kLargest)
        raise(PyExc_ValueError, std::string(name) + " is too large (at most 1e12 in size)");
    return n;
}

// Refuses 0 as well as negative amounts; number() has already turned away NaN, infinities and
// anything past the bound.
corvane::Number positive(PyObject* obj, const char* name) {
    corvane::Number n = number(obj, name);
    if (!(n.v > 0.0)) raise(PyExc_ValueError, std::string(name) + " must be positive");
    return n;
}

// Like positive(), but 0 passes, which goal, max_loss and dozen_max may be.
corvane::Number not_negative(PyObject* obj, const char* name) {
    corvane::Number n = number(obj, name);
    if (n.v < 0.0) raise(PyExc_ValueError, std::string(name) + " must not be negative");
    return n;
}

// Fills `out` in the fixed order base_unit, initial_balance, goal, max_loss, which callers then
// read by index. The checks run in that order too, so with several bad arguments the error names
// the first of them.
corvane::Number amounts(PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                     PyObject* max_loss, corvane::Number out[4]) {
    out[0] = positive(base_unit, "base_unit");
    out[1] = positive(initial_balance, "initial_balance");
    out[2] = not_negative(goal, "goal");
    out[3] = not_negative(max_loss, "max_loss");
    return out[0];
}

// The shared argument check of the plan functions. Of the chips only the smallest is kept, as
// min_chip; the others are checked and dropped. Chips (1, 5, 25) give min_chip 1, while (5, 1) and
// (1, 1) raise ValueError.
odds::PlanSettings plan_settings(PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
                                 PyObject* max_loss, PyObject* chips, PyObject* dozen_max) {
    odds::PlanSettings s;
    corvane::Number a[4];
    amounts(base_unit, initial_balance, goal, max_loss, a);
    s.base_unit = a[0];
    s.initial_balance = a[1];
    s.goal = a[2];
    s.max_loss = a[3];
    // Strings and bytes are sequences too, and the items of a bytes object are ints, so
    // b"\x01\x05" would otherwise pass as chips 1 and 5. PySequence_Check also turns away sets and
    // generators, which PySequence_Fast alone would accept.
    if (PyUnicode_Check(chips) || PyBytes_Check(chips) || !PySequence_Check(chips))
        raise(PyExc_TypeError, "chips must be a sequence of chip values, smallest first");
    // The items read below are borrowed from this list or tuple, so `seq` has to stay alive until
    // the loop is done.
    Ref seq = Ref::steal(PySequence_Fast(chips, "chips must be a sequence of chip values"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    if (count == 0) raise(PyExc_ValueError, "chips must hold at least one chip value");
    double previous = 0.0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        corvane::Number chip = positive(PySequence_Fast_GET_ITEM(seq.get(), i), "each chip value");
        if (i == 0) s.min_chip = chip;
        // `previous` starts at 0 and a chip is positive, so the first one passes. From then on an
        // equal or smaller value is refused, which makes the first chip the smallest.
        if (chip.v <= previous) raise(PyExc_ValueError, "chip values must be given smallest first, each once");
        previous = chip.v;
    }
    // None leaves has_dozen_max untouched, meaning no maximum. A maximum of 0 is a different
    // setting: the flag is set and the limit is 0.
    if (dozen_max != Py_None) {
        s.has_dozen_max = true;
        s.dozen_max = not_negative(dozen_max, "dozen_max");
    }
    return s;
}

// Reads a limit rather than an amount, so the 1e12 bound of number() does not apply. A float
// infinity is accepted and acts as no limit; an int too large for a double raises Python's
// OverflowError.
double budget_value(PyObject* obj, const char* name) {
    double v = 0.0;
    if (PyFloat_Check(obj)) {
        v = PyFloat_AS_DOUBLE(obj);
    } else if (PyLong_Check(obj) || PyIndex_Check(obj)) {
        Ref as_int = Ref::steal(PyNumber_Index(obj));
        v = PyLong_AsDouble(as_int.get());
        if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %.100s", name, Py_TYPE(obj)->tp_name);
        throw PyErrorSet{};
    }
    // Written as a negated comparison so that NaN is refused along with 0 and negative values.
    if (!(v > 0.0)) raise(PyExc_ValueError, std::string(name) + " must be positive");
    return v;
}

// A whole number within [low, high], or ValueError with the range in words.
long long whole(PyObject* obj, const char* name, long long low, long long high, const char* range) {
    // Stricter than number(): floats such as 3.0 and objects that merely have __index__ are
    // refused. A bool passes, being an int in Python.
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(obj)->tp_name);
        throw PyErrorSet{};
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // The overflow flag is tested first because v is then just -1, which says nothing about the
    // real size. An int past 64 bits gets the same range message as one slightly out of range.
    if (overflow != 0 || v < low || v > high) raise(PyExc_ValueError, std::string(name) + " must be " + range);
    return v;
}

// A seed is any whole number 0 <= seed < 2**64, taken as it is: one outside
// is refused rather than reduced, so that two seeds never play alike.
std::uint64_t seed_of(PyObject* obj) {
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "seed must be an int, not %.100s", Py_TYPE(obj)->tp_name);
        throw PyErrorSet{};
    }
    // Negative ints and ints of 2**64 or more both make this raise OverflowError, which is what
    // lets one call check both ends of the range.
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The error marker equals 2**64 - 1, itself a valid seed, so a pending Python error must be
    // seen as well before the value is taken for a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrorSet{};
        // The OverflowError is cleared and replaced by a ValueError, the type that whole() also
        // uses for a number out of range.
        PyErr_Clear();
        raise(PyExc_ValueError, "seed must be a whole number from 0 to 2**64 - 1");
    }
    return v;
}

// Run before the work starts, so a wrong argument fails at once and not at the first look-up,
// which may come long after.
void check_progress(PyObject* progress) {
    if (progress != Py_None && !PyCallable_Check(progress))
        raise(PyExc_TypeError, "progress must be a callable or None");
}

// Holds the computation's thread outside the interpreter's lock; takes the
// lock back for each look-up, at most ten times a second.
class Unlocked final : public odds::Monitor {
public:
    // None becomes a null pointer: keep_going then skips the call but still checks for Ctrl-C.
    explicit Unlocked(PyObject* progress) : progress_(progress == Py_None ? nullptr : progress) {}
    // A copy would carry the same saved thread state, and two objects could then both try to
    // restore it.
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs `body` with the interpreter's lock released and hands back its result. The caller must
    // hold the lock, and `body` must not touch Python objects except through keep_going. The
    // result is stored before the lock is taken back, so `body` has to return a value: a void body
    // would not compile.
    template <class Body>
    auto run(Body&& body) -> decltype(body()) {
        // Kept in a member, not a local, because keep_going restores this thread state and saves
        // it again in the middle of the body.
        saved_ = PyEval_SaveThread();
        try {
            auto result = body();
            PyEval_RestoreThread(saved_);
            return result;
        } catch (...) {
            // The lock must be back before the exception travels on: unwinding may release Python
            // references, and the handlers in OwnExceptions set Python errors.
            PyEval_RestoreThread(saved_);
            throw;
        }
    }

    // Called by the running work, with the lock released, on the thread that entered run(), since
    // saved_ is that thread's state. Returns false when the work should stop, and then a Python
    // exception is pending. The work is expected to leave by an exception such as odds::Cancelled,
    // which OwnExceptions translates.
    bool keep_going(double fraction) override {
        const auto now = std::chrono::steady_clock::now();
        // The end is always told; the rest at most ten times a second.
        if (fraction < 1.0 && now - last_ < std::chrono::milliseconds(100)) return true;
        last_ = now;
        PyEval_RestoreThread(saved_);
        // Runs pending signal handlers; a nonzero result means one of them raised, as the default
        // Ctrl-C handler does with KeyboardInterrupt. Python runs handlers on the main thread
        // only, so elsewhere this returns 0.
        bool go = PyErr_CheckSignals() == 0;
        if (go && progress_ != nullptr) {
            // Failures are tested as nulls here, not thrown. An exception leaving this function
            // before the lock is released again would make run() take a lock its thread already
            // holds.
            Ref share = Ref::steal_or_null(PyFloat_FromDouble(fraction));
            Ref answer = Ref::steal_or_null(share ? PyObject_CallOneArg(progress_, share.get())
                                                  : nullptr);
            // Only whether the call succeeded counts. A callable that returns False does not stop
            // the work; one that raises does, and its exception stays pending. Both references end
            // with this block, while the lock is still held.
            go = static_cast<bool>(answer);
        }
        saved_ = PyEval_SaveThread();
        return go;
    }

private:
    PyObject* progress_;  // borrowed: the caller's argument outlives the call
    PyThreadState* saved_ = nullptr;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// PyDict_SetItemString takes its own reference and leaves the caller's alone. Taking `value` by
// value means the caller's reference ends here, so the dict is left owning the object.
void set_item(PyObject* dict, const char* key, Ref value) {
    pyref::check(PyDict_SetItemString(dict, key, value.get()));
}

// Copies the elements in the machine's own byte order, so the bytes do not depend on the vector
// afterwards. T must be a plain number type, as the reader sees raw memory. An empty vector gives
// empty bytes, even if its data() is null.
template <class T>
Ref bytes_of(const std::vector<T>& v) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                static_cast<Py_ssize_t>(v.size() * sizeof(T))));
}

Ref as_float(double v) { return pyref::from_double(v); }
Ref as_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
// A count held in a double: an int when finite (exact: a double's value is
// a whole number this large), else the float itself.
Ref as_count(double v) {
    // PyLong_FromDouble raises on infinity and NaN, hence the test first. An estimate may carry a
    // fraction, which is dropped: 1234.5 becomes 1234.
    return std::isfinite(v) ? Ref::steal(PyLong_FromDouble(std::floor(v))) : as_float(v);
}

// (values, counts): bytes of int64 each, values ascending.
Ref histogram(const odds::Histogram& h) {
    Ref values = bytes_of(h.value);
    Ref counts = bytes_of(h.count);
    // PyTuple_Pack takes references of its own, so the two locals can release theirs on return.
    return Ref::steal(PyTuple_Pack(2, values.get(), counts.get()));
}

// Gives the stake back as an int when the terms mark it so, else as a float. The conversion to int
// cuts off any fraction, so unit_is_int must be set only with a whole unit.
Ref unit_of(const odds::PlanTerms& r) {
    return r.unit_is_int ? Ref::steal(PyLong_FromDouble(r.unit)) : as_float(r.unit);
}

// BudgetExceeded with its figures, set as the Python error.
[[noreturn]] void raise_budget_exceeded(PyObject* module, const odds::BudgetExceeded& b) {
    // snprintf cuts a longer message short and still ends it with a null, so the size limits the
    // text and not the memory written.
    char text[400];
    // A computation without a state budget (the back-test) is told in bytes only.
    if (b.max_states > 0.0) {
        // `how` is an optional phrase before the count. With \"more than\" the text reads \"needs
        // more than 12 states\"; when it is empty, the space after it is left out too and the text
        // reads \"needs 12 states\".
        std::snprintf(text, sizeof text,
                      "%s needs %s%s%.0f states and %.0f bytes, over its budget of %.0f "
                      "states and %.0f bytes",
                      b.what, b.how, *b.how ? " " : "", b.states, b.bytes, b.max_states,
                      b.max_bytes);
    } else {
        std::snprintf(text, sizeof text, "%s need more than %.0f bytes, over the budget of %.0f bytes",
                      b.what, b.bytes, b.max_bytes);
    }
    PyObject* type = state_of(module).budget_exceeded;
    Ref message = pyref::from_utf8(text);
    // The exception object is built by hand because the figures have to be attached to it before
    // it is raised; setting the error by type and message alone would leave no instance to hold
    // them.
    Ref error = Ref::steal(PyObject_CallOneArg(type, message.get()));
    // The needs are given as ints where finite, while the two limits below stay floats, so an
    // infinite limit needs no special case.
    pyref::check(PyObject_SetAttrString(error.get(), "states", as_count(b.states).get()));
    pyref::check(PyObject_SetAttrString(error.get(), "bytes", as_count(b.bytes).get()));
    pyref::check(PyObject_SetAttrString(error.get(), "max_states", as_float(b.max_states).get()));
    pyref::check(PyObject_SetAttrString(error.get(), "max_bytes", as_float(b.max_bytes).get()));
    PyErr_SetObject(type, error.get());
    throw PyErrorSet{};
}

// The odds cores' own exceptions, for the boundary translator (pyref::guarded).
struct OwnExceptions {
    PyObject* module;
    // Must be called from inside a catch handler: the bare `throw` raises the current exception
    // again so that its type can be matched. The three types below each leave as PyErrorSet with a
    // Python error set; any other exception passes out unchanged to the caller.
    void operator()() const {
        try {
            throw;
        } catch (const odds::Cancelled&) {
            // The look-up that stopped the work left its exception set.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "");
            throw PyErrorSet{};
        } catch (const odds::BudgetExceeded& b) {
            raise_budget_exceeded(module, b);
        } catch (const odds::ZeroStake&) {
            PyErr_SetString(PyExc_ValueError,
                            "base_unit gives a first stake of 0: the simulated session could never end");
            throw PyErrorSet{};
        }
    }
};

// The common wrapper of the Python entry points. It is noexcept because they are called from C
// code, which a C++ exception must not cross; one that escaped the translator would end the
// process.
template <class Body>
PyObject* frame(PyObject* module, Body&& body) noexcept {
    return pyref::guarded(std::forward<Body>(body), OwnExceptions{module});
}

// Checks the arguments with the lock held, runs the chain without it, and builds the dict once the
// lock is back. `names` must list the arguments in the order of the format string: six required
// ones, then after `$` the keyword-only ones, the last read as a C double.
PyObject* py_plan_chain(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "chips",
                                  "dozen_max", "max_states", "max_bytes", "progress", "length_tail",
                                  nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *chips, *dozen_max;
    // A null pointer marks a limit that was not given, and the default in odds::Budget then
    // stands. An explicit None is not the same: it reaches budget_value and raises TypeError.
    PyObject* max_states = nullptr;
    PyObject* max_bytes = nullptr;
    PyObject* progress = Py_None;
    double length_tail = odds::kLengthTail;
    // On failure Python has already set the error, so null is returned directly. The object
    // pointers are borrowed from args and kwargs, which stay alive for the whole call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OOOd:plan_chain", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &chips,
                                     &dozen_max, &max_states, &max_bytes, &progress, &length_tail))
        return nullptr;
    return frame(module, [&] {
        const odds::PlanSettings s =
            plan_settings(base_unit, initial_balance, goal, max_loss, chips, dozen_max);
        odds::Budget budget;
        if (max_states) budget.max_states = budget_value(max_states, "max_states");
        if (max_bytes) budget.max_bytes = budget_value(max_bytes, "max_bytes");
        // The default equals the upper end and passes. Stated as a negated range so that NaN is
        // refused too.
        if (!(length_tail >= 1e-15 && length_tail <= odds::kLengthTail))
            raise(PyExc_ValueError, "length_tail must be from 1e-15 to 1e-05");
        check_progress(progress);
        Unlocked unlocked(progress);
        // `s` and `budget` hold plain values by now, so the work needs no Python object. The
        // Unlocked object has two parts here: it releases the lock, and it is the monitor the
        // chain reports to.
        const odds::PlanChainResult r =
            unlocked.run([&] { return odds::plan_chain(s, budget, unlocked, length_tail); });

        Ref d = Ref::steal(PyDict_New());
        set_item(d.get(), "won", as_float(r.won));
        set_item(d.get(), "table_limit", as_float(r.table_limit));
        set_item(d.get(), "tied", as_float(r.tied));
        set_item(d.get(), "lost", as_float(r.lost));
        set_item(d.get(), "expected_spins", as_float(r.expected_spins));
        set_item(d.get(), "expected_staked", as_float(r.expected_staked));
        set_item(d.get(), "expected_net", as_float(r.expected_net));
        // Py_BuildValue reads its variable arguments by the format, and `L` expects a long long;
        // the casts keep the sizes right whatever integer type the result uses.
        set_item(d.get(), "length_quantiles",
                 Ref::steal(Py_BuildValue("(LLL)", static_cast<long long>(r.q50),
                                          static_cast<long long>(r.q90), static_cast<long long>(r.q99))));
        // The state count is taken from the length of `win`. The arrays balance, high, code and
        // win are parallel: entry i of each describes state i.
        set_item(d.get(), "states", as_int(static_cast<long long>(r.win.size())));
        set_item(d.get(), "unit", r.terms.unit_is_int ? Ref::steal(PyLong_FromDouble(r.terms.unit))
                                                     : as_float(r.terms.unit));
        set_item(d.get(), "balance", bytes_of(r.balance));
        set_item(d.get(), "high", bytes_of(r.high));
        set_item(d.get(), "code", bytes_of(r.code));
        set_item(d.get(), "win", bytes_of(r.win));
        set_item(d.get(), "start", as_int(static_cast<long long>(r.start)));
        set_item(d.get(), "length_pmf", bytes_of(r.length_pmf));
        set_item(d.get(), "length_rest", as_float(r.length_rest));
        set_item(d.get(), "final_balance", bytes_of(r.final_balance));
        set_item(d.get(), "final_prob", bytes_of(r.final_prob));
        return d;
    });
}

// A zone solve kept for the live chance: its blocks are solved again on
// demand, one caller at a time.
struct KeptSolve {
    // Members are destroyed in reverse order, so the solve goes before the settings it was built
    // from.
    odds::PlanSettings settings;
    std::unique_ptr<odds::zone::ZoneSolve> solve;
    // Needed because zone_state releases the interpreter's lock, so two Python threads can be at
    // work on the same handle. It covers one KeptSolve; different handles do not wait for each
    // other.
    std::mutex mutex;
};

// A capsule keeps the pointer to its name and does not copy the text, so the name has to be
// static. The same constant is used to create, check and open the capsule.
constexpr const char* kKeptName = "corvane_odds._core.zone_solve";

// Runs when the last reference to the capsule goes and frees the settings and the solve together.
// From PyCapsule_New on, this is what ends the KeptSolve's life.
void drop_kept(PyObject* capsule) {
    delete static_cast<KeptSolve*>(PyCapsule_GetPointer(capsule, kKeptName));
}

// A zone solve's seven figures in a new dict: the four ends, the expected
// results read and amount staked, and the expected final balance as
// `final_key`, less `final_offset`.
Ref figures_dict(const double* f, const char* final_key, double final_offset) {
    // The order must match f[0] to f[5]; the seventh figure, f[6], is the expected final balance
    // and gets its key from the caller.
    static const char* const names[] = {"won", "table_limit", "tied", "lost", "expected_spins",
                                        "expected_staked"};
    Ref d = Ref::steal(PyDict_New());
    for (int k = 0; k < 6; ++k) set_item(d.get(), names[k], as_float(f[k]));
    // With f[6] = 103 and an offset of 100, the entry is a net result of 3. zone_state passes an
    // offset of 0 and so reports the 103 itself.
    set_item(d.get(), final_key, as_float(f[6] - final_offset));
    return d;
}

// The dict of a zone solve's figures and what it held.
Ref zone_dict(const odds::zone::ZoneSolve& z) {
    const odds::PlanTerms& r = z.terms();
    Ref d = figures_dict(z.figures(), "expected_net", r.initial_balance);
    set_item(d.get(), "unit", unit_of(r));
    const odds::zone::Size& s = z.size();
    set_item(d.get(), "ordinary_states", as_count(s.states));
    set_item(d.get(), "zone_entries", as_count(s.zone_entries));
    set_item(d.get(), "highs", as_count(s.highs));
    set_item(d.get(), "work", as_count(s.work));
    set_item(d.get(), "bytes", as_count(s.bytes));
    set_item(d.get(), "ordinary_levels", as_int(static_cast<long long>(s.ordinary_levels)));
    return d;
}

// The zone solve's budget and test hook as plan_zone and plan_forward take
// them: max_bytes, max_work (None or absent: no cap on the states visited)
// and ordinary_levels.
void zone_budget(PyObject* max_bytes, PyObject* max_work, PyObject* ordinary, odds::Budget& budget,
                 double& work, odds::zone::Options& opt) {
    // Each output changes only when its argument was given, so the caller's starting values are
    // the defaults; a `work` left at 0 means no cap. None is accepted for max_work but not for
    // max_bytes.
    if (max_bytes) budget.max_bytes = budget_value(max_bytes, "max_bytes");
    if (max_work && max_work != Py_None) work = budget_value(max_work, "max_work");
    // 4095 is 2**12 - 1, so twelve bits can be set. A value of 5, binary 101, sets bits 0 and 2.
    if (ordinary)
        opt.ordinary_levels = static_cast<std::uint32_t>(
            whole(ordinary, "ordinary_levels", 0, 4095, "from 0 to 4095 (a bit per level)"));
}

// Solves the zones and reports the figures. With keep=True the solve outlives the call inside a
// capsule, which is why it lives in a heap KeptSolve and not on the stack.
PyObject* py_plan_zone(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "chips",
                                  "dozen_max", "max_bytes", "max_work", "keep", "ordinary_levels",
                                  "progress", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *chips, *dozen_max;
    PyObject* max_bytes = nullptr;
    PyObject* max_work = nullptr;
    PyObject* ordinary = nullptr;
    PyObject* progress = Py_None;
    // The `p` format writes a C int, so this cannot be a bool.
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OOpOO:plan_zone", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &chips,
                                     &dozen_max, &max_bytes, &max_work, &keep, &ordinary, &progress))
        return nullptr;
    return frame(module, [&] {
        // Until a capsule takes it over, this pointer owns the solve, so an exception on the way
        // frees everything.
        auto kept = std::make_unique<KeptSolve>();
        kept->settings = plan_settings(base_unit, initial_balance, goal, max_loss, chips, dozen_max);
        odds::Budget budget;
        double work = 0.0;
        odds::zone::Options opt;
        zone_budget(max_bytes, max_work, ordinary, budget, work, opt);
        check_progress(progress);
        Unlocked unlocked(progress);
        // The constructor runs in here too, not only run(): it takes the budget and the monitor,
        // and its exceptions must pass through the code that takes the lock back.
        unlocked.run([&] {
            kept->solve = std::make_unique<odds::zone::ZoneSolve>(kept->settings, opt, budget, work, unlocked);
            kept->solve->run();
            // Unlocked::run stores what its body returns, so the body needs some value to give;
            // this one is ignored.
            return 0;
        });
        Ref d = zone_dict(*kept->solve);
        if (keep) {
            // The capsule comes first and the release second. If creating the capsule fails,
            // `kept` still owns the solve; after the release, drop_kept does. The other order
            // would leak the solve on a failure.
            Ref capsule = Ref::steal(PyCapsule_New(kept.get(), kKeptName, drop_kept));
            kept.release();
            set_item(d.get(), "solve", std::move(capsule));
        }
        return d;
    });
}

// Reads one state's figures from a handle made by plan_zone or plan_forward with keep=True.
// Balance and high come in as whole cents, not as the amounts the other functions take.
PyObject* py_zone_state(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"solve", "balance_cents", "high_cents", "code", nullptr};
    PyObject* capsule;
    long long balance = 0, high = 0;
    int code = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLLi:zone_state", const_cast<char**>(names), &capsule,
                                     &balance, &high, &code))
        return nullptr;
    return frame(module, [&] {
        // Checks that the object is a capsule, that its pointer is not null and that its name
        // matches. Without this the cast below could read some other object's memory as a
        // KeptSolve.
        if (!PyCapsule_IsValid(capsule, kKeptName))
            raise(PyExc_TypeError, "solve must be the handle of plan_zone(..., keep=True)");
        auto* kept = static_cast<KeptSolve*>(PyCapsule_GetPointer(capsule, kKeptName));
        if (kept == nullptr) throw PyErrorSet{};
        // A plan code has eleven bits: seven of flags and streak, worth up to 127, and 128 times
        // the level above them. 2047 is 128 * 15 + 127. The check also makes the narrowing to 16
        // bits below lossless.
        if (code < 0 || code >= 2048) raise(PyExc_ValueError, "code must be from 0 to 2047");
        double f[odds::zone::kFigures] = {};
        Unlocked unlocked(Py_None);
        const bool held = unlocked.run([&] {
            // The mutex is taken after the interpreter's lock is released, so a caller waiting
            // here does not hold up other Python threads. The guard ends with the body, before
            // run() waits to get the interpreter's lock back.
            std::lock_guard<std::mutex> lock(kept->mutex);
            return kept->solve->state_figures(balance, high, static_cast<std::uint16_t>(code), f);
        });
        // No such state is an ordinary answer and not an error, so the caller gets None and `f` is
        // not read.
        if (!held) return Ref::borrow(Py_None);
        return figures_dict(f, "expected_final", 0.0);
    });
}

// ---- the final-balance distribution: the forward pass over the highs ----

// A monitor's fractions mapped onto a share of another's.
struct Share final : odds::Monitor {
    // Held by reference, so the monitor behind it must outlive this object.
    odds::Monitor& to;
    // Not const, so that one Share can be moved on to the next stretch between two passes of the
    // same job.
    double from, until;
    Share(odds::Monitor& m, double a, double b) : to(m), from(a), until(b) {}
    // With from = 0.5 and until = 1, a fraction of 0.4 is passed on as 0.7. With from = 0 and
    // until = 0.5, the end of the pass arrives as 0.5, so Unlocked does not take it for the end of
    // the job.
    bool keep_going(double fraction) override { return to.keep_going(from + (until - from) * fraction); }
};

// Sets up a zone solve, runs the forward pass over it for the final-balance distribution and, with
// keep=True, the backward blocks as well. The figures returned come from the forward pass in
// either case.
PyObject* py_plan_forward(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "chips",
                                  "dozen_max", "max_states", "max_bytes", "max_work", "ordinary_levels",
                                  "progress", "keep", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *chips, *dozen_max;
    PyObject* max_states = nullptr;
    PyObject* max_bytes = nullptr;
    PyObject* max_work = nullptr;
    PyObject* ordinary = nullptr;
    PyObject* progress = Py_None;
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OOOOOp:plan_forward", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &chips,
                                     &dozen_max, &max_states, &max_bytes, &max_work, &ordinary, &progress,
                                     &keep))
        return nullptr;
    return frame(module, [&] {
        auto kept = std::make_unique<KeptSolve>();
        kept->settings = plan_settings(base_unit, initial_balance, goal, max_loss, chips, dozen_max);
        const odds::PlanSettings& st = kept->settings;
        odds::Budget budget;
        double held = 0.0;  // no cap unless given
        // Two copies with different uses: `held` drives the check after set-up, and
        // budget.max_states is what the error reports. Without the argument `held` stays 0 and the
        // default in odds::Budget is not enforced by that check.
        if (max_states) held = budget.max_states = budget_value(max_states, "max_states");
        double work = 0.0;
        odds::zone::Options opt;
        zone_budget(max_bytes, max_work, ordinary, budget, work, opt);
        check_progress(progress);
        Unlocked unlocked(progress);
        std::unique_ptr<odds::zone::ZoneSolve>& solve = kept->solve;
        // With keep, the backward blocks follow on the same set-up (the live
        // chance reads them): each pass half of the progress.
        Share phase{unlocked, 0.0, keep ? 0.5 : 1.0};
        const odds::zone::Distribution dist = unlocked.run([&] {
            solve = std::make_unique<odds::zone::ZoneSolve>(st, opt, budget, work, phase);
            const odds::zone::Size& z = solve->size();
            // The counts are known once the solve is constructed, so this stops the job before the
            // forward pass. With a cap of 1000, 700 states and 400 zone entries make 1100 and
            // raise; a sum of exactly 1000 passes.
            if (held > 0.0 && z.states + z.zone_entries > held)
                throw odds::BudgetExceeded{z.states + z.zone_entries, z.bytes, budget.max_states,
                                           budget.max_bytes, "the forward pass's ordinary states and zone entries",
                                           ""};
            odds::zone::Distribution out = odds::zone::forward_pass(*solve, phase);
            if (keep) {
                // Moved on only after the forward pass is done. Left at 0 to 0.5, the backward
                // blocks would make the reported progress jump back to the start.
                phase.from = 0.5;
                phase.until = 1.0;
                solve->run();
            }
            return out;
        });
        const double* f = dist.figures;
        // Called for the unit and the sizes. The seven figures it also writes are replaced below
        // by those of the forward pass, since without keep the solve's own run() has not been
        // called.
        Ref d = zone_dict(*solve);
        if (keep) {
            // Same order as in py_plan_zone: create the capsule, then give up ownership.
            Ref capsule = Ref::steal(PyCapsule_New(kept.get(), kKeptName, drop_kept));
            kept.release();
            set_item(d.get(), "solve", std::move(capsule));
        }
        set_item(d.get(), "won", as_float(f[0]));
        set_item(d.get(), "table_limit", as_float(f[1]));
        set_item(d.get(), "tied", as_float(f[2]));
        set_item(d.get(), "lost", as_float(f[3]));
        set_item(d.get(), "expected_spins", as_float(f[4]));
        set_item(d.get(), "expected_staked", as_float(f[5]));
        // `solve` refers into the KeptSolve, which `kept` may have released by now. It is still
        // alive because the capsule that owns it sits in `d`.
        set_item(d.get(), "expected_net", as_float(f[6] - solve->terms().initial_balance));
        // Parallel arrays: entry i of final_prob is the chance of entry i of final_balance.
        set_item(d.get(), "final_balance", bytes_of(dist.final_balance));
        set_item(d.get(), "final_prob", bytes_of(dist.final_prob));
        set_item(d.get(), "mass", as_float(dist.mass));
        set_item(d.get(), "band", as_count(dist.band));
        set_item(d.get(), "cuts", as_count(dist.cuts));
        return d;
    });
}

// Takes the same settings as plan_chain and goes through the same checks, so a setting refused by
// one is refused by the other.
PyObject* py_plan_states(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "chips",
                                  "dozen_max", "max_states", "progress", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *chips, *dozen_max;
    PyObject* max_states = nullptr;
    PyObject* progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OO:plan_states", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &chips,
                                     &dozen_max, &max_states, &progress))
        return nullptr;
    return frame(module, [&] {
        const odds::PlanSettings s =
            plan_settings(base_unit, initial_balance, goal, max_loss, chips, dozen_max);
        // Takes the default from a fresh odds::Budget, so that this count and plan_chain stop at
        // the same number unless told otherwise.
        double cap = odds::Budget{}.max_states;
        if (max_states) cap = budget_value(max_states, "max_states");
        check_progress(progress);
        Unlocked unlocked(progress);
        const odds::PlanCount c = unlocked.run([&] { return odds::plan_states(s, cap, unlocked); });
        Ref d = Ref::steal(PyDict_New());
        set_item(d.get(), "states", Ref::steal(PyLong_FromDouble(c.states)));
        set_item(d.get(), "exact", Ref::steal(PyBool_FromLong(c.exact ? 1 : 0)));
        return d;
    });
}

// A sequence of amounts, each checked as `name`.
std::vector<corvane::Number> amount_list(PyObject* obj, const char* what, const char* name) {
    // Unlike the chips, the values may come in any order and repeat, and an empty sequence gives
    // an empty list. Results are matched to them by position.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj))
        raise(PyExc_TypeError, std::string(what) + " must be a sequence of numbers");
    Ref seq = Ref::steal(PySequence_Fast(obj, "a sequence of numbers"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<corvane::Number> out;
    for (Py_ssize_t i = 0; i < count; ++i) out.push_back(not_negative(PySequence_Fast_GET_ITEM(seq.get(), i), name));
    return out;
}

PyObject* py_plan_chain_goals(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goals", "max_losses", "chips",
                                  "dozen_max", "max_states", "max_bytes", "threads", "progress",
                                  nullptr};
    PyObject *base_unit, *initial_balance, *goals, *max_losses, *chips, *dozen_max;
    PyObject* max_states = nullptr;
    PyObject* max_bytes = nullptr;
    PyObject* threads = nullptr;
    PyObject* progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OOOO:plan_chain_goals",
                                     const_cast<char**>(names), &base_unit, &initial_balance, &goals,
                                     &max_losses, &chips, &dozen_max, &max_states, &max_bytes,
                                     &threads, &progress))
        return nullptr;
    return frame(module, [&] {
        // plan_settings insists on one goal and one max loss, so 0 is passed for both just to
        // reuse its checks. The real values go in separately as `g` and `m`.
        Ref zero = Ref::steal(PyLong_FromLong(0));
        const odds::PlanSettings s =
            plan_settings(base_unit, initial_balance, zero.get(), zero.get(), chips, dozen_max);
        const std::vector<corvane::Number> g = amount_list(goals, "goals", "each goal");
        const std::vector<corvane::Number> m = amount_list(max_losses, "max_losses", "each max loss");
        odds::Budget budget;
        if (max_states) budget.max_states = budget_value(max_states, "max_states");
        if (max_bytes) budget.max_bytes = budget_value(max_bytes, "max_bytes");
        long long t = 0;
        if (threads != nullptr) {
            if (!PyLong_Check(threads)) raise(PyExc_TypeError, "threads must be an int");
            // An int past 64 bits raises Python's OverflowError here, while one that fits but lies
            // outside 0 to 1024 gets the ValueError below.
            t = PyLong_AsLongLong(threads);
            if (t == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (t < 0 || t > 1024) raise(PyExc_ValueError, "threads must be from 0 (all cores) to 1024");
        }
        check_progress(progress);
        Unlocked unlocked(progress);
        const odds::GoalsResult r = unlocked.run(
            [&] { return odds::plan_chain_goals(s, g, m, budget, static_cast<int>(t), unlocked); });
        Ref d = Ref::steal(PyDict_New());
        // The tables are flat, a row per max loss. With 3 goals, the cell for max loss 1 and goal
        // 2, counting from 0, is entry 1 * 3 + 2 = 5.
        set_item(d.get(), "won", bytes_of(r.won));
        set_item(d.get(), "table_limit", bytes_of(r.table_limit));
        set_item(d.get(), "tied", bytes_of(r.tied));
        set_item(d.get(), "lost", bytes_of(r.lost));
        set_item(d.get(), "states", bytes_of(r.states));
        set_item(d.get(), "unit", r.terms.unit_is_int ? Ref::steal(PyLong_FromDouble(r.terms.unit))
                                                     : as_float(r.terms.unit));
        return d;
    });
}

// Takes no chips or dozen maximum, so it calls amounts() directly in place of plan_settings.
PyObject* py_estimator_chain(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss",
                                  "max_states", "max_bytes", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss;
    PyObject* max_states = nullptr;
    PyObject* max_bytes = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OO:estimator_chain", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &max_states,
                                     &max_bytes))
        return nullptr;
    return frame(module, [&] {
        corvane::Number a[4];
        amounts(base_unit, initial_balance, goal, max_loss, a);
        odds::Budget budget;
        if (max_states) budget.max_states = budget_value(max_states, "max_states");
        if (max_bytes) budget.max_bytes = budget_value(max_bytes, "max_bytes");
        // There is no progress argument, but the monitor is still passed on so that a look-up can
        // notice Ctrl-C.
        Unlocked unlocked(Py_None);
        const odds::EstimatorResult r = unlocked.run(
            [&] { return odds::estimator_chain(a[0], a[1], a[2], a[3], budget, unlocked); });
        Ref d = Ref::steal(PyDict_New());
        set_item(d.get(), "won", as_float(r.won));
        set_item(d.get(), "states", as_int(static_cast<long long>(r.states)));
        return d;
    });
}

// Here threads and progress may be given by position, as they stand before the `$` in the format;
// cents and the arguments after it are keyword-only.
PyObject* py_backtest(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"base_unit", "initial_balance", "goal", "max_loss", "chips",
                                  "dozen_max", "sessions", "seed", "threads", "progress", "cents",
                                  "per_session", "max_seconds", "max_bytes", nullptr};
    PyObject *base_unit, *initial_balance, *goal, *max_loss, *chips, *dozen_max, *sessions, *seed;
    PyObject* threads = nullptr;
    PyObject* progress = Py_None;
    PyObject* max_seconds = Py_None;
    PyObject* max_bytes = nullptr;
    // The parser leaves a variable alone when its argument is absent, so this 1 is what makes
    // cents=True the default.
    int cents = 1;
    int per_session = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO|OO$ppOO:backtest", const_cast<char**>(names),
                                     &base_unit, &initial_balance, &goal, &max_loss, &chips,
                                     &dozen_max, &sessions, &seed, &threads, &progress, &cents,
                                     &per_session, &max_seconds, &max_bytes))
        return nullptr;
    return frame(module, [&] {
        const odds::PlanSettings s =
            plan_settings(base_unit, initial_balance, goal, max_loss, chips, dozen_max);
        odds::BacktestOptions opt;
        opt.sessions = whole(sessions, "sessions", 0, odds::kMaxSessions, "from 0 to 1e12");
        opt.seed = seed_of(seed);
        if (threads != nullptr)
            opt.threads = static_cast<int>(
                whole(threads, "threads", 0, odds::kMaxThreads, "from 0 (one per core) to 256"));
        opt.cents = cents != 0;
        opt.per_session = per_session != 0;
        if (max_seconds != Py_None) {
            opt.max_seconds = budget_value(max_seconds, "max_seconds");
            // The per-session arrays hold one entry for each session in order, and a run cut short
            // by time finishes a set of sessions that depends on the machine.
            if (opt.per_session)
                raise(PyExc_ValueError, "per_session needs every session: it takes no max_seconds");
        }
        if (max_bytes) opt.max_bytes = budget_value(max_bytes, "max_bytes");
        check_progress(progress);
        Unlocked unlocked(progress);
        const odds::BacktestResult r = unlocked.run([&] { return odds::backtest(s, opt, unlocked); });
        Ref d = Ref::steal(PyDict_New());
        set_item(d.get(), "sessions", as_int(r.sessions));
        // Py_True and Py_False are shared objects. Ref::borrow takes a reference of its own, so
        // that ending the Ref does not take one away from the interpreter.
        set_item(d.get(), "timed_out", Ref::borrow(r.timed_out ? Py_True : Py_False));
        set_item(d.get(), "unit", unit_of(r.terms));
        set_item(d.get(), "won", as_int(r.won));
        set_item(d.get(), "table_limit", as_int(r.table_limit));
        set_item(d.get(), "tied", as_int(r.tied));
        set_item(d.get(), "lost", as_int(r.lost));
        set_item(d.get(), "spins", as_int(r.spins));
        set_item(d.get(), "final_cents", histogram(r.final_cents));
        set_item(d.get(), "drawdown_cents", histogram(r.drawdown_cents));
        set_item(d.get(), "staked_cents", histogram(r.staked_cents));
        set_item(d.get(), "length_hist", histogram(r.length));
        // These arrays grow with the number of sessions, unlike the tallies above, so they are
        // added only on request.
        if (opt.per_session) {
            set_item(d.get(), "net", bytes_of(r.net));
            set_item(d.get(), "drawdown", bytes_of(r.drawdown));
            set_item(d.get(), "length", bytes_of(r.length_each));
            set_item(d.get(), "staked", bytes_of(r.staked));
        }
        return d;
    });
}

// Pasted into the signature lines by joining adjacent string literals. It names the arguments for
// the reader only; the names that Python accepts are in each function's `names` array.
#define PLAN_ARGS "base_unit, initial_balance, goal, max_loss, chips, dozen_max"

// The first lines up to `--` are in the form Python reads as a text signature for help() and
// inspect. The defaults written there are plain text: a change to odds::Budget or
// odds::kLengthTail has to be repeated here by hand.
const char plan_chain_doc[] =
    "plan_chain(" PLAN_ARGS ", *, max_states=5000000, max_bytes=1000000000, progress=None,\n"
    "           length_tail=1e-05)\n--\n\n"
    "The exact chances of the live plan on a fair single-zero wheel.\n\n"
    "chips: the table's chip values, smallest first (the first one is the chip grid);\n"
    "dozen_max: the table's maximum per dozen, or None for none.\n"
    "The session starts at the table's previous result, drawn from the same wheel.\n\n"
    "Returns a dict:\n"
    "  won, table_limit, tied, lost: probabilities of the four outcomes;\n"
    "  expected_spins, expected_staked, expected_net: expected results read, total\n"
    "    amount staked, and final balance minus initial_balance;\n"
    "  length_quantiles: (q50, q90, q99), the least number of results read by which\n"
    "    that share of sessions has ended;\n"
    "  unit: the base stake per dozen as the session snaps it (int or float);\n"
    "  states: n, the number of states the chain holds;\n"
    "  balance, high: bytes of n float64, each state's balance and session high;\n"
    "  code: bytes of n int32, each state's plan state, the sum of: 1 an open dozen,\n"
    "    2*streak (1, 2, 3 = three or more; 0 where it does not matter), 8 waiting\n"
    "    after a zero, 16 waiting for a different dozen, 32 recovery armed,\n"
    "    64 recovery forced, 128*level (the 0-based recovery level);\n"
    "  win: bytes of n float64, each state's chance of winning from there;\n"
    "  start: index of the state before the first dozen at the initial balance (its\n"
    "    chances are the session's), -1 when the session ends before its first spin.\n"
    "  length_pmf: bytes of float64, P(a session ends after exactly t results) for\n"
    "    t = 0, 1, ..., followed until at most length_rest of the sessions still play;\n"
    "  final_balance, final_prob: bytes of float64, each final balance (ascending) and\n"
    "    the chance of ending there (their sum lacks the same length_rest).\n"
    "length_tail (1e-15 to 1e-05, for tests) is the share still playing where the\n"
    "length distribution stops.\n"
    "Wrap the arrays with numpy.frombuffer(d['win'], dtype=numpy.float64).\n\n"
    "Raises BudgetExceeded, before the large allocations, when the chain would need\n"
    "more than max_states states or max_bytes bytes. progress, if given, is called\n"
    "with the share done (0 to 1), at most about ten times a second.";

const char plan_states_doc[] =
    "plan_states(" PLAN_ARGS ", *, max_states=5000000, progress=None)\n--\n\n"
    "The number of states plan_chain holds for these settings, counted without\n"
    "keeping them (a session high at a time, in little memory).\n\n"
    "Returns a dict: states (an int), exact (False when the count stopped once past\n"
    "max_states: states is then a lower bound). A session that ends before its\n"
    "first spin has 0 states.";

const char plan_chain_goals_doc[] =
    "plan_chain_goals(base_unit, initial_balance, goals, max_losses, chips, dozen_max, *,\n"
    "                 max_states=5000000, max_bytes=1000000000, threads=0, progress=None)\n--\n\n"
    "The live plan's outcomes for every goal and loss limit at once: one pass per\n"
    "loss limit answers all the goals, and the loss limits run on `threads` threads\n"
    "(0: one per core). Each cell equals plan_chain's figures for its own setting.\n\n"
    "Returns a dict: won, table_limit, tied, lost (bytes of float64, one row per\n"
    "max loss, one column per goal; NaN where the cell's chain has more states than\n"
    "max_states, or more than max_bytes at plan_chain's bytes per state); states\n"
    "(bytes of int64, each cell's own chain size, -1 over the budget); unit.";

const char estimator_chain_doc[] =
    "estimator_chain(base_unit, initial_balance, goal, max_loss, *, max_states=5000000,\n"
    "                max_bytes=1000000000)\n--\n\n"
    "The exact chance that one simulated session of the estimators reaches its goal\n"
    "(six straight-ups and two six-lines with the doubling after losses), on the\n"
    "simulator's own float arithmetic.\n\n"
    "Returns a dict: won (the probability), states (the chain's size).\n"
    "Raises BudgetExceeded once the states counted pass max_states, or their memory\n"
    "max_bytes, before allocating more.";

const char backtest_doc[] =
    "backtest(" PLAN_ARGS ", sessions, seed, threads=0, progress=None, *, cents=True,\n"
    "         per_session=False, max_seconds=None, max_bytes=1000000000)\n--\n\n"
    "Plays `sessions` (0 to 1e12) sessions of the live plan on a wheel of its own\n"
    "(never the interpreter's random). Session i plays on a stream derived from\n"
    "(seed, i) alone (0 <= seed < 2**64), so a seed gives the same sessions and the\n"
    "same result on any number of threads (0: one per core; at most 256).\n"
    "cents=True plays in whole cents where that is exact for the settings (the same\n"
    "sessions as on doubles, faster); cents=False keeps to the doubles.\n"
    "max_seconds: stop once that much time has passed, with the sessions finished by\n"
    "then (timed_out says so; which sessions those are depends on the machine).\n"
    "Memory does not grow with `sessions`: the figures are tallied per distinct value;\n"
    "past max_bytes of tallies it raises BudgetExceeded.\n\n"
    "Returns a dict: sessions (played), timed_out, unit (the base stake per dozen as\n"
    "the session snaps it), won, table_limit, tied, lost (counts), spins (all results\n"
    "read), and (values, counts) pairs, bytes of int64 each, values ascending:\n"
    "  final_cents: final balances, in cents;\n"
    "  drawdown_cents: the largest fall of the balance below its highest value so far\n"
    "    (both taken after each result), in cents;\n"
    "  staked_cents: total amount staked, in cents;\n"
    "  length_hist: results read.\n"
    "With per_session=True (and no max_seconds) also one entry per session, in order:\n"
    "  net: bytes of float64, final balance minus initial_balance; drawdown: float64;\n"
    "  length: int32; staked: float64.";

const char plan_forward_doc[] =
    "plan_forward(" PLAN_ARGS ", *, max_states=None, max_bytes=1000000000,\n"
    "             max_work=None, ordinary_levels=0, progress=None, keep=False)\n--\n\n"
    "The live plan's final-balance distribution, exactly and without a cut tail, by\n"
    "one forward pass over the session highs of the zone solve, with the figures\n"
    "from the same pass: won, table_limit, tied, lost, expected_spins,\n"
    "expected_staked, expected_net and unit as plan_chain gives them;\n"
    "final_balance, final_prob (bytes of float64: each final balance, ascending, and\n"
    "the chance of ending there); mass (their sum, 1 up to rounding); band (the\n"
    "widest band of the zones' solves); cuts (blocks and levels where a zone cut off\n"
    "by the block's high passed mass on to the next high); and what the zone solve\n"
    "held, as plan_zone says. The budget and ordinary_levels are plan_zone's;\n"
    "max_states, when given, caps the ordinary states and zone entries held.\n"
    "keep=True also runs the zone solve's backward blocks on the same set-up and\n"
    "adds `solve`, plan_zone's handle for zone_state.";

const char plan_zone_doc[] =
    "plan_zone(" PLAN_ARGS ", *, max_bytes=1000000000, max_work=None, keep=False,\n"
    "          ordinary_levels=0, progress=None)\n--\n\n"
    "The live plan's figures solved through its zones, block by block, without\n"
    "holding the chain: won, table_limit, tied, lost, expected_spins, expected_staked,\n"
    "expected_net and unit as plan_chain gives them, and what the solve held:\n"
    "ordinary_states (of the highest block), zone_entries (zone rows times codes),\n"
    "highs, work (states visited over all blocks), bytes (estimated memory) and\n"
    "ordinary_levels (a bit per level solved without its zone).\n\n"
    "Raises BudgetExceeded before the large allocations past max_bytes, or past\n"
    "max_work states visited when given. keep=True adds `solve`, a handle for\n"
    "zone_state. ordinary_levels (a bit per level) solves those levels as ordinary\n"
    "states, for tests.";

const char zone_state_doc[] =
    "zone_state(solve, balance_cents, high_cents, code)\n--\n\n"
    "The figures from one state of a kept zone solve (balance and high in cents, the\n"
    "plan code as plan_chain packs it, merged as the chain merges): a dict of won,\n"
    "table_limit, tied, lost, expected_spins, expected_staked, expected_final; None\n"
    "when the chain holds no such state.";

// Each entry is called with the module object, the positional tuple and the keyword dict. The
// module comes first, which is how the functions reach the exception type in its state. The
// all-null entry marks the end of the table.
PyMethodDef methods[] = {
    {"plan_chain", pyref::with_keywords(py_plan_chain), METH_VARARGS | METH_KEYWORDS, plan_chain_doc},
    {"plan_states", pyref::with_keywords(py_plan_states), METH_VARARGS | METH_KEYWORDS,
     plan_states_doc},
    {"plan_chain_goals", pyref::with_keywords(py_plan_chain_goals), METH_VARARGS | METH_KEYWORDS,
     plan_chain_goals_doc},
    {"estimator_chain", pyref::with_keywords(py_estimator_chain), METH_VARARGS | METH_KEYWORDS,
     estimator_chain_doc},
    {"plan_zone", pyref::with_keywords(py_plan_zone), METH_VARARGS | METH_KEYWORDS, plan_zone_doc},
    {"zone_state", pyref::with_keywords(py_zone_state), METH_VARARGS | METH_KEYWORDS, zone_state_doc},
    {"plan_forward", pyref::with_keywords(py_plan_forward), METH_VARARGS | METH_KEYWORDS,
     plan_forward_doc},
    {"backtest", pyref::with_keywords(py_backtest), METH_VARARGS | METH_KEYWORDS, backtest_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object Python creates from module_def, so each gets an exception type
// of its own.
int exec_module(PyObject* module) {
    return pyref::guarded_status([&] {
        Ref type = Ref::steal(PyErr_NewExceptionWithDoc(
            "corvane_odds._core.BudgetExceeded",
            "The work would need more states or memory than its budget allows (an exact\n"
            "chain, or a back-test's tallies). Attributes: states and bytes, ints (the\n"
            "estimate, or a lower bound once counted past the budget; states is 0 for a\n"
            "back-test), max_states and max_bytes, floats (the budget; max_states 0 for a\n"
            "back-test, which has none).",
            nullptr, nullptr));
        // The state takes a second reference, independent of the one bound to the module's name.
        // Deleting or replacing module.BudgetExceeded from Python therefore does not leave the
        // state with a dangling pointer.
        state_of(module).budget_exceeded = Ref::borrow(type.get()).release();
        pyref::bind(module, "BudgetExceeded", type);
    });
}

// The type is reachable from the module's state, and the two can be part of a reference cycle.
// Each strong reference added to ModuleState has to be visited here and dropped in clear.
int traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state_of(module).budget_exceeded);
    return 0;
}

// Py_CLEAR sets the field to null before it drops the reference, so calling this a second time
// does nothing.
int clear(PyObject* module) {
    Py_CLEAR(state_of(module).budget_exceeded);
    return 0;
}

// Covers a module that is freed without the collector having called clear; if it did, the field is
// already null.
void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The positive size makes Python allocate a separate ModuleState for each module object, in place
// of a global shared between interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "corvane_odds._core",
    "Exact win chances and a fast back-test of the live plan, and the exact chance of\n"
    "the estimators' simulated session.",
    sizeof(ModuleState),
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

// Returns the definition and not a finished module: Python creates the module itself and then runs
// exec_module through the slot table. It stands outside the unnamed namespace because the import
// system looks the symbol up by name.
PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&module_def); }
