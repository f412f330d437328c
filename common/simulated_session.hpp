// The estimators' simulated session on plain numbers: its bet (six
// straight-ups and two six-lines, doubled after each loss), what its
// arguments fix, its stop test and one spin, as the interpreter plays them
// on its ints and floats. The strategy module's simulator core and the odds
// tool's exact chain of this session both play their spins here.
#pragma once

#include <cmath>
#include <cstdint>

#include "number.hpp"

namespace corvane::simulated {

// What a pocket does to the bet: 3, 7, 19, 30, 34, 36 straight up; 10-15
// and 22-27 the two six-lines; the 19 others (0 among them) lose.
enum class Pocket : std::uint8_t { Lost = 0, Straight = 1, Six = 2 };

inline Pocket pocket_kind(int pocket) {
    constexpr Pocket L = Pocket::Lost, S = Pocket::Straight, X = Pocket::Six;
    static constexpr Pocket kinds[37] = {
        L, L, L, S, L, L, L, S, L, L, X, X, X, X, X, X, L, L, L,  // 0-18
        S, L, L, X, X, X, X, X, X, L, L, S, L, L, L, S, L, S,     // 19-36
    };
    return kinds[pocket];
}

// How many of the 37 pockets are of `kind`.
inline int pockets_of(Pocket kind) {
    int n = 0;
    for (int pocket = 0; pocket < 37; ++pocket) n += pocket_kind(pocket) == kind ? 1 : 0;
    return n;
}

// What the four arguments fix.
struct SimulatedTerms {
    Number base_unit;
    Number target;    // initial_balance + goal
    Number limit;     // initial_balance - max_loss
    Number balance0;  // round(initial_balance, 2)
    Number stake0;    // round(16 * base_unit, 2)
};

inline SimulatedTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss) {
    SimulatedTerms t;
    t.base_unit = base_unit;
    t.target = add(initial_balance, goal);
    t.limit = sub(initial_balance, max_loss);
    t.balance0 = round2(initial_balance);
    t.stake0 = round2(mul(int_number(16.0), base_unit));
    return t;
}

// while balance < initial_balance + goal and balance - bet_amount >= initial_balance - max_loss
inline bool goes_on(const SimulatedTerms& t, Number balance, Number stake) {
    return balance.v < t.target.v && sub(balance, stake).v >= t.limit.v;
}

// The stake after a loss: round(2 * bet_amount + 2 * base_unit, 2).
inline Number stake_after_loss(const SimulatedTerms& t, Number stake) {
    return round2(add(mul(int_number(2.0), stake), mul(int_number(2.0), t.base_unit)));
}

// One spin on a pocket of `kind`: the stake goes down, then the pocket pays
// (and the bet starts over) or the stake doubles. `counter` is the number of
// losses in a row, at most the float exponent range.
inline void play_spin(const SimulatedTerms& t, Pocket kind, Number& balance, Number& stake,
                      std::int64_t& counter) {
    const Number b = t.base_unit;
    balance = round2(sub(balance, stake));
    const int c = static_cast<int>(counter);
    switch (kind) {
    case Pocket::Straight:
        balance = round2(add(balance, mul(int_number(std::ldexp(36.0, c)), b)));
        counter = 0;
        stake = t.stake0;
        break;
    case Pocket::Six: {
        const Number rest = round2(sub(stake, mul(int_number(std::ldexp(6.0, c)), b)));
        const Number on_one_six = mul(float_number(0.5), rest);
        balance = round2(add(balance, mul(int_number(6.0), on_one_six)));
        counter = 0;
        stake = t.stake0;
        break;
    }
    case Pocket::Lost:
        ++counter;
        stake = stake_after_loss(t, stake);
        break;
    }
}

}  // namespace corvane::simulated
