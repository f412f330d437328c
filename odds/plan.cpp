// What a session's arguments fix, worked out as the live session's set-up does.
#include "plan.hpp"

#include <cmath>

namespace odds {

namespace {

using corvane::int_number;

// The interpreter's ints and floats on doubles (number.hpp), with the
// table's smallest chip as the grid.
struct Numbers {
    Number chip;
    // On equal values the first argument is returned, as the interpreter's max does, so its int or
    // float kind survives.
    static Number max(const Number& a, const Number& b) { return b.v > a.v ? b : a; }
    static Number to_float(const Number& x) { return corvane::float_number(x.v); }
    Number chip_floor(const Number& x) const {
        const Number amount = to_float(x);
        // Without a chip grid the amount is only rounded to cents; this test also keeps a zero
        // chip out of the whole-chip count.
        if (chip.v <= 0.0) return corvane::round2(amount);
        const Number chips = int_number(corvane::plan::whole_chips(amount.v, chip.v));
        return corvane::round2(corvane::mul(chips, chip));
    }
    static bool le_zero(const Number& x) { return x.v <= 0.0; }
    static Number times(long long k, const Number& x) {
        return corvane::mul(int_number(static_cast<double>(k)), x);
    }
    static Number round2(const Number& x) { return corvane::round2(x); }
};

}  // namespace

PlanTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss,
                     Number min_chip, const Number* dozen_max) {
    namespace plan = corvane::plan;
    PlanTerms r;
    r.min_chip = min_chip.v;
    r.has_dozen_max = dozen_max != nullptr;
    r.dozen_max = dozen_max ? dozen_max->v : 0.0;

    const Numbers n{min_chip};
    const Number unit = plan::unit_of(n, base_unit, min_chip);
    r.unit = unit.v;
    r.unit_is_int = unit.is_int;

    r.initial_balance = initial_balance.v;
    r.balance0 = round2(initial_balance.v);
    // Only the goal and the loss are rounded, not the sums. With a balance of 100, a goal of 20
    // and a loss of 50, the target is 120 and the limit 50.
    r.target = initial_balance.v + round2(goal.v);
    r.limit = initial_balance.v - round2(max_loss.v);

    // A stake equal to the dozen maximum is allowed, and it is rounded to cents before the
    // comparison. The negated test refuses NaN along with zero and negative stakes.
    auto within_table = [&](double stake) {
        if (!(stake > 0.0)) return false;
        return !r.has_dozen_max || round2(stake) <= r.dozen_max;
    };
    const Number base = plan::base_stake(n, unit);
    r.base_stake = base.v;
    r.base_total = plan::stake_total(n, base).v;
    r.base_return = plan::stake_return(n, base).v;
    r.base_within_table = within_table(r.base_stake);
    // Amounts are stored even for a level the table refuses, so readers must check
    // rec_within_table before using them.
    for (int level = 0; level < kLadderLevels; ++level) {
        const Number stake = plan::recovery_stake(n, unit, level);
        r.rec_stake[level] = stake.v;
        r.rec_total[level] = plan::stake_total(n, stake).v;
        r.rec_return[level] = plan::stake_return(n, stake).v;
        r.rec_within_table[level] = within_table(stake.v);
    }
    return r;
}

// Fills `m` step by step, so after a false return it may be half written and must not be used.
bool CentMoney::make(const PlanTerms& r, CentMoney& m) {
    // Everything a balance can become stays below this bound: at most a
    // stake below the loss limit, at most a win above the goal. So does
    // every amount counted here.
    constexpr double kBound = 1e10;
    double largest = 0.0;
    for (int level = 0; level < kLadderLevels; ++level)
        if (r.rec_within_table[level]) largest = std::fmax(largest, r.rec_return[level]);
    largest = std::fmax(largest, r.base_return);
    // Written as a negated "both below" so that a NaN limit or target is refused too.
    if (!(std::fabs(r.limit) + largest < kBound && std::fabs(r.target) + largest < kBound)) return false;
    // Only a check that the starting balance is whole cents; the count itself is not kept.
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
        // The predicate repeats FloatMoney::over_limit's own subtraction, because comparing with
        // limit + total could round differently. With a limit of 50 and a total of 20 the result
        // is 7000: 69.99 would leave 49.99 and is refused, 70.00 leaves exactly 50 and is allowed.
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
    // An initial balance that isn't whole cents, such as 100.005, doesn't fail the conversion: no
    // cent balance can equal it, so ties are just switched off.
    m.can_tie = corvane::whole_cents(r.initial_balance, kBound, m.tie);
    return true;
}

}  // namespace odds
