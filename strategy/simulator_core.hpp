// The simulated session on plain numbers, exactly as the interpreter would
// play it on its ints and floats.
//
// Two loops share one set of rules:
// - on doubles, with each value tagged int or float: an int stays exact
//   while it is far below 2**53, and float arithmetic is the interpreter's
//   own IEEE arithmetic, so every value is the one the interpreter holds;
// - on integer cents, when the base unit lies on the cent grid and all
//   magnitudes are small: then every rounded value is n/100 for a whole n,
//   and the only double work left is the loss-limit test near its edge.
// Each loop stops at the top of a spin whenever it must hand over: to the
// other loop, to the caller's Python-object path, or to let the caller
// check for signals. The state it leaves there resumes the same session.
#pragma once

#include <cmath>
#include <cstdint>

#include "mt19937.hpp"
#include "rounding.hpp"

namespace corvane::core {

// A number of the interpreter: an int (held exactly) or a float.
struct Value {
    double v = 0.0;
    bool is_int = false;
};

inline Value make(double v, bool is_int) {
    // An int has no negative zero; `+ 0.0` turns -0.0 into 0.0.
    return {is_int ? v + 0.0 : v, is_int};
}
inline Value add(Value a, Value b) { return make(a.v + b.v, a.is_int && b.is_int); }
inline Value sub(Value a, Value b) { return make(a.v - b.v, a.is_int && b.is_int); }
inline Value mul(Value a, Value b) { return make(a.v * b.v, a.is_int && b.is_int); }
inline Value round2(Value a) { return a.is_int ? a : Value{rounding::round2(a.v), false}; }
inline Value int_value(double v) { return {v, true}; }

enum class Pocket : std::uint8_t { Lost, Straight, Six };

// 3, 7, 19, 30, 34, 36 straight up; 10-15 and 22-27 the two six-lines.
inline Pocket pocket_kind(int pocket) {
    static constexpr Pocket kinds[37] = {
        Pocket::Lost,     Pocket::Lost,     Pocket::Lost,     Pocket::Straight,  // 0-3
        Pocket::Lost,     Pocket::Lost,     Pocket::Lost,     Pocket::Straight,  // 4-7
        Pocket::Lost,     Pocket::Lost,     Pocket::Six,      Pocket::Six,       // 8-11
        Pocket::Six,      Pocket::Six,      Pocket::Six,      Pocket::Six,       // 12-15
        Pocket::Lost,     Pocket::Lost,     Pocket::Lost,     Pocket::Straight,  // 16-19
        Pocket::Lost,     Pocket::Lost,     Pocket::Six,      Pocket::Six,       // 20-23
        Pocket::Six,      Pocket::Six,      Pocket::Six,      Pocket::Six,       // 24-27
        Pocket::Lost,     Pocket::Lost,     Pocket::Straight, Pocket::Lost,      // 28-31
        Pocket::Lost,     Pocket::Lost,     Pocket::Straight, Pocket::Lost,      // 32-35
        Pocket::Straight,                                                        // 36
    };
    return kinds[pocket];
}

// Int values beyond this are left to the Python-object path: every int the
// next spin can make from them then stays below 2**53, hence exact.
constexpr double kIntBound = 1125899906842624.0;  // 2**50
// 36 * 2**counter must convert to a float; far beyond any real session.
constexpr std::int64_t kMaxCounter = 1000;
// Cent magnitudes up to which the double results stay within a hair of
// the whole cent they must round to (errors ~ 2**-53 of 1e12).
constexpr std::int64_t kCentBound = std::int64_t{1} << 44;

// Everything about a session that its arguments fix.
struct Plan {
    Value base_unit;
    Value target;    // initial_balance + goal
    Value limit;     // initial_balance - max_loss
    Value balance0;  // round(initial_balance, 2)
    Value stake0;    // round(16 * base_unit, 2)

