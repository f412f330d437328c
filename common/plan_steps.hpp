// The live plan's state machine, stated once: its variables between two
// spins, the betting window, the settling of a result, the stop tests and
// how a session ended. The live session plays it on Python objects (the
// interpreter's own arithmetic and round), the odds tool's chains and
// back-test on doubles and on whole cents.
//
// The steps are templates over a "table" `t`, the caller's side of the game:
// it holds the money in the caller's own terms, does the money's arithmetic
// and the table's tests when the step asks for them, and hears what the plan
// did (`t.note(event)`, where the live session writes its lines). The steps
// call it in the order the live session meets these things, so a table whose
// calls have effects (the host's, a print) sees them in that order.
//
// A betting window asks of its table, in this order:
//   t.no_stake()                      the stake of a window that bets nothing
//   t.stake(recovery, level)          the base or the recovery stake
//   t.above_zero(stake)               the tests that may keep it off the table,
//   t.within_dozen_maximum(stake)     in this order, the first one failing
//   t.within_loss_limit(stake)        deciding (see Refusal)
//   t.show(stake)                     the window's decision is about to be taken
//   t.sit_out(stake, refusal, ends)   nothing placed (ends: never again)
//   t.place(stake)                    the stake goes down
// and the settling of a result:
//   t.settles(bet)                    the window's bet is to be settled now
//   t.win(bet, level)                 three times the stake comes back
//   t.above_high(), t.raise_high()    the balance against the session high
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "plan_rules.hpp"

