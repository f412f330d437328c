// The live plan on plain numbers: what a session's arguments fix, and the
// two steps of a spin (the betting window, then the result) on the money of
// the odds tool's cores, doubles or whole cents. The steps themselves are
// the live session's own, stated once in common/plan_steps.hpp; the exact
// chain and the back-test both run them, so neither can drift from the
// session.
//
// Amounts are doubles. The live session holds ints or floats; every int it
// can meet here is far below 2**53, so the double holds it exactly, int
// arithmetic on it stays exact, and int/float mixing converts the int just
// as the interpreter does. round(x, 2) of an int is the int itself, and on a
// double with an integral value the cent rounding returns that value, so one
// rounding serves both kinds.
#pragma once

#include <cmath>
#include <cstdint>

#include "cents.hpp"
#include "number.hpp"
#include "plan_rules.hpp"
#include "plan_steps.hpp"
#include "rounding.hpp"

namespace odds {

using corvane::Number;
using corvane::plan::kLadderLevels;
using corvane::plan::Stop;
using corvane::rounding::round2;

// What a session's arguments fix before its first spin.
struct PlanTerms {
    double min_chip = 0.0;
    double unit = 0.0;         // UNIT, the base stake per dozen
    bool unit_is_int = false;  // UNIT as the session holds it
    bool has_dozen_max = false;
    double dozen_max = 0.0;
    double initial_balance = 0.0;  // unrounded: both stop tests use it
    double balance0 = 0.0;         // round(initial_balance, 2)
    double target = 0.0;           // initial_balance + round(goal, 2)
    double limit = 0.0;            // initial_balance - round(max_loss, 2)

    double base_stake = 0.0;                  // chip_floor(float(UNIT))
    double base_total = 0.0;                  // round(2 * stake, 2)
    double base_return = 0.0;                 // round(3 * stake, 2)
    bool base_within_table = true;            // stake > 0 and within the dozen maximum
    double rec_stake[kLadderLevels] = {};     // recovery_each(level)
    double rec_total[kLadderLevels] = {};
    double rec_return[kLadderLevels] = {};
    bool rec_within_table[kLadderLevels] = {};
};

// min_chip is the table's smallest chip, dozen_max null for a table that
// sets no maximum.
PlanTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss,
                     Number min_chip, const Number* dozen_max);

// The plan's variables between two spins (common/plan_steps.hpp), with the
// identity of the open dozen and a streak beyond three merged away.
using PlanState = corvane::plan::State<corvane::plan::RelativeTrack>;

// A result as the plan sees it, relative to the open dozen; with no open
// dozen yet, Same and Other both just mean "a dozen".
using Outcome = corvane::plan::Relative;

// The betting window's decision.
using corvane::plan::Decision;

// Amounts on plain doubles, for the balance's steps (common/plan_steps.hpp).
struct Doubles {
    static double times(long long k, double x) { return static_cast<double>(k) * x; }
    static double plus(double a, double b) { return a + b; }
    static double minus(double a, double b) { return a - b; }
    static double round2(double x) { return corvane::rounding::round2(x); }
};

// The session's money on doubles, rounded as the session rounds it.
struct FloatMoney {
    using Amount = double;
    const PlanTerms& r;
    bool below_limit(double balance) const { return balance < r.limit; }
    bool at_goal(double balance) const { return balance >= r.target; }
    Stop stop(double balance) const { return corvane::plan::stop_test(*this, balance); }
    bool tied(double balance) const { return balance == r.initial_balance; }
    // The bet would take the balance below the loss limit.
    bool over_limit(double balance, bool recovery, int level) const {
        return balance - (recovery ? r.rec_total[level] : r.base_total) < r.limit;
    }
    double after_bet(double balance, bool recovery, int level) const {
        return corvane::plan::after_bet(Doubles{}, balance,
                                        recovery ? r.rec_stake[level] : r.base_stake);
    }
    double after_win(double balance, bool recovery, int level) const {
        return corvane::plan::after_win(Doubles{}, balance,
                                        recovery ? r.rec_return[level] : r.base_return);
    }
    static double value(double balance) { return balance; }
    // How far the balance lies below a higher one, rounded to cents.
    static double fall(double top, double balance) { return round2(top - balance); }
};

// The same money in whole cents, where that is exact: every amount is a
// whole number of cents far below 2**45 cents, so each rounded sum of the
// session is the sum of the cents, and each comparison with a double bound
// (monotone in the balance) is a comparison with the first cent count on
// the other side of it. `make` says whether the terms allow it.
struct CentMoney {
    using Amount = std::int64_t;
    std::int64_t lost_below = 0, won_from = 0, tie = 0;
    bool can_tie = false;
    std::int64_t base_bet = 0, base_win = 0, base_refused_below = 0;
    std::int64_t rec_bet[kLadderLevels] = {}, rec_win[kLadderLevels] = {},
        rec_refused_below[kLadderLevels] = {};