    // Integer cents, when `cents` holds.
    bool cents = false;
    std::int64_t unit_c = 0;
    std::int64_t balance0_c = 0;
    std::int64_t stake0_c = 0;
    std::int64_t target_c = 0;  // balance < target  <=>  balance_c < target_c
    std::int64_t limit_lo = 0;  // balance - stake >= limit is false below this many cents,
    std::int64_t limit_hi = 0;  // true from this one on, and worked out on doubles between
};

// All four arguments are ints (|v| <= kIntBound) or floats.
Plan make_plan(Value base_unit, Value initial_balance, Value goal, Value max_loss);

// The session at the top of a spin.
struct State {
    Value balance;
    Value stake;
    std::int64_t counter = 0;
    bool started = false;  // a spin has been played
};

struct CentState {
    std::int64_t balance = 0;
    std::int64_t stake = 0;
    std::int64_t counter = 0;
    bool balance_int = false;
    bool started = false;
};

enum class Stop {
    Done,       // a stop rule ended the session
    ZeroStake,  // both rules hold before the first spin and the stake is 0
    Suspend,    // the spin budget ran out: the caller checks signals, then resumes
    ToDouble,   // cents grew too large: resume on doubles
    ToObjects,  // an int outgrew the exact range: resume on Python objects
};

inline State start_state(const Plan& p) { return {p.balance0, p.stake0, 0, false}; }
inline CentState start_cents(const Plan& p) {
    return {p.balance0_c, p.stake0_c, 0, p.balance0.is_int, false};
}

inline double cents_value(std::int64_t c) { return static_cast<double>(c) / 100.0; }

inline State to_double(const Plan& p, const CentState& s) {
    State d;
    // An int balance or stake is a whole number of units: n/100 is exact.
    d.balance = {cents_value(s.balance), s.balance_int};
    d.stake = {cents_value(s.stake), p.base_unit.is_int};
    d.counter = s.counter;
    d.started = s.started;
    return d;
}

inline bool won(const Plan& p, const State& s) { return s.balance.v >= p.target.v; }
inline bool won(const Plan& p, const CentState& s) { return s.balance >= p.target_c; }

template <class Words>
Stop run(const Plan& p, State& s, Words& words, std::int64_t& budget) {
    const Value b = p.base_unit;
    for (;;) {
        if (s.counter > kMaxCounter || (s.balance.is_int && std::fabs(s.balance.v) > kIntBound) ||
            (s.stake.is_int && std::fabs(s.stake.v) > kIntBound) ||
            (b.is_int &&
             std::ldexp(36.0 * std::fabs(b.v), static_cast<int>(s.counter)) > kIntBound))
            return Stop::ToObjects;
        if (!(s.balance.v < p.target.v)) return Stop::Done;
        if (!(sub(s.balance, s.stake).v >= p.limit.v)) return Stop::Done;
        if (!s.started && s.stake.v == 0.0) return Stop::ZeroStake;
        if (budget <= 0) return Stop::Suspend;
        --budget;
        s.started = true;

        s.balance = round2(sub(s.balance, s.stake));
        const int c = static_cast<int>(s.counter);
        switch (pocket_kind(words.pocket())) {
        case Pocket::Straight:
            s.balance = round2(add(s.balance, mul(int_value(std::ldexp(36.0, c)), b)));
            s.counter = 0;
            s.stake = p.stake0;
            break;
        case Pocket::Six: {
            const Value rest = round2(sub(s.stake, mul(int_value(std::ldexp(6.0, c)), b)));
            const Value on_one_six = mul(Value{0.5, false}, rest);
            s.balance = round2(add(s.balance, mul(int_value(6.0), on_one_six)));
            s.counter = 0;
            s.stake = p.stake0;
            break;
        }
        case Pocket::Lost:
            ++s.counter;
            s.stake = round2(add(mul(int_value(2.0), s.stake), mul(int_value(2.0), b)));
            break;
        }
    }
}

template <class Words>
Stop run(const Plan& p, CentState& s, Words& words, std::int64_t& budget) {
    const std::int64_t unit = p.unit_c;
    const bool unit_int = p.base_unit.is_int;
    for (;;) {
        if (!(s.balance < p.target_c)) return Stop::Done;
        const std::int64_t left = s.balance - s.stake;
        if (left < p.limit_lo) return Stop::Done;
        if (left < p.limit_hi && !(cents_value(s.balance) - cents_value(s.stake) >= p.limit.v))
            return Stop::Done;
        if (!s.started && s.stake == 0) return Stop::ZeroStake;
        if (budget <= 0) return Stop::Suspend;
        if (s.balance > kCentBound || s.balance < -kCentBound || s.stake > kCentBound ||
            s.stake < -kCentBound)
            return Stop::ToDouble;
        --budget;
        s.started = true;

        s.balance = left;
        s.balance_int = s.balance_int && unit_int;
        // |stake| >= 16 * 2**counter * |unit| keeps counter below 42 here.
        const std::int64_t scale = std::int64_t{1} << s.counter;
        const std::int64_t straight_paid = 36 * unit * scale;
        // 6 * (0.5 * rest): three times the rounded rest, in cents.
        const std::int64_t six_paid = 3 * (s.stake - 6 * unit * scale);
        // The pocket is as unpredictable as a branch gets: select, don't jump.
        const Pocket kind = pocket_kind(words.pocket());
        const bool lost = kind == Pocket::Lost;
        s.balance += lost ? 0 : (kind == Pocket::Straight ? straight_paid : six_paid);
        s.balance_int = s.balance_int && kind != Pocket::Six;
        s.counter = lost ? s.counter + 1 : 0;
        s.stake = lost ? 2 * s.stake + 2 * unit : p.stake0_c;
    }
}

}  // namespace corvane::core
