// What a session's arguments fix, worked out once per session (or once per
// estimate: the arguments are the same for all of its sessions).
#include "simulator_core.hpp"

namespace corvane::core {
namespace {

// Arguments beyond these magnitudes take the double loop: amounts below
// 2**41 cents keep every amount of the loop on cents below 2**44 cents.
constexpr double kCentUnitBound = 1073741824.0;     // 2**30
constexpr double kCentAmountBound = 17179869184.0;  // 2**34, below 2**41 cents

}  // namespace

SimulatorTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss) {
    SimulatorTerms p;
    static_cast<simulated::SimulatedTerms&>(p) = simulated::make_terms(base_unit, initial_balance, goal, max_loss);

    std::int64_t unit = 0;
    std::int64_t balance = 0;
    // A unit of 0 or below never ends or never loses: the double loop says how.
    if (!whole_cents(base_unit.v, kCentUnitBound, unit) || unit <= 0) return p;
    if (!whole_cents(p.balance0.v, kCentAmountBound, balance)) return p;
    if (!(std::fabs(p.target.v) <= kCentAmountBound && std::fabs(p.limit.v) <= kCentAmountBound))
        return p;
    if (cents_value(16 * unit) != p.stake0.v) return p;

    p.cents = true;
    p.unit_c = unit;
    p.balance0_c = balance;
    p.stake0_c = 16 * unit;
    // balance < target  <=>  balance_c < target_c
    p.target_c = first_cents(p.target.v, [&](double b) { return b >= p.target.v; });
    const double limit_cents = p.limit.v * 100.0;
    p.limit_lo = static_cast<std::int64_t>(std::floor(limit_cents)) - 2;
    p.limit_hi = static_cast<std::int64_t>(std::ceil(limit_cents)) + 2;
    return p;
}

}  // namespace corvane::core
