// The live plan on plain numbers: the session's constants and the two steps
// of a spin (the betting window, then the result), as the live session plays
// them. The exact chain and the back-test both run these functions, so the
// two cannot drift apart.
//
// Amounts are doubles. The live session holds ints or floats; every int it
// can meet here is far below 2**53, so the double holds it exactly, int
// arithmetic on it stays exact, and int/float mixing converts the int just
// as the interpreter does. round(x, 2) of an int is the int itself, and on a
// double with an integral value the cent rounding returns that value, so one
// rounding serves both kinds.
#pragma once

#include <cstdint>
#include <cmath>

#include "rounding.hpp"

namespace odds {

inline double round2(double x) { return corvane::rounding::round2(x); }

// A number as the caller passed it: its value and whether it was an int.
struct Number {
    double v = 0.0;
    bool is_int = false;
};

constexpr int kLevels = 12;  // length of the recovery ladder

// What a session's arguments fix before its first spin.
struct Rules {
    double min_chip = 0.0;
    double unit = 0.0;         // UNIT, the base stake per dozen
    bool unit_is_int = false;  // UNIT as the session holds it
    bool has_dozen_max = false;
    double dozen_max = 0.0;
    double initial_balance = 0.0;  // unrounded: both stop tests use it
    double balance0 = 0.0;         // round(initial_balance, 2)
    double target = 0.0;           // initial_balance + round(goal, 2)
    double limit = 0.0;            // initial_balance - round(max_loss, 2)

    double base_stake = 0.0;                // chip_floor(float(UNIT))
    double base_total = 0.0;                // round(2 * stake, 2)
    double base_return = 0.0;               // round(3 * stake, 2)
    bool base_within_table = true;          // stake > 0 and within the dozen maximum
    double rec_stake[kLevels] = {};         // recovery_each(level)
    double rec_total[kLevels] = {};
    double rec_return[kLevels] = {};
    bool rec_within_table[kLevels] = {};

    double chip_floor(double x) const;
};

// min_chip is the table's smallest chip, dozen_max null for a table that
// sets no maximum.
Rules make_rules(Number base_unit, Number initial_balance, Number goal, Number max_loss,
                 Number min_chip, const Number* dozen_max);

// The plan's variables between two spins. The identity of the open dozen
// does not matter: a result is only ever compared with it.
struct PlanState {
    bool open = false;       // a dozen result has been seen
    std::uint8_t streak = 0; // results in a row in the open dozen, 3 meaning three or more
    bool wait0 = false;      // sitting out until a dozen follows a zero
    bool waitT = false;      // sitting out until a different dozen appears
    bool pending = false;    // a recovery stake is armed
    bool forced = false;     // the next eligible spin bets the recovery stake
    std::uint8_t level = 0;  // 0-based position on the ladder
};

// A result as the plan sees it, relative to the open dozen; with no open
// dozen yet, Same and Other both just mean "a dozen".
enum class Outcome : std::uint8_t { Zero = 0, Same = 1, Other = 2 };

// The betting window's decision.
enum class Decision : std::uint8_t {
    SitOut,   // nothing placed; the spin's result is read
    Base,     // base stake placed
    Recovery, // recovery stake placed
    End,      // a stake that can never be placed: the session ends here
};

// Stop tests at the top of a pass; the loss-limit test comes first.
enum class Stop : std::uint8_t { None, Lost, Won };

// The session's money on doubles, rounded as the session rounds it.
struct FloatMoney {
    using Amount = double;
    const Rules& r;
    Stop stop(double balance) const {
        if (balance < r.limit) return Stop::Lost;
        if (balance >= r.target) return Stop::Won;
        return Stop::None;
    }
    bool tied(double balance) const { return balance == r.initial_balance; }
    // The bet would take the balance below the loss limit.
    bool over_limit(double balance, bool recovery, int level) const {
        return balance - (recovery ? r.rec_total[level] : r.base_total) < r.limit;
    }
    double after_bet(double balance, bool recovery, int level) const {
        return round2(balance - 2.0 * (recovery ? r.rec_stake[level] : r.base_stake));
    }
    double after_win(double balance, bool recovery, int level) const {
        return round2(balance + (recovery ? r.rec_return[level] : r.base_return));
    }
    static double value(double balance) { return balance; }
    // How far the balance lies below a higher one, rounded to cents.
    static double fall(double top, double balance) { return round2(top - balance); }
};

// The same money in whole cents, where that is exact: every amount is a
// whole number of cents far below 2**45 cents, so each rounded sum of the
// session is the sum of the cents, and each comparison with a double bound
// (monotone in the balance) is a comparison with the first cent count on
// the other side of it. `make` says whether the rules allow it.
struct CentMoney {
    using Amount = std::int64_t;
    std::int64_t lost_below = 0, won_from = 0, tie = 0;
    bool can_tie = false;
    std::int64_t base_bet = 0, base_win = 0, base_refused_below = 0;
    std::int64_t rec_bet[kLevels] = {}, rec_win[kLevels] = {}, rec_refused_below[kLevels] = {};

