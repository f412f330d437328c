// The exact chain of the live plan on a fair single-zero wheel.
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
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "odds.hpp"
#include "pool.hpp"
#include "solver.hpp"

namespace odds {
namespace {

constexpr double kZero = 1.0 / 37.0;
constexpr double kSame = 12.0 / 37.0;
constexpr double kOther = 24.0 / 37.0;
// The length distribution is followed until no more than this share of
// sessions is still playing.
constexpr double kLengthTail = 1e-5;
constexpr double kMostStates = 1073741823.0;  // 2**30 - 1


void canonical(PlanState& s) {
    if (!s.open) {
        s = before_first_dozen();
        return;
    }
    if (s.wait_after_triple_break || s.force_recovery_after_wait) s.current_open_streak = 0;
    if (s.pending_recovery && !s.force_recovery_after_wait && !s.wait_after_zero &&
        !s.wait_after_triple_break && s.current_open_streak == 1)
        s.pending_recovery = false;
}

enum Value { kWon, kTableLimit, kTied, kLost, kSpins, kStaked, kFinal, kValues };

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
        std::size_t mask = keys_.size() - 1;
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
        ++count_;
        added = true;
        return fresh;
    }
    void release() {
        std::vector<std::uint64_t>().swap(keys_);
        std::vector<std::int32_t>().swap(vals_);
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
        std::vector<std::int32_t> vals;
        keys.swap(keys_);
        vals.swap(vals_);
        keys_.assign(keys.size() * 2, kEmpty);
        vals_.assign(keys.size() * 2, 0);
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == kEmpty) continue;
            std::size_t slot = hash(keys[i]) & mask;
            while (keys_[slot] != kEmpty) slot = (slot + 1) & mask;
            keys_[slot] = keys[i];
            vals_[slot] = vals[i];
        }
    }
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> vals_;
    std::size_t count_ = 0;
};

// The states of one (balance, high) pair sit together: a dense table of
// pairs, each with a short list of buckets holding its plan codes. A step
// looks up pairs next to its own, so most look-ups stay in cache.
class PairIndex {
public:
    PairIndex(std::size_t pairs, std::size_t expected_states) : first_(pairs, -1) {
        buckets_.reserve(expected_states / 6 + 16);
    }
    std::int32_t find_or_add(std::size_t pair, std::uint16_t code, std::int32_t fresh, bool& added) {
        std::int32_t b = first_[pair];
        std::int32_t last = -1;
        while (b >= 0) {
            Bucket& k = buckets_[static_cast<std::size_t>(b)];
            for (int j = 0; j < k.count; ++j) {
                if (k.code[j] == code) {
                    added = false;
                    return k.index[j];
                }
            }
            last = b;
            b = k.next;
        }
        added = true;
        if (last >= 0 && buckets_[static_cast<std::size_t>(last)].count < kSlots) {
            Bucket& k = buckets_[static_cast<std::size_t>(last)];
            k.code[k.count] = code;
            k.index[k.count] = fresh;
            ++k.count;
            return fresh;
        }
        const auto id = static_cast<std::int32_t>(buckets_.size());
        buckets_.emplace_back();
        Bucket& k = buckets_.back();
        k.code[0] = code;
        k.index[0] = fresh;
        k.count = 1;
        if (last >= 0) {
            buckets_[static_cast<std::size_t>(last)].next = id;
        } else {
            first_[pair] = id;
        }
        return fresh;
    }
    void release() {
        std::vector<std::int32_t>().swap(first_);
        std::vector<Bucket>().swap(buckets_);
    }

private:
    static constexpr int kSlots = 9;
    struct Bucket {
        std::int32_t index[kSlots];
        std::uint16_t code[kSlots];
        std::int16_t count = 0;
        std::int32_t next = -1;
    };
    std::vector<std::int32_t> first_;
    std::vector<Bucket> buckets_;
};