    static bool make(const PlanTerms& r, CentMoney& m);
    bool below_limit(std::int64_t balance) const { return balance < lost_below; }
    bool at_goal(std::int64_t balance) const { return balance >= won_from; }
    Stop stop(std::int64_t balance) const { return corvane::plan::stop_test(*this, balance); }
    bool tied(std::int64_t balance) const { return can_tie && balance == tie; }
    bool over_limit(std::int64_t balance, bool recovery, int level) const {
        return balance < (recovery ? rec_refused_below[level] : base_refused_below);
    }
    std::int64_t after_bet(std::int64_t balance, bool recovery, int level) const {
        return balance - (recovery ? rec_bet[level] : base_bet);
    }
    std::int64_t after_win(std::int64_t balance, bool recovery, int level) const {
        return balance + (recovery ? rec_win[level] : base_win);
    }
    static double value(std::int64_t balance) { return corvane::cents_value(balance); }
    static double fall(std::int64_t top, std::int64_t balance) {
        return corvane::cents_value(top - balance);
    }
};

inline Stop stop_test(const PlanTerms& r, double balance) { return FloatMoney{r}.stop(balance); }

// The outcome of a session that ended at a stake that can never be placed.
inline bool tied(const PlanTerms& r, double balance) { return FloatMoney{r}.tied(balance); }

// The table of the plan's steps (common/plan_steps.hpp) on either money: the
// stakes come from the terms, the table tests are worked out in them once.
template <class Money>
struct WindowTable {
    using Amount = typename Money::Amount;
    const PlanTerms& r;
    const Money& money;
    Amount& balance;

    struct Stake {
        bool recovery;
        int level;
    };
    static Stake no_stake() { return {false, 0}; }
    static Stake stake(bool recovery, int level) { return {recovery, level}; }
    bool above_zero(const Stake& st) const {
        return (st.recovery ? r.rec_stake[st.level] : r.base_stake) > 0.0;
    }
    bool within_dozen_maximum(const Stake& st) const {
        return st.recovery ? r.rec_within_table[st.level] : r.base_within_table;
    }
    bool within_loss_limit(const Stake& st) const {
        return !money.over_limit(balance, st.recovery, st.level);
    }
    static void show(const Stake&) {}
    static void sit_out(const Stake&, corvane::plan::Refusal, bool) {}
    void place(const Stake& st) { balance = money.after_bet(balance, st.recovery, st.level); }
    static void note(corvane::plan::Event) {}
};

template <class Money>
struct ResultTable {
    using Amount = typename Money::Amount;
    const Money& money;
    Amount& balance;
    Amount& high;

    static bool settles(Decision bet) { return bet == Decision::Base || bet == Decision::Recovery; }
    void win(Decision bet, int level) {
        balance = money.after_win(balance, bet == Decision::Recovery, level);
    }
    bool above_high() const { return balance > high; }
    void raise_high() { high = balance; }
    static void note(corvane::plan::Event) {}
};

// The betting window. On a placed bet it takes the stakes off `balance` and
// consumes a forced recovery, as the live step does.
template <class Money>
Decision betting(const PlanTerms& r, const Money& money, PlanState& s, typename Money::Amount& balance) {
    WindowTable<Money> table{r, money, balance};
    return corvane::plan::betting(table, s);
}

// The result of the spin, with the bet that window placed (if any).
template <class Money>
void settle(const Money& money, PlanState& s, typename Money::Amount& balance,
            typename Money::Amount& high, Decision bet, Outcome result) {
    ResultTable<Money> table{money, balance, high};
    corvane::plan::settle(table, s, bet, result);
}

inline Decision betting(const PlanTerms& r, PlanState& s, double& balance) {
    return betting(r, FloatMoney{r}, s, balance);
}
inline void settle(const PlanTerms& r, PlanState& s, double& balance, double& high, Decision bet,
                   Outcome result) {
    settle(FloatMoney{r}, s, balance, high, bet, result);
}

// The state's code in the arrays handed to Python: open +
// 2*current_open_streak + 8*wait_after_zero + 16*wait_after_triple_break +
// 32*pending_recovery + 64*force_recovery_after_wait + 128*recovery_plan_level.
inline std::uint16_t code_of(const PlanState& s) {
    return static_cast<std::uint16_t>(
        (s.open ? 1 : 0) | (s.current_open_streak << 1) | (s.wait_after_zero ? 8 : 0) |
        (s.wait_after_triple_break ? 16 : 0) | (s.pending_recovery ? 32 : 0) |
        (s.force_recovery_after_wait ? 64 : 0) | (s.recovery_plan_level << 7));
}
inline PlanState state_of(std::uint16_t code) {
    PlanState s;
    s.open = (code & 1) != 0;
    s.current_open_streak = static_cast<std::uint8_t>((code >> 1) & 3);
    s.wait_after_zero = (code & 8) != 0;
    s.wait_after_triple_break = (code & 16) != 0;
    s.pending_recovery = (code & 32) != 0;
    s.force_recovery_after_wait = (code & 64) != 0;
    s.recovery_plan_level = static_cast<std::uint8_t>(code >> 7);
    return s;
}

// The plan state the session starts from, before the table's previous
// result has been read (or after a previous result of zero).
inline PlanState before_first_dozen() { return PlanState{}; }

}  // namespace odds