    static bool make(const Rules& r, CentMoney& m);
    Stop stop(std::int64_t balance) const {
        if (balance < lost_below) return Stop::Lost;
        if (balance >= won_from) return Stop::Won;
        return Stop::None;
    }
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
    static double value(std::int64_t balance) { return static_cast<double>(balance) / 100.0; }
    static double fall(std::int64_t top, std::int64_t balance) {
        return static_cast<double>(top - balance) / 100.0;
    }
};

inline Stop stop_test(const Rules& r, double balance) { return FloatMoney{r}.stop(balance); }

// The outcome of a session that ended at a stake that can never be placed.
inline bool tied(const Rules& r, double balance) { return FloatMoney{r}.tied(balance); }

// The betting window. On a placed bet it takes the stakes off `balance` and
// consumes a forced recovery, as the live step does.
template <class Money>
Decision betting(const Rules& r, const Money& money, PlanState& s, typename Money::Amount& balance) {
    const bool eligible = s.open && !s.wait0 && !s.waitT;
    if (!eligible) return Decision::SitOut;
    const bool recovery = s.forced || (s.pending && s.streak == 2);
    const bool within = recovery ? r.rec_within_table[s.level] : r.base_within_table;
    if (!within || money.over_limit(balance, recovery, s.level)) {
        // Sitting out changes neither the balance nor these stakes: a
        // refused base or forced recovery stake is refused for good.
        return (!recovery || s.forced) ? Decision::End : Decision::SitOut;
    }
    balance = money.after_bet(balance, recovery, s.level);
    if (recovery) s.forced = false;  // consumed (a no-op unless it was forced)
    return recovery ? Decision::Recovery : Decision::Base;
}

// The result of the spin, with the bet that window placed (if any).
template <class Money>
void settle(const Money& money, PlanState& s, typename Money::Amount& balance,
            typename Money::Amount& high, Decision bet, Outcome result) {
    if (result == Outcome::Zero) {
        s.wait0 = true;
    } else {
        s.wait0 = false;
        if (s.waitT && s.open && result == Outcome::Other) s.waitT = false;
        if (s.open && result == Outcome::Same) {
            if (s.streak < 3) ++s.streak;
        } else {
            s.open = true;
            s.streak = 1;
        }
    }
    if (bet != Decision::Base && bet != Decision::Recovery) return;

    if (result == Outcome::Other) {
        balance = money.after_win(balance, bet == Decision::Recovery, s.level);
        if (balance > high) {
            high = balance;
            s.level = 0;
        }
        s.pending = false;
        s.forced = false;
        return;
    }
    const bool zero = result == Outcome::Zero;
    if (bet == Decision::Base) {
        if (zero) {
            s.pending = true;
            s.forced = true;
        } else if (s.streak == 2) {
            s.pending = true;
        } else if (s.streak >= 3) {
            s.pending = true;
            s.waitT = true;
        } else {
            s.pending = false;
        }
        return;
    }
    if (s.level < kLevels - 1) ++s.level;
    s.pending = true;
    if (zero) {
        s.forced = true;
    } else {
        s.waitT = true;
    }
}

inline Decision betting(const Rules& r, PlanState& s, double& balance) {
    return betting(r, FloatMoney{r}, s, balance);
}
inline void settle(const Rules& r, PlanState& s, double& balance, double& high, Decision bet,
                   Outcome result) {
    settle(FloatMoney{r}, s, balance, high, bet, result);
}

// The state's code in the arrays handed to Python:
// open + 2*streak + 8*wait0 + 16*waitT + 32*pending + 64*forced + 128*level.
inline std::uint16_t code_of(const PlanState& s) {
    return static_cast<std::uint16_t>(
        (s.open ? 1 : 0) | (s.streak << 1) | (s.wait0 ? 8 : 0) | (s.waitT ? 16 : 0) |
        (s.pending ? 32 : 0) | (s.forced ? 64 : 0) | (s.level << 7));
}
inline PlanState state_of(std::uint16_t code) {
    PlanState s;
    s.open = (code & 1) != 0;
    s.streak = static_cast<std::uint8_t>((code >> 1) & 3);
    s.wait0 = (code & 8) != 0;
    s.waitT = (code & 16) != 0;
    s.pending = (code & 32) != 0;
    s.forced = (code & 64) != 0;
    s.level = static_cast<std::uint8_t>(code >> 7);
    return s;
}

// The plan state the session starts from, before the table's previous
// result has been read (or after a previous result of zero).
inline PlanState before_first_dozen() { return PlanState{}; }

}  // namespace odds
