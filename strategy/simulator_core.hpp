// The simulated session on plain numbers, exactly as the interpreter would
// play it on its ints and floats.
//
// Two loops share one set of rules:
// - on doubles, with each value tagged int or float: an int stays exact
//   while it is far below 2**53, and float arithmetic is the interpreter's
//   own IEEE arithmetic, so every value is the one the interpreter holds;
// - on integer cents, when the base unit is positive and on the cent grid
//   and all amounts are small: then every rounded value is n/100 for a
//   whole n, and the only double work left is the loss-limit test near its
//   edge. This one plays whole sessions back to back (an estimate's all
//   start alike), with nothing in the way of the next spin but two
//   comparisons that hold until the session ends.
// Each loop stops at the top of a spin whenever it must hand over: to the
// caller's Python-object path, or to let the caller check for signals. The
// state it leaves there resumes the same session.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cents.hpp"
#include "mt19937.hpp"
#include "simulated_session.hpp"

namespace corvane::core {

using simulated::Pocket;
using simulated::pocket_kind;

// Int values beyond this are left to the Python-object path: every int the
// next spin can make from them then stays below 2**53, hence exact.
constexpr double kIntBound = 1125899906842624.0;  // 2**50
// 36 * 2**counter must convert to a float; far beyond any real session.
constexpr std::int64_t kMaxCounter = 1000;

// What a simulated session's arguments fix, and the same in integer cents
// when `cents` holds.
struct SimulatorTerms : simulated::SimulatedTerms {
    bool cents = false;
    std::int64_t unit_c = 0;  // > 0
    std::int64_t balance0_c = 0;
    std::int64_t stake0_c = 0;
    std::int64_t target_c = 0;  // balance < target  <=>  balance_c < target_c
    std::int64_t limit_lo = 0;  // balance - stake >= limit is false below this many cents,
    std::int64_t limit_hi = 0;  // true from this one on, and worked out on doubles between
};

// All four arguments are ints (|v| <= kIntBound) or floats.
SimulatorTerms make_terms(Number base_unit, Number initial_balance, Number goal, Number max_loss);

// The session at the top of a spin.
struct State {
    Number balance;
    Number stake;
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

// Why a loop handed back.
enum class Exit {
    Done,       // a stop rule ended the session (on cents: all the sessions asked for)
    ZeroStake,  // both rules hold before the first spin and the stake is 0
    Suspend,    // the spin budget ran out: the caller checks signals, then resumes
    ToObjects,  // an int outgrew the exact range: resume on Python objects
};

// What a spin costs of the budget between two looks at signals: the double
// loop is several times slower per spin than the one on cents.
constexpr std::int64_t kDoubleSpinCost = 8;

inline State start_state(const SimulatorTerms& t) { return {t.balance0, t.stake0, 0, false}; }
inline CentState start_cents(const SimulatorTerms& t) {
    return {t.balance0_c, t.stake0_c, 0, t.balance0.is_int, false};
}

inline State to_double(const SimulatorTerms& t, const CentState& s) {
    State d;
    // An int balance or stake is a whole number of units: n/100 is exact.
    d.balance = {cents_value(s.balance), s.balance_int};
    d.stake = {cents_value(s.stake), t.base_unit.is_int};
    d.counter = s.counter;
    d.started = s.started;
    return d;
}

inline bool won(const SimulatorTerms& t, const State& s) { return s.balance.v >= t.target.v; }
inline bool won(const SimulatorTerms& t, const CentState& s) { return s.balance >= t.target_c; }

// A session that stops before its first spin: then every session of these
// terms does, and the answer needs no draw.
inline bool stops_at_once(const SimulatorTerms& t) { return !simulated::goes_on(t, t.balance0, t.stake0); }

// One session on doubles. `pockets.pocket()` draws the next pocket (0..36).
template <class Pockets>
Exit run(const SimulatorTerms& t, State& s, Pockets& pockets, std::int64_t& budget) {
    const Number b = t.base_unit;
    for (;;) {
        if (s.counter > kMaxCounter || (s.balance.is_int && std::fabs(s.balance.v) > kIntBound) ||
            (s.stake.is_int && std::fabs(s.stake.v) > kIntBound) ||
            (b.is_int &&
             std::ldexp(36.0 * std::fabs(b.v), static_cast<int>(s.counter)) > kIntBound))
            return Exit::ToObjects;
        if (!simulated::goes_on(t, s.balance, s.stake)) return Exit::Done;
        if (!s.started && s.stake.v == 0.0) return Exit::ZeroStake;
        if (budget <= 0) return Exit::Suspend;
        budget -= kDoubleSpinCost;
        s.started = true;
        simulated::play_spin(t, pocket_kind(pockets.pocket()), s.balance, s.stake, s.counter);
    }
}

// The cent loop keeps two numbers, shifted by twice the unit u:
//   p = balance + 2u,  q = stake + 2u.
// With k losses in a row the stake is (18 * 2**k - 2) u, so q = 18 * 2**k u,
// and with s = 2**k u the spin pays
//   straight up: 36 s                   = 2q
//   six-line:    6 * 0.5 * (stake - 6s) = 2q - 6u
// after which q is 18u again; a loss makes it 2q. So, with w all ones
// for a win and 0 for a loss,
//   p <- (p - q) + (2q & w) + (2u, or -4u for a six-line)
//   q <- (2q - (2q & w)) + (18u for a win)
// and nothing branches on the pocket: the tables are by pocket.
struct CentSpin {
    std::int64_t win[37];      // w
    std::int64_t add[37];      // what p gains besides 2q & w
    std::int64_t restart[37];  // what q gains besides 2q - (2q & w)
    std::uint8_t to_float[37]; // the spin makes the balance a float

