// The states of the live plan's chain and the steps between them, shared by
// the chain of one setting (plan_chain.cpp), its state count and the map
// over goals (plan_map.cpp).
//
// A state is what the session holds at the top of a pass: balance, session
// high and the plan's variables. One step is one betting window and the
// result after it. States that need not be told apart are merged, each
// merge exact because nothing the session does afterwards reads the
// difference:
// - the identity of the open dozen (a result is only compared with it);
// - a streak of three or more (only "exactly 2" and "3 or more" are read);
// - the streak while waiting for a different dozen (the release starts a
//   streak of 1) and while a recovery is forced (the forced bet is placed
//   whatever the streak, and every result after it resets or ignores it);
// - a zero's wait before the first dozen (the first dozen starts the plan
//   either way);
// - an armed recovery at a streak of 1 with no wait: it bets and settles as
//   a base bet, and every result either disarms it or arms it anew.
//
// The session high never falls, and it rises only by a win that takes the
// balance above it, so every state of a higher high is first met with its
// balance at that high. The states of one high (a block) are therefore
// reached from the block's entry states alone, and the chain can be walked
// block by block, lowest high first.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "odds.hpp"
#include "plan.hpp"

namespace odds {
namespace graph {

constexpr double kZero = 1.0 / 37.0;
constexpr double kSame = 12.0 / 37.0;
constexpr double kOther = 24.0 / 37.0;

// State numbers are 32-bit, with two bits kept for the outcome of an edge.
constexpr double kMostStates = 1073741823.0;  // 2**30 - 1

// Plan codes stay below 2**11: the level is at most 11 (11 * 128 + 127).
constexpr std::uint16_t kCodeLimit = 2048;
static_assert(kLadderLevels - 1 < kCodeLimit / 128, "plan codes must fit their 11 bits");

// The order of the states of one block (or component) in the band solve:
// balance first, then plan code. Any factor above the largest code gives
// that order; 4096 leaves room, and a balance of at most 2**50 cents times
// 4096 stays far inside 64 bits.
constexpr std::int64_t kCodeKey = 4096;
static_assert(kCodeKey >= kCodeLimit, "the code must not reach the balance's part of the key");


// The kinds of a session's end, in the order of the values the solves carry:
// the plan's outcome codes (common/plan_steps.hpp).
enum Kind {
    kWon = static_cast<int>(corvane::plan::SessionEnd::Won),
    kTableLimit = static_cast<int>(corvane::plan::SessionEnd::TableLimit),
    kTied = static_cast<int>(corvane::plan::SessionEnd::Tied),
    kLost = static_cast<int>(corvane::plan::SessionEnd::Lost),
    kKinds,
};

// The monitor's fraction for one phase of the work.
struct Phase {
    Monitor& monitor;
    double from, to;
    void at(double share) const {
        share = std::min(1.0, std::max(0.0, share));
        if (!monitor.keep_going(from + (to - from) * share)) throw Cancelled{};
    }
};

inline void canonical(PlanState& s) {
    if (!s.open) {
        s = before_first_dozen();
        return;
    }
    if (s.wait_after_triple_break || s.force_recovery_after_wait) s.current_open_streak = 0;
    if (s.pending_recovery && !s.force_recovery_after_wait && !s.wait_after_zero &&
        !s.wait_after_triple_break && s.current_open_streak == 1)
        s.pending_recovery = false;
}

// An end's key: its balance in cents shifted to be positive (balances stay
// within 2**49 cents of zero: amounts are at most 1e12, under 2**47 cents,
// and a stake more), then its kind in the two low bits; the key stays far
// from the all-ones empty mark.
inline std::uint64_t end_key(std::int64_t cents, int kind) {
    return (static_cast<std::uint64_t>(cents + (std::int64_t{1} << 50)) << 2) | static_cast<std::uint64_t>(kind);
}

// Where a step leads: the end of the session (`kind` >= 0) at `balance`, or
// the state (balance, high, code).
struct Next {
    int kind = -1;
    double balance = 0.0, high = 0.0;
    std::uint16_t code = 0;
};

// The stop tests, then a stake that can never be placed, as the session
// meets them at the top of a pass.
inline Next classify(const PlanTerms& r, double balance, double high, PlanState s) {
    canonical(s);
    Next n;
    n.balance = balance;
    n.high = high;
    switch (stop_test(r, balance)) {
    case Stop::Lost:
        n.kind = kLost;
        return n;
    case Stop::Won:
        n.kind = kWon;
        return n;
    case Stop::None:
        break;
    }
    PlanState t = s;
    double b = balance;
    if (betting(r, t, b) == Decision::End) {
        n.kind = tied(r, balance) ? kTied : kTableLimit;
        return n;
    }
    n.code = code_of(s);
    return n;
}

// One step from a state: the betting window's decision and the three
// successors (zero, the open dozen, another dozen).
inline Decision step(const PlanTerms& r, double balance, double high, std::uint16_t code, Next out[3]) {
    PlanState t = state_of(code);
    double b = balance;
    const Decision d = betting(r, t, b);
    for (int o = 0; o < 3; ++o) {
        PlanState u = t;
        double bb = b, hh = high;
        settle(r, u, bb, hh, d, static_cast<Outcome>(o));
        out[o] = classify(r, bb, hh, u);
    }
    return d;
}

// The two states a session starts from at balance0: before the first dozen
// (after a zero as well), and after a first dozen.
inline Next after_first_dozen(const PlanTerms& r) {
    PlanState s = before_first_dozen();
    double b = r.balance0, h = r.balance0;
    settle(r, s, b, h, Decision::SitOut, Outcome::Same);
    return classify(r, b, h, s);
}

inline std::int64_t gcd64(std::int64_t a, std::int64_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Every balance is the start plus whole stakes (a bet takes two, a win
// returns three), so the balances lie on the grid of the stakes' cents.
struct Grid {
    std::int64_t step = 1;    // cents
    std::int64_t origin = 0;  // balance0 in cents

    explicit Grid(const PlanTerms& r) : origin(corvane::nearest_cents(r.balance0)) {
        std::int64_t g = corvane::nearest_cents(r.base_stake);
        for (double s : r.rec_stake) g = gcd64(g, corvane::nearest_cents(s));
        step = g > 0 ? g : 1;
    }
    // Steps from balance0 to an amount in cents on the grid.
    std::int64_t index(std::int64_t cents) const {
        const std::int64_t d = cents - origin;
        if (d % step != 0) throw std::runtime_error("a balance off the grid of the stakes");
        return d / step;
    }
};

// Open addressing on 64-bit keys (all ones marks an empty slot).
class StateIndex {
public:
    explicit StateIndex(std::size_t expected) {
        std::size_t cap = 1024;
        while (cap < 2 * expected) cap *= 2;
        keys_.assign(cap, kEmpty);
        vals_.assign(cap, 0);
    }
    // The index stored for key, or `fresh` stored now; `added` tells which.
    std::int32_t find_or_add(std::uint64_t key, std::int32_t fresh, bool& added) {
        if (2 * (count_ + 1) > keys_.size()) grow();
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = hash(key) & mask;
        while (keys_[slot] != kEmpty) {
            if (keys_[slot] == key) {
                added = false;
                return vals_[slot];
            }
            slot = (slot + 1) & mask;
        }
        keys_[slot] = key;
        vals_[slot] = fresh;
        used_.push_back(slot);
        ++count_;
        added = true;
        return fresh;
    }
    // The index stored for key, or -1.
    std::int32_t find(std::uint64_t key) const {
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = hash(key) & mask;
        while (keys_[slot] != kEmpty) {
            if (keys_[slot] == key) return vals_[slot];
            slot = (slot + 1) & mask;
        }
        return -1;
    }
    // Empty again, in time proportional to what was stored.
    void clear() {
        for (std::size_t slot : used_) keys_[slot] = kEmpty;
        used_.clear();
        count_ = 0;
    }
    void release() {
        std::vector<std::uint64_t>().swap(keys_);
        std::vector<std::int32_t>().swap(vals_);
        std::vector<std::size_t>().swap(used_);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static std::size_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
    void grow() {
        std::vector<std::uint64_t> keys;
        keys.swap(keys_);
        std::vector<std::int32_t> vals;
        vals.swap(vals_);
        keys_.assign(keys.size() * 2, kEmpty);
        vals_.assign(keys.size() * 2, 0);
        used_.clear();
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == kEmpty) continue;
            std::size_t slot = hash(keys[i]) & mask;
            while (keys_[slot] != kEmpty) slot = (slot + 1) & mask;
            keys_[slot] = keys[i];
            vals_[slot] = vals[i];
            used_.push_back(slot);
        }
    }
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> vals_;
    std::vector<std::size_t> used_;
    std::size_t count_ = 0;
};

// The states of one block: their balances (in grid steps below the high,
// never negative) and plan codes, in the order first met from the entries.
struct Block {
    std::int64_t high = 0;  // grid index of the high
    std::vector<std::int64_t> below;
    std::vector<std::uint16_t> code;
    std::size_t size() const { return code.size(); }
};

// Grows a block from its entry states (the balance at the high) through the
// steps that keep the high.
class BlockGrower {
public:
    BlockGrower(const PlanTerms& r, const Grid& g) : r_(r), g_(g), index_(64) {}

    // `on_step(i, decision, next, local)` sees each state's step: local[o] is
    // the successor's index in the block, or -1 for an end or a higher high.
    // Growing stops once the block holds more than `most` states (a counting
    // walk's cap: one block of a fine unit under a far loss limit can span
    // more balances than any budget), and then returns false.
    template <class OnStep>
    bool grow(Block& b, std::int64_t high, const std::vector<std::uint16_t>& entries, OnStep&& on_step,
              double most = std::numeric_limits<double>::infinity()) {
        b.high = high;
        b.below.clear();
        b.code.clear();
        index_.clear();
        for (std::uint16_t c : entries) add(b, 0, c);
        const double at_high = amount(high);
        Next out[3];
        std::int32_t local[3];
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double balance = amount(high - b.below[i]);
            const Decision d = step(r_, balance, at_high, b.code[i], out);
            for (int o = 0; o < 3; ++o) {
                local[o] = -1;
                if (out[o].kind >= 0) continue;
                if (g_.index(corvane::nearest_cents(out[o].high)) == high)
                    local[o] = add(b, high - g_.index(corvane::nearest_cents(out[o].balance)), out[o].code);
            }
            on_step(i, d, out, local);
            if (static_cast<double>(b.size()) > most) return false;
        }
        return true;
    }
    // The block index of a state of the block grown last, or -1.
    std::int32_t find(std::int64_t below, std::uint16_t code) const { return index_.find(key(below, code)); }

    double amount(std::int64_t index) const {
        return corvane::cents_value(g_.origin + index * g_.step);
    }
    std::int64_t index_of(double amount) const { return g_.index(corvane::nearest_cents(amount)); }

private:
    static std::uint64_t key(std::int64_t below, std::uint16_t code) {
        return (static_cast<std::uint64_t>(below) << 11) | code;
    }
    std::int32_t add(Block& b, std::int64_t below, std::uint16_t code) {
        if (below < 0) throw std::runtime_error("a balance above the session high");
        bool added = false;
        const std::int32_t id =
            index_.find_or_add(key(below, code), static_cast<std::int32_t>(b.size()), added);
        if (added) {
            b.below.push_back(below);
            b.code.push_back(code);
        }
        return id;
    }

    const PlanTerms& r_;
    const Grid& g_;
    StateIndex index_;
};

// The entry codes of the start block: before the first dozen, and after it
// unless the session ends there.
inline std::vector<std::uint16_t> start_entries(const PlanTerms& r) {
    std::vector<std::uint16_t> e{code_of(before_first_dozen())};
    const Next first = after_first_dozen(r);
    if (first.kind < 0 && first.code != e[0]) e.push_back(first.code);
    return e;
}

// Every block of the chain, lowest high first: `on_block(block, entries)`
// sees each one grown and returns false to stop the walk.
// With a finite `most`, a block past that many states is handed over unfinished
// (larger than `most`) and the walk ends after it.
template <class OnBlock>
void walk_blocks(const PlanTerms& r, const Grid& g, OnBlock&& on_block,
                 double most = std::numeric_limits<double>::infinity()) {
    BlockGrower grower(r, g);
    std::map<std::int64_t, std::vector<std::uint16_t>> pending;
    pending[0] = start_entries(r);
    Block b;
    while (!pending.empty()) {
        auto first = pending.begin();
        const std::int64_t high = first->first;
        const std::vector<std::uint16_t> entries = std::move(first->second);
        pending.erase(first);
        const bool whole = grower.grow(b, high, entries, [&](std::size_t, Decision, const Next* out, const std::int32_t* local) {
            for (int o = 0; o < 3; ++o) {
                if (out[o].kind >= 0 || local[o] >= 0) continue;
                const std::int64_t above = grower.index_of(out[o].high);
                if (above <= high) throw std::runtime_error("a session high that fell");
                std::vector<std::uint16_t>& e = pending[above];
                if (std::find(e.begin(), e.end(), out[o].code) == e.end()) e.push_back(out[o].code);
            }
        }, most);
        if (!on_block(b, entries) || !whole) return;
    }
}

// The states of a chain, counted block by block without keeping them.
struct StateCount {
    double states = 0.0;   // exact when `complete`, else a lower bound past the cap
    bool complete = true;
    // Grid indices of the lowest balance, the highest high met.
    std::int64_t lowest = 0, highest = 0;
    // (high index, states) of each block, lowest high first.
    std::vector<std::pair<std::int64_t, std::size_t>> blocks;
};

// Counts until past `cap` states; `phase` is told the share of the cap.
StateCount count_states(const PlanTerms& r, const Grid& g, double cap, const Phase& phase);

}  // namespace graph
}  // namespace odds
