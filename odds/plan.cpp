// The session's constants, worked out as the live session's set-up does.
#include "plan.hpp"

#include <cmath>

namespace odds {

double Rules::chip_floor(double x) const {
    if (min_chip <= 0.0) return round2(x);
    // The tolerance keeps an amount that is a whole number of chips up to
    // float error on that number.
    const double k = std::floor((x + 1e-9) / min_chip);
    return round2(k * min_chip);
}

Rules make_rules(Number base_unit, Number initial_balance, Number goal, Number max_loss,
                 Number min_chip, const Number* dozen_max) {
    Rules r;
    r.min_chip = min_chip.v;
    r.has_dozen_max = dozen_max != nullptr;
    r.dozen_max = dozen_max ? dozen_max->v : 0.0;

    // max() keeps its first argument unless the second is larger.
    const double larger = min_chip.v > base_unit.v ? min_chip.v : base_unit.v;
    r.unit = r.chip_floor(larger);
    r.unit_is_int = min_chip.v > 0.0 && min_chip.is_int;
    if (r.unit <= 0.0) {
        r.unit = min_chip.v;
        r.unit_is_int = min_chip.is_int;
    }

    r.initial_balance = initial_balance.v;
    r.balance0 = round2(initial_balance.v);
    r.target = initial_balance.v + round2(goal.v);
    r.limit = initial_balance.v - round2(max_loss.v);

    auto within_table = [&](double stake) {
        if (!(stake > 0.0)) return false;
        return !r.has_dozen_max || round2(stake) <= r.dozen_max;
    };
    r.base_stake = r.chip_floor(r.unit);
    r.base_total = round2(2.0 * r.base_stake);
    r.base_return = round2(3.0 * r.base_stake);
    r.base_within_table = within_table(r.base_stake);
    double multiplier = 3.0;
    for (int level = 0; level < kLevels; ++level) {
        const double stake = r.chip_floor(multiplier * r.unit);
        r.rec_stake[level] = stake;
        r.rec_total[level] = round2(2.0 * stake);
        r.rec_return[level] = round2(3.0 * stake);
        r.rec_within_table[level] = within_table(stake);
        multiplier = 3.0 * multiplier + 2.0;
    }
    return r;
}

}  // namespace odds
