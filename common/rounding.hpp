// round(x, 2) of the host interpreter on doubles, bit for bit.
//
// The interpreter rounds a float to 2 places with a correctly rounded
// decimal conversion: the exact binary value of x goes to the nearest
// multiple of 0.01 (an exact half to the even cent), and that decimal is
// read back as the nearest double (ties to even again). Nothing here relies
// on the current rounding mode beyond the IEEE default, nor on FMA.
#pragma once

#include <cmath>
#include <cstdint>

// No fused multiply-add here or in the code that includes this (the
// simulator's session arithmetic): MSVC before VS 2022 17.0 contracts
// a*b+c under /fp:precise unless told not to. GCC and Clang get
// -ffp-contract=off from the build.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma fp_contract(off)
#endif

namespace corvane::rounding {

// Below this magnitude 100*|x| stays under 2**52, where every half-integer
// is a double and the cent count comes out of one exact product.
constexpr double kSmallLimit = 35184372088832.0;   // 2**45
// From here on every double is an integer and rounds to itself.
constexpr double kIntegerLimit = 4503599627370496.0;  // 2**52

namespace detail {

// 100*a as p + e exactly (Dekker's product, 100 needing no split).
inline void times_100(double a, double& p, double& e) {
    p = a * 100.0;
    const double c = 134217729.0 * a;  // 2**27 + 1: Veltkamp split of a
    const double hi = c - (c - a);
    const double lo = a - hi;
    e = (hi * 100.0 - p) + lo * 100.0;
}

// 2**45 <= a < 2**52: a has 1 to 7 fractional bits; work in integers.
inline double round2_large(double a) {
    int exp = 0;
    std::frexp(a, &exp);  // a in [2**(exp-1), 2**exp), exp in 46..52
    const int j = 53 - exp;  // fractional bits of a
    const auto m = static_cast<std::uint64_t>(std::ldexp(a, j));  // exact, < 2**53
    const std::uint64_t scaled = m * 100U;  // 100*a*2**j, < 2**60
    const std::uint64_t half = std::uint64_t{1} << (j - 1);
    std::uint64_t n = scaled >> j;  // cents, rounded half to even below
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << j) - 1U);
    if (rest > half || (rest == half && (n & 1U) != 0U)) ++n;
    // n/100 back onto a's grid of 2**-j: the result stays in a's binade
    // (or reaches its upper power of two, still exact).
    const std::uint64_t whole = n / 100U;
    const std::uint64_t frac = (n % 100U) << j;
    std::uint64_t t = frac / 100U;
    const std::uint64_t r = frac % 100U;
    if (r > 50U || (r == 50U && (t & 1U) != 0U)) ++t;
    return std::ldexp(static_cast<double>((whole << j) + t), -j);
}

}  // namespace detail

// The cent count of |x| rounded half to even on its exact value:
// round(x, 2) == copysign(cents(|x|) / 100.0, x). Needs 0 <= a < 2**45.
inline std::int64_t cents(double a) {
    double p = 0.0;
    double e = 0.0;
    detail::times_100(a, p, e);
    const double f = std::floor(p);
    const double d = p - f;  // exact: p and f share p's grid
    auto n = static_cast<std::int64_t>(f);
    // p is the double nearest to 100*a; a half-integer is a double here, so
    // the exact product can only sit on the other side of one when p is it.
    if (d > 0.5 || (d == 0.5 && (e > 0.0 || (e == 0.0 && (n & 1) != 0)))) ++n;
    return n;
}

// round(x, 2) for a float x.
inline double round2(double x) {
    const double a = std::fabs(x);
    if (a < kSmallLimit) {
        if (a < 0.004) return std::copysign(0.0, x);
        // n < 2**52, so n / 100.0 is the correctly rounded decimal n e-2.
        return std::copysign(static_cast<double>(cents(a)) / 100.0, x);
    }
    if (a < kIntegerLimit) return std::copysign(detail::round2_large(a), x);
    return x;  // integers, infinities and NaN round to themselves
}

}  // namespace corvane::rounding