std::int64_t gcd64(std::int64_t a, std::int64_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The monitor's fraction for one phase of the work.
struct Phase {
    Monitor& monitor;
    double from, to;
    void at(double share) const {
        share = std::min(1.0, std::max(0.0, share));
        if (!monitor.keep_going(from + (to - from) * share)) throw Cancelled{};
    }
};

}  // namespace

PlanChainResult plan_chain(const PlanSettings& st, const Budget& budget, Monitor& monitor) {
    PlanChainResult res;
    const Terms r = make_terms(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                               st.has_dozen_max ? &st.dozen_max : nullptr);
    res.terms = r;

    const double b0 = r.balance0;
    const Stop at_once = stop_test(r, b0);
    if (at_once != Stop::None) {
        (at_once == Stop::Won ? res.won : res.lost) = 1.0;
        res.expected_net = b0 - r.initial_balance;
        res.length_pmf = {1.0};
        res.final_balance = {b0};
        res.final_prob = {1.0};
        return res;
    }

    // Every balance is the start plus whole stakes (a bet takes two, a win
    // returns three), so the balances lie on the grid of the stakes' cents.
    std::int64_t grid = 0;
    grid = gcd64(grid, corvane::nearest_cents(r.base_stake));
    for (double s : r.rec_stake) grid = gcd64(grid, corvane::nearest_cents(s));
    if (grid <= 0) grid = 1;
    const std::int64_t b0_c = corvane::nearest_cents(b0);

    // Budget estimate: the (balance, high) pairs below the goal and at or
    // above the loss limit, with about 18 plan states per pair.
    const double steps_up = std::max(0.0, std::floor((r.target - b0) * 100.0 / static_cast<double>(grid)));
    const double steps_down = std::max(0.0, std::floor((b0 - r.limit) * 100.0 / static_cast<double>(grid)));
    const double highs = steps_up + 1.0;
    const double pairs = highs * (steps_down + 1.0) + highs * (highs - 1.0) / 2.0;
    const double est_states = pairs * 18.0;
    const double est_bytes = est_states * kBytesPerState;
    if (est_states > budget.max_states || est_bytes > budget.max_bytes) {
        throw BudgetExceeded{est_states, est_bytes, budget.max_states, budget.max_bytes};
    }
    const std::int64_t b_offset = static_cast<std::int64_t>(steps_down) + 4;
    // The table of (balance, high) pairs must fit too.
    if ((steps_down + steps_up + 12.0) * (steps_up + 8.0) * 4.0 > budget.max_bytes) {
        throw BudgetExceeded{est_states, est_bytes + (steps_down + steps_up + 12.0) * (steps_up + 8.0) * 4.0,
                             budget.max_states, budget.max_bytes};
    }

    const Phase building{monitor, 0.0, 0.3};
    const Phase solving{monitor, 0.3, 0.8};
    const Phase lengths{monitor, 0.8, 1.0};
    building.at(0.0);

    std::vector<std::int64_t> bal_c, high_c;
    std::vector<std::uint16_t> codes;
    std::vector<std::int32_t> dist;
    Chain3 chain;
    chain.p[0] = kZero;
    chain.p[1] = kSame;
    chain.p[2] = kOther;
    chain.k = kValues;
    std::vector<std::uint8_t> bets;

    struct TerminalKey {
        std::int64_t cents;
        int kind;
    };
    std::vector<TerminalKey> terminals;
    StateIndex terminal_index(64);

    auto terminal = [&](int kind, double balance) -> std::int32_t {
        const std::int64_t c = corvane::nearest_cents(balance);
        const std::uint64_t key =
            (static_cast<std::uint64_t>(c + (std::int64_t{1} << 50)) << 2) | static_cast<std::uint64_t>(kind);
        bool added = false;
        const std::int32_t id =
            terminal_index.find_or_add(key, static_cast<std::int32_t>(terminals.size()), added);
        if (added) {
            terminals.push_back({c, kind});
            double v[kValues] = {};
            v[kind] = 1.0;
            v[kFinal] = balance;
            chain.terminal.insert(chain.terminal.end(), v, v + kValues);
        }
        return -1 - id;
    };

    const std::size_t expected = static_cast<std::size_t>(std::min(est_states, budget.max_states)) + 16;
    // Pairs: balance index 0 .. b_span from below the loss limit up to the
    // highest high, high index 0 .. h_span from the start up.
    const auto b_span = static_cast<std::size_t>(b_offset + static_cast<std::int64_t>(steps_up) + 8);
    const auto h_span = static_cast<std::size_t>(steps_up) + 8;
    PairIndex index(b_span * h_span, expected);
    auto pair_of = [&](std::int64_t bc, std::int64_t hc) -> std::size_t {
        const std::int64_t db = bc - b0_c, dh = hc - b0_c;
        if (db % grid != 0 || dh % grid != 0)
            throw std::runtime_error("a balance off the grid of the stakes");
        const std::int64_t bi = db / grid + b_offset, hi = dh / grid;
        if (bi < 0 || hi < 0 || static_cast<std::size_t>(bi) >= b_span || static_cast<std::size_t>(hi) >= h_span)
            throw std::runtime_error("a balance outside the range of the chain");
        return static_cast<std::size_t>(hi) * b_span + static_cast<std::size_t>(bi);
    };
    bal_c.reserve(expected);
    high_c.reserve(expected);
    codes.reserve(expected);
    dist.reserve(expected);
    bets.reserve(expected);
    chain.succ.reserve(3 * expected);

    std::int32_t current_dist = 0;
    // The successor of a step: a terminal, or a state (added when new).
    auto classify = [&](double balance, double high, PlanState s) -> std::int32_t {
        canonical(s);
        switch (stop_test(r, balance)) {
        case Stop::Lost:
            return terminal(kLost, balance);
        case Stop::Won:
            return terminal(kWon, balance);
        case Stop::None:
            break;
        }
        {
            PlanState t = s;
            double b = balance;
            if (betting(r, t, b) == Decision::End)
                return terminal(tied(r, balance) ? kTied : kTableLimit, balance);
        }
        const std::int64_t bc = corvane::nearest_cents(balance), hc = corvane::nearest_cents(high);
        const std::uint16_t code = code_of(s);
        bool added = false;
        const std::int32_t fresh = static_cast<std::int32_t>(codes.size());
        const std::int32_t id = index.find_or_add(pair_of(bc, hc), code, fresh, added);
        if (added) {
            // State numbers are 32-bit, with two bits kept for the outcome.
            if (static_cast<double>(codes.size()) + 1.0 > std::min(budget.max_states, kMostStates))
                throw BudgetExceeded{budget.max_states + 1.0,
                                     (budget.max_states + 1.0) * kBytesPerState,
                                     budget.max_states, budget.max_bytes};
            bal_c.push_back(bc);
            high_c.push_back(hc);
            codes.push_back(code);
            dist.push_back(current_dist + 1);
        }
        return id;
    };

    current_dist = -1;
    const std::int32_t pre = classify(b0, b0, before_first_dozen());
    std::int32_t after_dozen = 0;
    {
        PlanState s = before_first_dozen();
        double b = b0, h = b0;
        settle(r, s, b, h, Decision::SitOut, Outcome::Same);
        current_dist = 0;
        after_dozen = classify(b, h, s);
    }

    for (std::size_t i = 0; i < codes.size(); ++i) {
        if ((i & 0xFFFF) == 0) building.at(static_cast<double>(i) / std::max(1.0, est_states));
        current_dist = dist[i];
        const PlanState s = state_of(codes[i]);
        const double balance = static_cast<double>(bal_c[i]) / 100.0;
        const double high = static_cast<double>(high_c[i]) / 100.0;
        PlanState t = s;
        double b = balance;
        const Decision d = betting(r, t, b);
        bets.push_back(static_cast<std::uint8_t>(d));
        std::int32_t out[3];
        for (int o = 0; o < 3; ++o) {
            PlanState u = t;
            double bb = b, hh = high;
            settle(r, u, bb, hh, d, static_cast<Outcome>(o));
            out[o] = classify(bb, hh, u);
        }
        chain.succ.insert(chain.succ.end(), out, out + 3);
    }
    index.release();
    terminal_index.release();
    const std::size_t n = codes.size();
    chain.n = n;

    // ---- values ----
    std::vector<double> x;
    solve(
        chain,
        [&](std::int32_t i, double* v) {
            const auto iu = static_cast<std::size_t>(i);
            v[kSpins] += 1.0;
            const auto d = static_cast<Decision>(bets[iu]);
            if (d == Decision::Base) v[kStaked] += r.base_total;
            if (d == Decision::Recovery) v[kStaked] += r.rec_total[state_of(codes[iu]).recovery_plan_level];
        },
        [&](std::int32_t i) {
            // Highest balance first, then the plan code.
            return -bal_c[static_cast<std::size_t>(i)] * 4096 + codes[static_cast<std::size_t>(i)];
        },
        [&](std::size_t solved_states) { solving.at(static_cast<double>(solved_states) / static_cast<double>(n)); },
        x);

    // The session starts at the previous result: a zero leaves it before the
    // first dozen, a dozen starts the plan. The state before the first dozen
    // has the same future one result later, so its values are the
    // session's, one result longer.
    const double* xs = &x[static_cast<std::size_t>(pre) * kValues];
    res.won = xs[kWon];
    res.table_limit = xs[kTableLimit];
    res.tied = xs[kTied];
    res.lost = xs[kLost];
    res.expected_spins = xs[kSpins] - 1.0;
    res.expected_staked = xs[kStaked];
    res.expected_net = xs[kFinal] - r.initial_balance;
    res.start = pre;

    res.balance.resize(n);
    res.high.resize(n);
    res.win.resize(n);
    res.code.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        res.balance[i] = static_cast<double>(bal_c[i]) / 100.0;
        res.high[i] = static_cast<double>(high_c[i]) / 100.0;
        res.win[i] = x[i * kValues + kWon];
        res.code[i] = codes[i];
    }
    std::vector<double>().swap(x);

    // ---- session length: the distribution pushed forward spin by spin ----
    // States are numbered in breadth-first order from the start, so after t
    // results only the states up to distance t + 1 can hold any mass.
    std::vector<std::size_t> reach;  // reach[d]: states at distance <= d
    for (std::size_t i = 0; i < n; ++i) {
        const auto d = static_cast<std::size_t>(dist[i]);
        if (reach.size() <= d) reach.resize(d + 1, i);
        reach[d] = i + 1;
    }
    for (std::size_t d = 1; d < reach.size(); ++d) reach[d] = std::max(reach[d], reach[d - 1]);
    std::vector<std::int32_t>().swap(dist);

    // Pulled rather than pushed, so that blocks of states can be filled on
    // several threads; the sums run in a fixed order whatever the threads.
    std::vector<std::uint32_t> first(n + 1, 0);
    const std::int32_t* succ = chain.succ.data();
    for (std::size_t i = 0; i < 3 * n; ++i)
        if (succ[i] >= 0) ++first[static_cast<std::size_t>(succ[i]) + 1];
    for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    // An edge into a state: where it comes from (low 30 bits) and its outcome.
    std::vector<std::uint32_t> in(first[n]);
    // The states with steps out of the chain, in state order: how likely a
    // step ends the session there, and how often sessions are there.
    std::vector<std::uint32_t> exit_state;
    std::vector<double> exit_share, exit_visits;
    {
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            double out = 0.0;
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ[3 * i + static_cast<std::size_t>(e)];
                if (w < 0) {
                    out += chain.p[e];
                } else {
                    in[fill[static_cast<std::size_t>(w)]++] =
                        static_cast<std::uint32_t>(i) | (static_cast<std::uint32_t>(e) << 30);
                }
            }
            if (out > 0.0) {
                exit_state.push_back(static_cast<std::uint32_t>(i));
                exit_share.push_back(out);
            }
        }
        exit_visits.assign(exit_state.size(), 0.0);
    }

    std::vector<double> cur(n, 0.0), nxt(n, 0.0);
    std::vector<double> ends(terminals.size(), 0.0);
    double ended = 0.0;
    cur[static_cast<std::size_t>(pre)] += kZero;
    if (after_dozen >= 0) {
        cur[static_cast<std::size_t>(after_dozen)] += 1.0 - kZero;
    } else {
        ended += 1.0 - kZero;
        ends[static_cast<std::size_t>(-1 - after_dozen)] += 1.0 - kZero;
    }
    res.length_pmf.push_back(ended);
    const double levels[3] = {0.5, 0.9, 0.99};
    std::int64_t* quantiles[3] = {&res.q50, &res.q90, &res.q99};
    int found = 0;
    constexpr std::size_t kBlock = 8192;
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    Pool pool(n < 4 * kBlock ? 1 : static_cast<int>(std::min(8U, cores)));
    const std::size_t all_blocks = (n + kBlock - 1) / kBlock;
    std::vector<double> block_out(all_blocks + 1, 0.0);
    // exit_from[b]: the first exit state of block b.
    std::vector<std::size_t> exit_from(all_blocks + 1, exit_state.size());
    for (std::size_t blk = 0, j = 0; blk <= all_blocks; ++blk) {
        while (j < exit_state.size() && exit_state[j] < blk * kBlock) ++j;
        exit_from[blk] = j;
    }
    auto active = [&](std::int64_t d) {
        return static_cast<std::size_t>(d) < reach.size() ? reach[static_cast<std::size_t>(d)] : n;
    };
    for (std::int64_t t = 0;; ++t) {
        while (found < 3 && ended >= levels[found]) *quantiles[found++] = t;
        if (found == 3 && 1.0 - ended <= kLengthTail) break;
        if (t > 100000000) throw std::runtime_error("sessions of the chain do not end");
        // After t results the mass sits within distance t + 1; one result later
        // within t + 2.
        const std::size_t next_end = active(t + 2);
        const std::size_t blocks = (next_end + kBlock - 1) / kBlock;
        const double* from = cur.data();
        double* to = nxt.data();
        pool.run(blocks, [&](std::size_t blk) {
            const std::size_t lo = blk * kBlock, hi = std::min(next_end, lo + kBlock);
            for (std::size_t i = lo; i < hi; ++i) {
                double m = 0.0;
                for (std::uint32_t k = first[i]; k < first[i + 1]; ++k)
                    m += chain.p[in[k] >> 30] * from[in[k] & 0x3FFFFFFFU];
                to[i] = m;
            }
            // What ends at this step from the block's states.
            double out = 0.0;
            for (std::size_t j = exit_from[blk]; j < exit_from[blk + 1]; ++j) {
                const double mass = from[exit_state[j]];
                out += mass * exit_share[j];
                exit_visits[j] += mass;
            }
            block_out[blk] = out;
        });
        double step = 0.0;
        for (std::size_t blk = 0; blk < blocks; ++blk) step += block_out[blk];
        ended += step;
        res.length_pmf.push_back(step);
        cur.swap(nxt);
        if ((t & 15) == 0) lengths.at(ended);
    }
    res.length_rest = std::max(0.0, 1.0 - ended);
    for (std::size_t j = 0; j < exit_state.size(); ++j) {
        const std::size_t i = exit_state[j];
        for (int e = 0; e < 3; ++e) {
            const std::int32_t w = succ[3 * i + static_cast<std::size_t>(e)];
            if (w < 0) ends[static_cast<std::size_t>(-1 - w)] += exit_visits[j] * chain.p[e];
        }
    }
    // Final balances in ascending order, outcomes at the same balance together.
    std::vector<std::size_t> order(terminals.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return terminals[a].cents < terminals[b].cents; });
    for (std::size_t j : order) {
        const double balance = static_cast<double>(terminals[j].cents) / 100.0;
        if (!res.final_balance.empty() && res.final_balance.back() == balance) {
            res.final_prob.back() += ends[j];
        } else {
            res.final_balance.push_back(balance);
            res.final_prob.push_back(ends[j]);
        }
    }
    lengths.at(1.0);
    return res;
}

}  // namespace odds