namespace corvane::plan {

// ---- decisions, results and ends ----

// The betting window's decision.
enum class Decision : std::uint8_t {
    SitOut,    // nothing placed; the spin's result is read
    Base,      // base stake placed
    Recovery,  // recovery stake placed
    End,       // a stake that can never be placed: the session ends here
};

// Which test of a betting window kept its stake off the table.
enum class Refusal : std::uint8_t { None, NotAboveZero, AboveDozenMaximum, BelowLossLimit };

// How a session ended, in the order the odds tool reports the four.
enum class SessionEnd : std::uint8_t { Won, TableLimit, Tied, Lost };

// The outcome as the session stores and reports it.
inline const char* end_text(SessionEnd end) {
    switch (end) {
    case SessionEnd::Won:
        return "Won";
    case SessionEnd::TableLimit:
        return "Table Limit";
    case SessionEnd::Tied:
        return "Tied";
    case SessionEnd::Lost:
        break;
    }
    return "Lost";
}

// A result relative to the open dozen, where the dozen's identity is not
// kept; with no open dozen yet, Same and Other both just mean "a dozen".
enum class Relative : std::uint8_t { Zero = 0, Same = 1, Other = 2 };

// What the plan did, for the table to hear (the live session's lines).
enum class Event : std::uint8_t {
    ZeroHit,           // a zero: sit out until a dozen follows
    WaitCleared,       // a dozen after a zero
    TripleReleased,    // a different dozen after a triple
    StillBlocked,      // the same dozen again after a triple
    ForcedConsumed,    // the forced recovery after a wait has been placed
    NewHigh,           // a win above the session high: the ladder starts over
    Won,               // a win settled
    LostOnZero,        // a bet lost on a zero
    Lost,              // a bet lost on the open dozen (or an unreadable result)
    ArmedOnZero,       // a lost base bet arms the recovery, forced after the wait
    ArmedOnPair,       // ... at the next spot of an exact streak of two
    ArmedAfterTriple,  // ... after the wait for a different dozen
    ClimbedOnZero,     // a lost recovery bet climbs the ladder, forced after the wait
    Climbed,           // ... and waits for a different dozen
};

// ---- the stakes and the balance ----

// What a session's amounts become, on the caller's numbers `n` (Python
// objects in the live session, the interpreter's ints and floats on doubles
// in the odds tool), which answer:
//   n.max(a, b)       the interpreter's max(a, b)
//   n.to_float(x)     float(x)
//   n.chip_floor(x)   x snapped down to the table's chip grid (plan_rules.hpp)
//   n.le_zero(x)      x <= 0
//   n.times(k, x)     k * x, for a whole number k of the plan's own
//   n.plus(a, b), n.minus(a, b), n.round2(x)   a + b, a - b, round(x, 2)

// UNIT, the base stake per dozen: the base unit, at least the smallest chip,
// on the chip grid; the chip itself where that leaves nothing.
template <class Num, class V>
V unit_of(const Num& n, const V& base_unit, const V& min_chip) {
    V unit = n.chip_floor(n.to_float(n.max(base_unit, min_chip)));
    return n.le_zero(unit) ? min_chip : unit;
}

// The base stake per dozen.
template <class Num, class V>
V base_stake(const Num& n, const V& unit) {
    return n.chip_floor(n.to_float(unit));
}

// The recovery stake per dozen at a level of the ladder.
template <class Num, class V>
V recovery_stake(const Num& n, const V& unit, long long level) {
    const long long multiplier = kLadder[static_cast<std::size_t>(ladder_level(level))];
    return n.chip_floor(n.to_float(n.times(multiplier, unit)));
}

// What a stake of `each` on both dozens costs: round(2 * each, 2).
template <class Num, class V>
V stake_total(const Num& n, const V& each) {
    return n.round2(n.times(2, each));
}

// What a won bet of `each` brings back: round(3 * each, 2).
template <class Num, class V>
V stake_return(const Num& n, const V& each) {
    return n.round2(n.times(3, each));
}

// The balance once a stake of `each` is on both dozens.
template <class Num, class V>
V after_bet(const Num& n, const V& balance, const V& each) {
    return n.round2(n.minus(balance, n.times(2, each)));
}

// The balance once a win has brought back `win_return`.
template <class Num, class V>
V after_win(const Num& n, const V& balance, const V& win_return) {
    return n.round2(n.plus(balance, win_return));
}

// ---- the plan's variables ----

// How a state holds the open dozen and its streak, and how it reads results.
//
// The live session keeps the dozen itself (none before the first dozen
// result) and the full streak, which its lines show; results are dozen
// numbers: 0 for the zero, 1 to 3, -1 for a result it could not read.
struct DozenTrack {
    using Open = std::optional<int>;
    using Count = long long;
    using Level = long long;
    using Result = int;
    static bool is_open(const Open& open) { return open.has_value(); }
    static bool is_zero(Result r) { return r == 0; }
    static bool is_dozen(Result r) { return r >= 1 && r <= 3; }
    static bool same(const Open& open, Result r) { return open == r; }
    static void open_on(Open& open, Result r) { open = r; }
    static void count_up(Count& n) { ++n; }
};

// The odds tool merges what nothing afterwards reads: the dozen's identity
// (a result is only ever compared with it) and a streak beyond three (only
// "exactly 2" and "3 or more" are read). Every result is readable.
struct RelativeTrack {
    using Open = bool;
    using Count = std::uint8_t;  // 3 meaning three or more
    using Level = std::uint8_t;
    using Result = Relative;
    static bool is_open(Open open) { return open; }
    static bool is_zero(Result r) { return r == Relative::Zero; }
    static bool is_dozen(Result r) { return r != Relative::Zero; }
    static bool same(Open open, Result r) { return open && r == Relative::Same; }
    static void open_on(Open& open, Result) { open = true; }
    static void count_up(Count& n) {
        if (n < 3) ++n;
    }
};

// The plan's variables between two spins, named as the live session names
// them. A lost base bet arms the recovery (pending_recovery); the recovery
// stake is placed at the next spot of a streak of two, or at once after a
// wait when it is forced.
template <class Track>
struct State {
    using Result = typename Track::Result;
    typename Track::Open open{};                          // the open dozen
    typename Track::Count current_open_streak = 0;        // results in a row in it
    bool wait_after_zero = false;                         // sitting out until a dozen follows a zero
    bool wait_after_triple_break = false;                 // sitting out until a different dozen appears
    bool pending_recovery = false;                        // a recovery stake is armed
    bool force_recovery_after_wait = false;               // the next eligible spin bets the recovery stake
    typename Track::Level recovery_plan_level = 0;        // 0-based position on the ladder
};

// ---- the stop tests and the end ----

// The stop tests at the top of a pass, the loss limit first. The money `m`
// answers m.below_limit(balance) (balance < initial_balance - max_loss) and
// m.at_goal(balance) (balance >= initial_balance + goal).
template <class Money, class Amount>
Stop stop_test(const Money& m, const Amount& balance) {
    if (m.below_limit(balance)) return Stop::Lost;
    if (m.at_goal(balance)) return Stop::Won;
    return Stop::None;
}

// How a session ended: on a stop test, or after a window whose stake can
// never be placed (`no_stake_possible`), which neither won nor lost; then
// m.tied(balance) tells a balance back at its start.
template <class Money, class Amount>
SessionEnd session_end(const Money& m, const Amount& balance, bool no_stake_possible) {
    if (m.at_goal(balance)) return SessionEnd::Won;
    if (!no_stake_possible || m.below_limit(balance)) return SessionEnd::Lost;
    if (m.tied(balance)) return SessionEnd::Tied;
    return SessionEnd::TableLimit;
}

// ---- the betting window ----

// A window bets only on an open dozen and outside both waits.
template <class Track>
bool eligible(const State<Track>& s) {
    return Track::is_open(s.open) && !s.wait_after_zero && !s.wait_after_triple_break;
}

// The recovery stake rather than the base stake: forced after a wait, or
// armed and at an exact streak of two.
template <class Track>
bool recovery_due(const State<Track>& s) {
    return s.force_recovery_after_wait || (s.pending_recovery && s.current_open_streak == 2);
}

// The first test that keeps a stake off the table, if any.
template <class Table, class Stake>
Refusal refusal_of(Table& t, const Stake& stake) {
    if (!t.above_zero(stake)) return Refusal::NotAboveZero;
    if (!t.within_dozen_maximum(stake)) return Refusal::AboveDozenMaximum;
    if (!t.within_loss_limit(stake)) return Refusal::BelowLossLimit;
    return Refusal::None;
}

// The betting window: the stake, the tests that may keep it off the table,
// and the bet. A placed forced recovery is consumed.
template <class Table, class Track>
Decision betting(Table& t, State<Track>& s) {
    auto stake = t.no_stake();
    bool recovery = false;
    Refusal refusal = Refusal::None;
    const bool open_window = eligible(s);
    if (open_window) {
        recovery = recovery_due(s);
        stake = t.stake(recovery, s.recovery_plan_level);
        refusal = refusal_of(t, stake);
    }
    t.show(stake);
    if (!open_window || refusal != Refusal::None) {
        // Nothing that happens while sitting out changes the balance, the
        // limits or the stake of a base or forced recovery bet, so such a
        // stake is refused on every later window as well.
        const bool ends = refusal != Refusal::None && (!recovery || s.force_recovery_after_wait);
        t.sit_out(stake, refusal, ends);
        return ends ? Decision::End : Decision::SitOut;
    }
    t.place(stake);
    if (recovery && s.force_recovery_after_wait) {
        s.force_recovery_after_wait = false;
        t.note(Event::ForcedConsumed);
    }
    return recovery ? Decision::Recovery : Decision::Base;
}

// ---- the result ----

// How a result moves the waits and the open dozen with its streak; an
// unreadable result changes none of them.
template <class Table, class Track>
void track(Table& t, State<Track>& s, typename Track::Result result) {
    if (Track::is_zero(result)) {
        s.wait_after_zero = true;
        t.note(Event::ZeroHit);
        return;
    }
    if (!Track::is_dozen(result)) return;
    if (s.wait_after_zero) {
        s.wait_after_zero = false;
        t.note(Event::WaitCleared);
    }
    if (s.wait_after_triple_break) {
        if (Track::is_open(s.open) && !Track::same(s.open, result)) {
            s.wait_after_triple_break = false;
            t.note(Event::TripleReleased);
        } else {
            t.note(Event::StillBlocked);
        }
    }
    if (Track::is_open(s.open) && Track::same(s.open, result)) {
        Track::count_up(s.current_open_streak);
    } else {
        Track::open_on(s.open, result);
        s.current_open_streak = 1;
    }
}

// The table's previous result, read before the first window, moves the plan
// as any result does.
template <class Track>
void start_from(State<Track>& s, typename Track::Result previous) {
    struct Silent {
        void note(Event) {}
    } quiet;
    track(quiet, s, previous);
}

// A result: the open dozen first, then the bet of the window before it (if
// `t.settles(bet)`): a win when another dozen came up, else a loss, which
// arms the recovery after a base bet and climbs the ladder after a recovery.
template <class Table, class Track>
void settle(Table& t, State<Track>& s, Decision bet, typename Track::Result result) {
    // The bet faded the dozen open at its window, which only this result moves.
    const bool won = Track::is_dozen(result) && !Track::same(s.open, result);
    track(t, s, result);
    if (!t.settles(bet)) return;

    if (won) {
        t.win(bet, s.recovery_plan_level);
        if (t.above_high()) {
            t.raise_high();
            s.recovery_plan_level = 0;
            t.note(Event::NewHigh);
        }
        t.note(Event::Won);
        s.pending_recovery = false;
        s.force_recovery_after_wait = false;
        return;
    }
    const bool zero = Track::is_zero(result);
    t.note(zero ? Event::LostOnZero : Event::Lost);
    if (bet == Decision::Base) {
        if (zero) {
            s.pending_recovery = true;
            s.force_recovery_after_wait = true;
            t.note(Event::ArmedOnZero);
        } else if (s.current_open_streak == 2) {
            s.pending_recovery = true;
            t.note(Event::ArmedOnPair);
        } else if (s.current_open_streak >= 3) {
            s.pending_recovery = true;
            s.wait_after_triple_break = true;
            t.note(Event::ArmedAfterTriple);
        } else {
            s.pending_recovery = false;
        }
        return;
    }
    s.recovery_plan_level =
        static_cast<typename Track::Level>(next_level(static_cast<long long>(s.recovery_plan_level)));
    s.pending_recovery = true;
    if (zero) {
        s.force_recovery_after_wait = true;
        t.note(Event::ClimbedOnZero);
    } else {
        s.wait_after_triple_break = true;
        t.note(Event::Climbed);
    }
}

}  // namespace corvane::plan
