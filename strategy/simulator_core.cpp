// What a session's arguments fix, worked out once per session (or once per
// estimate: the arguments are the same for all of its sessions).
#include "simulator_core.hpp"

namespace corvane::core {
namespace {

// Arguments beyond these magnitudes take the double loop: amounts below
// 2**41 cents keep every amount of the loop on cents below 2**44 cents.
constexpr double kCentUnitBound = 1073741824.0;     // 2**30
constexpr double kCentAmountBound = 17179869184.0;  // 2**34, below 2**41 cents

// The whole number of cents of x, when x lies on the cent grid (it is its
// own round(x, 2)) and |x| <= bound.
bool cent_count(Value x, double bound, std::int64_t& n) {
    if (!(std::fabs(x.v) <= bound)) return false;  // also NaN
    if (x.is_int) {
        n = static_cast<std::int64_t>(x.v) * 100;
        return true;
    }
    if (rounding::round2(x.v) != x.v) return false;
    const std::int64_t c = rounding::cents(std::fabs(x.v));
    n = x.v < 0.0 ? -c : c;
    return cents_value(n) == x.v;
}

// The smallest n with n/100 >= t (as doubles): balance < t <=> n_balance < it.
std::int64_t first_at_or_above(double t) {
    auto n = static_cast<std::int64_t>(std::floor(t * 100.0)) - 2;
    while (cents_value(n) >= t) --n;
    while (cents_value(n) < t) ++n;
    return n;
}

}  // namespace

Terms make_terms(Value base_unit, Value initial_balance, Value goal, Value max_loss) {
    Terms p;
    p.base_unit = base_unit;
    p.target = add(initial_balance, goal);
    p.limit = sub(initial_balance, max_loss);
    p.balance0 = round2(initial_balance);
    p.stake0 = round2(mul(int_value(16.0), base_unit));

    std::int64_t unit = 0;
    std::int64_t balance = 0;
    // A unit of 0 or below never ends or never loses: the double loop says how.
    if (!cent_count(base_unit, kCentUnitBound, unit) || unit <= 0) return p;
    if (!cent_count(p.balance0, kCentAmountBound, balance)) return p;
    if (!(std::fabs(p.target.v) <= kCentAmountBound && std::fabs(p.limit.v) <= kCentAmountBound))
        return p;
    if (cents_value(16 * unit) != p.stake0.v) return p;

    p.cents = true;
    p.unit_c = unit;
    p.balance0_c = balance;
    p.stake0_c = 16 * unit;
    p.target_c = first_at_or_above(p.target.v);
    const double limit_cents = p.limit.v * 100.0;
    p.limit_lo = static_cast<std::int64_t>(std::floor(limit_cents)) - 2;
    p.limit_hi = static_cast<std::int64_t>(std::ceil(limit_cents)) + 2;
    return p;
}

}  // namespace corvane::core
