/*
 * Plays a betting session to its end with Python objects where a faster loop would use C numbers.
 * A session enters through object_start, with fresh values, or through object_state, which
 * converts a state already in progress. object_session then owns that state and repeats one cycle:
 * test the goal and loss limit, take the stake off the balance, draw a number, and pay out or
 * raise the stake. Amounts pass through the module's own round after each change, and a Python
 * error leaves the loop as a C++ exception with the error still set.
 */
#include "object_session.hpp"

namespace corvane {
namespace {

using pyref::call;
using pyref::compare;

Ref num(long v) { return pyref::from_long(v); }

// op must return a new reference, as the PyNumber functions do, because the result is stolen here.
Ref binary(PyObject* (*op)(PyObject*, PyObject*), PyObject* a, PyObject* b) {
    return Ref::steal(op(a, b));
}

// round(x, 2) with whatever `round` names at this moment.
Ref round2(PyObject* module, PyObject* x, PyObject* two) {
    Ref round = global(module, Name::round);
    return pyref::call(round.get(), x, two);
}

// round(16 * base_unit, 2)
Ref first_stake(PyObject* module, PyObject* base_unit, PyObject* two) {
    // With the built-in round, a base_unit of 0.1 gives 1.6, while 0.0003 gives 0.0048 and so a
    // stake of 0.0, the case raise_zero_stake is for.
    Ref sixteen = num(16);
    Ref stake = binary(PyNumber_Multiply, sixteen.get(), base_unit);
    return round2(module, stake.get(), two);
}

Ref tuple_of(std::initializer_list<long> values) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference, hence release(). It may be used here because the
    // tuple is new and nobody else has seen it.
    for (long v : values) PyTuple_SET_ITEM(t.get(), i++, num(v).release());
    return t;
}

Ref from_number(Number v) {
    // An integer carried as a C number becomes a Python int again, so later arithmetic and round
    // keep giving int where the script would have int.
    return v.is_int ? Ref::steal(PyLong_FromDouble(v.v)) : pyref::from_double(v.v);
}

}  // namespace

[[noreturn]] void raise_zero_stake() {
    // The Python error has to be set before PyErrorSet is thrown, since the exception object
    // itself is built without any message.
    PyErr_SetString(PyExc_ValueError,
                    "Corvane_Simulator: base_unit gives a stake of 0, the session could never end");
    throw pyref::PyErrorSet{};
}

ObjectState object_start(PyObject* module, PyObject* base_unit, PyObject* initial_balance) {
    Ref two = num(2);
    ObjectState s;
    s.balance = round2(module, initial_balance, two.get());
    s.stake = first_stake(module, base_unit, two.get());
    s.counter = num(0);
    return s;
}

ObjectState object_state(const core::State& s) {
    ObjectState o;
    o.balance = from_number(s.balance);
    o.stake = from_number(s.stake);
    o.counter = Ref::steal(PyLong_FromLongLong(s.counter));
    // Carried over so that a session already under way skips the zero-stake test that belongs to
    // its first spin.
    o.started = s.started;
    return o;
}

