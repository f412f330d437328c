// Chip placement: one equal stake on each of two dozens, made of the chips
// the host chooses, clicked dozen by dozen.
#include "session.hpp"

#include <climits>

namespace corvane {

namespace {

using pyref::PyErrorSet;

// `for bu, cnt in ...`: a pair out of one item, with the interpreter's
// messages for anything that is not two values.
std::pair<Ref, Ref> unpack_pair(PyObject* item) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        return {Ref::borrow(PyTuple_GET_ITEM(item, 0)), Ref::borrow(PyTuple_GET_ITEM(item, 1))};
    }
    PyObject* raw = PyObject_GetIter(item);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) &&
            PyType_GetSlot(Py_TYPE(item), Py_tp_iter) == nullptr && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         pyref::type_name(Py_TYPE(item)));
        }
        throw PyErrorSet{};
    }
    Ref it = Ref::steal(raw);
    Ref values[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        values[k] = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!values[k]) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", k);
            throw PyErrorSet{};
        }
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw PyErrorSet{};
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return {std::move(values[0]), std::move(values[1])};
}

// range(cnt)'s length: the count as an index; a count too large for the
// machine is as good as endless.
long long click_count(PyObject* cnt) {
    Ref index = Ref::steal(PyNumber_Index(cnt));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0 || n < 0) return 0;
    return n;
}

}  // namespace

void LiveSession::place_dozens(PyObject* amount_each, int d1, int d2) {
    Ref amt = round2(to_float(amount_each).get());
    if (compare(amt.get(), Py_LE, zero_.get())) return;

    Ref pause = pyref::from_double(0.05);
    for (int d : {d1, d2}) {
        Ref dozen = pyref::from_long(d);
        // Asked anew for each dozen: the host may decompose differently.
        Ref unit_counts = host(Name::find_best_combination, casino_.get(), table_.get(),
                               currency_.get(), amt.get(), version_.get());
        PyObject* self[] = {unit_counts.get()};
        Ref items = Ref::steal(PyObject_VectorcallMethod(name_of(Name::items), self, 1, nullptr));
        Ref it = Ref::steal(PyObject_GetIter(items.get()));
        while (Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) {
            auto [bu, cnt] = unpack_pair(item.get());
            // The chip is selected again before every run of clicks, even
            // when it is the one selected last.
            host(Name::click_at_base_unit, casino_.get(), table_.get(), currency_.get(), bu.get(),
                 balance_.get(), initial_balance_.get(), version_.get());
            const long long clicks = click_count(cnt.get());
            for (long long k = 0; k < clicks; ++k) {
                host(Name::click_on_twelve, casino_.get(), table_.get(), dozen.get());
                sleep(pause.get());
            }
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
}

}  // namespace corvane
