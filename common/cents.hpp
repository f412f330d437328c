// Amounts as whole cents: where a session's every rounded amount is n/100
// for a whole n, the cores count in n instead of doubles.
#pragma once

#include <cmath>
#include <cstdint>

#include "rounding.hpp"

namespace corvane {

// n/100 as the interpreter reads the decimal n e-2 back (n far below 2**53,
// so the one division is correctly rounded).
inline double cents_value(std::int64_t n) { return static_cast<double>(n) / 100.0; }

// The cent count nearest to 100 * x, for a key or a grid position of an
// amount known to lie near the cent grid.
inline std::int64_t nearest_cents(double x) { return std::llround(x * 100.0); }

// The whole number of cents of x, when x lies on the cent grid (it is its
// own round(x, 2)) and |x| <= bound (bound below 2**45).
inline bool whole_cents(double x, double bound, std::int64_t& n) {
    if (!(std::fabs(x) <= bound)) return false;  // also NaN
    if (rounding::round2(x) != x) return false;
    const std::int64_t c = rounding::cents(std::fabs(x));
    n = x < 0.0 ? -c : c;
    return cents_value(n) == x;
}

// The first cent count n from which `holds(cents_value(n))`, for a predicate
// on balances that is false below some n and true from it on (a comparison
// with a fixed bound). `near` is an amount near that n.
template <class Pred>
std::int64_t first_cents(double near, Pred holds) {
    // The predicates compare sums worked out in doubles, whose rounding
    // moves their edge off 100 * near by far less than a cent: 4 cents
    // below floor(100 * near) is a start under n with room to spare. Should
    // the predicate hold there all the same, the first loop steps down 4
    // cents at a time until it does not; either way the second walks up to
    // n one cent at a time.
    auto n = static_cast<std::int64_t>(std::floor(near * 100.0)) - 4;
    while (holds(cents_value(n))) n -= 4;
    while (!holds(cents_value(n))) ++n;
    return n;
}

}  // namespace corvane