bool object_session(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                    PyObject* goal, PyObject* max_loss, ObjectState s) {
    const Ref zero = num(0), one = num(1), two = num(2), six = num(6), thirty_six = num(36);
    const Ref half = pyref::from_double(0.5);
    // A draw from 0 to 36 has 37 outcomes: these 6 and the 12 below pay, the other 19 lose.
    const Ref straight = tuple_of({3, 7, 19, 30, 34, 36});
    const Ref six_lines = tuple_of({10, 11, 12, 13, 14, 15, 22, 23, 24, 25, 26, 27});
    unsigned spins = 0;

    for (;;) {
        // while balance < initial_balance + goal and
        //       balance - bet_amount >= initial_balance - max_loss:
        {
            // Both bounds are worked out again on every pass, and the loss side is left alone once
            // the goal test fails, as Python's `and` does. Operators of a custom number type
            // therefore run in the script's order.
            Ref target = binary(PyNumber_Add, initial_balance, goal);
            if (!compare(s.balance.get(), Py_LT, target.get())) break;
            Ref left = binary(PyNumber_Subtract, s.balance.get(), s.stake.get());
            Ref limit = binary(PyNumber_Subtract, initial_balance, max_loss);
            if (!compare(left.get(), Py_GE, limit.get())) break;
        }
        // Placed after the loop condition, so a session that is over before its first spin returns
        // normally even with a stake of 0.
        if (!s.started && compare(s.stake.get(), Py_EQ, zero.get())) raise_zero_stake();
        s.started = true;
        // Python code runs at every draw; a session of C-level numbers and a
        // C-level randint would otherwise never see a pending Ctrl-C.
        if ((++spins & 1023U) == 0U && PyErr_CheckSignals() < 0) throw pyref::PyErrorSet{};

        {
            // The stake leaves the balance before the draw, so the payouts below are gross. With
            // base_unit 1 and balance 100, the stake of 16 leaves 84; a straight hit pays 36 and
            // gives 120.
            Ref left = binary(PyNumber_Subtract, s.balance.get(), s.stake.get());
            s.balance = round2(module, left.get(), two.get());
        }
        Ref random = global(module, Name::random);
        Ref randint = pyref::attr(random.get(), "randint");
        Ref result = call(randint.get(), zero.get(), thirty_six.get());

        // Membership uses Python equality, so a replaced randint returning 7.0 still matches 7.
        if (pyref::check(PySequence_Contains(straight.get(), result.get())) == 1) {
            // balance = round(balance + 36 * 2 ** counter * base_unit, 2)
            Ref power = Ref::steal(PyNumber_Power(two.get(), s.counter.get(), Py_None));
            Ref units = binary(PyNumber_Multiply, thirty_six.get(), power.get());
            Ref paid = binary(PyNumber_Multiply, units.get(), base_unit);
            Ref sum = binary(PyNumber_Add, s.balance.get(), paid.get());
            s.balance = round2(module, sum.get(), two.get());
            s.counter = zero;
            s.stake = first_stake(module, base_unit, two.get());
        } else if (pyref::check(PySequence_Contains(six_lines.get(), result.get())) == 1) {
            // bet_on_one_six = 0.5 * round(bet_amount - 6 * 2 ** counter * base_unit, 2)
            Ref power = Ref::steal(PyNumber_Power(two.get(), s.counter.get(), Py_None));
            // After one loss with base_unit 1 the stake is 34 and counter is 1: the straight part
            // is 12, the remaining 22 is split into two bets of 11, and the winning one pays 66.
            Ref units = binary(PyNumber_Multiply, six.get(), power.get());
            Ref straight_part = binary(PyNumber_Multiply, units.get(), base_unit);
            Ref rest = binary(PyNumber_Subtract, s.stake.get(), straight_part.get());
            Ref rounded = round2(module, rest.get(), two.get());
            Ref on_one_six = binary(PyNumber_Multiply, half.get(), rounded.get());
            // balance = round(balance + 6 * bet_on_one_six, 2)
            Ref paid = binary(PyNumber_Multiply, six.get(), on_one_six.get());
            Ref sum = binary(PyNumber_Add, s.balance.get(), paid.get());
            s.balance = round2(module, sum.get(), two.get());
            s.counter = zero;
            s.stake = first_stake(module, base_unit, two.get());
        } else {
            // counter += 1; bet_amount = round(2 * bet_amount + 2 * base_unit, 2)
            s.counter = binary(PyNumber_InPlaceAdd, s.counter.get(), one.get());
            // With base_unit 1 the stakes run 16, 34, 70, 142 over successive losses.
            Ref doubled = binary(PyNumber_Multiply, two.get(), s.stake.get());
            Ref units = binary(PyNumber_Multiply, two.get(), base_unit);
            Ref sum = binary(PyNumber_Add, doubled.get(), units.get());
            s.stake = round2(module, sum.get(), two.get());
        }
    }
    // return "yes" if balance >= initial_balance + goal else "no"
    Ref target = binary(PyNumber_Add, initial_balance, goal);
    // Both exits of the loop arrive here, so stopping at the loss limit gives false.
    return compare(s.balance.get(), Py_GE, target.get());
}

}  // namespace corvane
