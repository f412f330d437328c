// What a session's arguments fix, worked out as the live session's set-up does.
#include "plan.hpp"

#include <cmath>

namespace odds {

using corvane::plan::chip_floor;

PlanTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss,
                     Number min_chip, const Number* dozen_max) {
    PlanTerms r;
    r.min_chip = min_chip.v;
    r.has_dozen_max = dozen_max != nullptr;
    r.dozen_max = dozen_max ? dozen_max->v : 0.0;

    // max() keeps its first argument unless the second is larger.
    const double larger = min_chip.v > base_unit.v ? min_chip.v : base_unit.v;
    r.unit = chip_floor(larger, r.min_chip);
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
    r.base_stake = chip_floor(r.unit, r.min_chip);
    r.base_total = round2(2.0 * r.base_stake);
    r.base_return = round2(3.0 * r.base_stake);
    r.base_within_table = within_table(r.base_stake);
    for (int level = 0; level < kLadderLevels; ++level) {
        const auto multiplier =
            static_cast<double>(corvane::plan::kLadder[static_cast<std::size_t>(level)]);
        const double stake = chip_floor(multiplier * r.unit, r.min_chip);
        r.rec_stake[level] = stake;
        r.rec_total[level] = round2(2.0 * stake);
        r.rec_return[level] = round2(3.0 * stake);
        r.rec_within_table[level] = within_table(stake);
    }
    return r;
}

bool CentMoney::make(const PlanTerms& r, CentMoney& m) {
    // Everything a balance can become stays below this bound: at most a
    // stake below the loss limit, at most a win above the goal. So does
    // every amount counted here.
    constexpr double kBound = 1e10;
    double largest = 0.0;
    for (int level = 0; level < kLadderLevels; ++level)
        if (r.rec_within_table[level]) largest = std::fmax(largest, r.rec_return[level]);
    largest = std::fmax(largest, r.base_return);
    if (!(std::fabs(r.limit) + largest < kBound && std::fabs(r.target) + largest < kBound)) return false;
    std::int64_t b0 = 0;
    if (!corvane::whole_cents(r.balance0, kBound, b0)) return false;

    auto stake = [&](double s, double total, double ret, std::int64_t& bet, std::int64_t& win,
                     std::int64_t& refused_below) {
        std::int64_t sc = 0, tc = 0, rc = 0;
        if (!corvane::whole_cents(s, kBound, sc) || !corvane::whole_cents(total, kBound, tc) ||
            !corvane::whole_cents(ret, kBound, rc) || tc != 2 * sc)
            return false;
        bet = 2 * sc;
        win = rc;
        refused_below = corvane::first_cents(r.limit + total,
                                             [&](double b) { return !(b - total < r.limit); });
        return true;
    };
    if (!stake(r.base_stake, r.base_total, r.base_return, m.base_bet, m.base_win, m.base_refused_below))
        return false;
    for (int level = 0; level < kLadderLevels; ++level) {
        if (!r.rec_within_table[level]) continue;  // never placed
        if (!stake(r.rec_stake[level], r.rec_total[level], r.rec_return[level], m.rec_bet[level],
                   m.rec_win[level], m.rec_refused_below[level]))
            return false;
    }
    m.lost_below = corvane::first_cents(r.limit, [&](double b) { return !(b < r.limit); });
    m.won_from = corvane::first_cents(r.target, [&](double b) { return b >= r.target; });
    m.can_tie = corvane::whole_cents(r.initial_balance, kBound, m.tie);
    return true;
}

}  // namespace odds