    explicit CentSpin(const SimulatorTerms& t) {
        const std::int64_t unit = t.unit_c;
        for (int k = 0; k < 37; ++k) {
            const Pocket kind = pocket_kind(k);
            win[k] = kind == Pocket::Lost ? 0 : -1;
            add[k] = kind == Pocket::Six ? -4 * unit : 2 * unit;
            restart[k] = kind == Pocket::Lost ? 0 : 18 * unit;
            // 0.5 * rest makes the balance a float; an int unit keeps it an int otherwise.
            to_float[k] = kind == Pocket::Six || !t.base_unit.is_int ? 1 : 0;
        }
    }
};

// The session in play at the top of a spin, from the loop's p and q.
inline CentState cent_state(const SimulatorTerms& t, std::int64_t p, std::int64_t q, unsigned is_float,
                            bool started) {
    const std::int64_t shift = 2 * t.unit_c;
    CentState s;
    s.balance = p - shift;
    s.stake = q - shift;
    // q = 18 * 2**counter * u
    while ((18 * t.unit_c << s.counter) != q) ++s.counter;
    s.balance_int = is_float == 0U;
    s.started = started;
    return s;
}

// Sessions on cents, back to back: the one in `s` (a start or a suspended
// session), then fresh ones, `sessions` in all; `yes` counts those that
// reached the goal, `sessions` those still to play. Done when none is left;
// Suspend at the top of a spin when the budget has run out, with `s` the
// session in play (counted in `sessions`).
//
// `pockets` is a block of pockets (0..36) with a cursor: pockets()[next() ..
// count()) are still to come, take(i) moves the cursor, refill() replaces
// the block by the next one.
//
// Bounds (make_terms): |target|, |limit| and |balance0| below 2**41 cents
// and a positive unit. At the top of a spin that is played, balance <
// target and balance - stake >= limit, so the stake is below 2**42 cents;
// a spin at most adds 36/16 of the stake and at least takes nothing more
// than the stake. Every amount thus stays below 2**44 cents, where the
// doubles the interpreter computes stay within a hair of the whole cents
// these stand for, and int64 arithmetic cannot overflow.
template <class Pockets>
Exit play_cents(const SimulatorTerms& t, CentState& s, long& sessions, long& yes, Pockets& pockets,
                std::int64_t& budget) {
    if (!s.started && stops_at_once(t)) {
        // Every session left is this one.
        if (won(t, s)) yes += sessions;
        sessions = 0;
        return Exit::Done;
    }

    const CentSpin spin(t);
    const std::int64_t shift = 2 * t.unit_c;
    const std::int64_t target = t.target_c + shift;  // p < target <=> balance < target_c
    const std::int64_t lo = t.limit_lo;
    const std::int64_t hi = t.limit_hi;
    const double limit = t.limit.v;
    const std::int64_t p0 = t.balance0_c + shift;
    const std::int64_t q0 = t.stake0_c + shift;
    const unsigned start_float = t.balance0.is_int ? 0U : 1U;

    std::int64_t p = s.balance + shift;
    std::int64_t q = s.stake + shift;
    unsigned is_float = s.balance_int ? 0U : 1U;
    long left = sessions;
    long won_now = 0;

    const std::uint8_t* base = pockets.pockets();
    const std::uint8_t* cur = base + pockets.next();
    const std::uint8_t* end = base + pockets.count();
    // The kernel stops at `stop`, the end of the block or of the budget.
    const std::uint8_t* chunk = cur;
    const std::uint8_t* stop =
        cur + std::min<std::int64_t>(end - cur, std::max<std::int64_t>(budget, 0));
    // Where the session in play took its first pocket; nullptr: in an
    // earlier block (or a session resumed after its first spin).
    const std::uint8_t* first = s.started ? nullptr : cur;

    for (;;) {
        // The stop tests, then the next session or the next spin.
        const std::int64_t staked = p - q;  // balance - stake: the stake is down
        if (p >= target || staked < hi) {
            if (p >= target || staked < lo ||
                !(cents_value(p - shift) - cents_value(q - shift) >= limit)) {
                won_now += p >= target ? 1 : 0;
                if (--left == 0) break;
                p = p0;
                q = q0;
                is_float = start_float;
                first = cur;
                continue;
            }
        }
        if (cur == stop) {
            // The end of the budget or of the block.
            budget -= cur - chunk;
            if (budget <= 0) {
                s = cent_state(t, p, q, is_float, cur != first);
                pockets.take(static_cast<int>(cur - base));
                sessions = left;
                yes += won_now;
                return Exit::Suspend;
            }
            if (cur == end) {
                const bool started = cur != first;
                pockets.take(static_cast<int>(cur - base));
                pockets.refill();  // may throw; pockets are consistent by then
                base = pockets.pockets();
                cur = base + pockets.next();
                end = base + pockets.count();
                first = started ? nullptr : cur;
            }
            chunk = cur;
            stop = cur + std::min<std::int64_t>(end - cur, std::max<std::int64_t>(budget, 0));
            continue;
        }
        const unsigned k = *cur++;
        const std::int64_t paid = (2 * q) & spin.win[k];
        p = staked + paid + spin.add[k];
        q = 2 * q - paid + spin.restart[k];
        is_float |= spin.to_float[k];
    }
    budget -= cur - chunk;
    pockets.take(static_cast<int>(cur - base));
    sessions = 0;
    yes += won_now;
    return Exit::Done;
}

}  // namespace corvane::core
