// A number of the interpreter held as a double: an int (exact while far
// below 2**53) or a float, with the interpreter's int/float arithmetic on it.
//
// An int operand meets a float as the double it is, as in the interpreter;
// int with int stays exact while the results stay in range (the callers
// keep them there), so the double holds the very value the interpreter
// would hold.
#pragma once

#include "rounding.hpp"

namespace corvane {

struct Number {
    double v = 0.0;
    bool is_int = false;
};

inline Number make_number(double v, bool is_int) {
    // An int has no negative zero; `+ 0.0` turns -0.0 into 0.0.
    return {is_int ? v + 0.0 : v, is_int};
}
inline Number int_number(double v) { return {v, true}; }
inline Number float_number(double v) { return {v, false}; }

inline Number add(Number a, Number b) { return make_number(a.v + b.v, a.is_int && b.is_int); }
inline Number sub(Number a, Number b) { return make_number(a.v - b.v, a.is_int && b.is_int); }
inline Number mul(Number a, Number b) { return make_number(a.v * b.v, a.is_int && b.is_int); }
// round(a, 2): an int is its own round.
inline Number round2(Number a) { return a.is_int ? a : float_number(rounding::round2(a.v)); }

}  // namespace corvane
