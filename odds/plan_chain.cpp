// The exact chain of the live plan on a fair single-zero wheel: its states
// counted (plan_map.cpp) and checked against the budget, then built in
// breadth-first order from the start, solved for the session's figures, and
// pushed forward result by result for the length distribution. The states
// and the merges between them are those of plan_graph.hpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "odds.hpp"
#include "plan_graph.hpp"
#include "pool.hpp"
#include "solver.hpp"

namespace odds {
namespace {

using namespace graph;

// What the solve carries per state: the chance of each end, then the
// expected results read, amount staked and final balance.
enum Value { kSpins = kKinds, kStaked, kFinal, kValues };

// Past this many pairs per state the pair table is a hash instead: a unit
// off the balance's coarse grid (497.7 on a balance of 1000) spans a wide
// range of balances and highs on a fine one with a few dozen states, and the
// dense table was hundreds of megabytes to fill for them.
constexpr double kDensePairsPerState = 16.0;
constexpr double kDensePairsAlways = 65536.0;

bool dense_pairs(double pairs, double states) {
    return pairs <= kDensePairsPerState * states + kDensePairsAlways;
}

// The states of one (balance, high) pair sit together: a table of pairs,
// each with a short list of buckets holding its plan codes. Dense, a step
// looks up pairs next to its own, so most look-ups stay in cache.
class PairIndex {
public:
    PairIndex(std::size_t pairs, std::size_t expected_states)
        : dense_(dense_pairs(static_cast<double>(pairs), static_cast<double>(expected_states))),
          sparse_(dense_ ? 0 : expected_states / 4) {
        if (dense_) first_.assign(pairs, -1);
        buckets_.reserve(expected_states / 6 + 16);
    }
    std::int32_t find_or_add(std::size_t pair, std::uint16_t code, std::int32_t fresh, bool& added) {
        std::int32_t b = dense_ ? first_[pair] : sparse_.find(pair);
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
        } else if (dense_) {
            first_[pair] = id;
        } else {
            bool fresh_pair = false;
            sparse_.find_or_add(pair, id, fresh_pair);
        }
        return fresh;
    }
    void release() {
        std::vector<std::int32_t>().swap(first_);
        sparse_.release();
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
    bool dense_;
    std::vector<std::int32_t> first_;  // dense: a pair's first bucket, or -1
    StateIndex sparse_;                // sparse: the same, for the pairs met
    std::vector<Bucket> buckets_;
};

// A session that ends before its first spin.
PlanChainResult ended_at_once(const PlanTerms& r, Stop stop) {
    PlanChainResult res;
    res.terms = r;
    (stop == Stop::Won ? res.won : res.lost) = 1.0;
    res.expected_net = r.balance0 - r.initial_balance;
    res.length_pmf = {1.0};
    res.final_balance = {r.balance0};
    res.final_prob = {1.0};
    return res;
}

// Over a small budget the count goes on to this many states, so that the
// refusal can tell the chain's size (counting is some five times faster
// than solving and needs little memory).
constexpr double kCountAnyway = 2097152.0;  // 2**21

// The exact state count, or BudgetExceeded before anything large is made.
// The pair table spans the balances and highs the count met.
StateCount counted_within(const PlanTerms& r, const Grid& g, const Budget& budget, const Phase& phase) {
    const double cap = std::min({budget.max_states, budget.max_bytes / kBytesPerState, kMostStates});
    StateCount c = count_states(r, g, std::max(cap, std::min(kCountAnyway, kMostStates)), phase);
    if (c.states > cap)
        throw BudgetExceeded{c.states, c.states * kBytesPerState, budget.max_states, budget.max_bytes,
                             "the exact chain", c.complete ? "" : "at least"};
    const double pairs = static_cast<double>(c.highest - c.lowest + 1) * static_cast<double>(c.highest + 1);
    // The pair table: dense, or a hash of at most one pair per state kept at
    // most a quarter full (it doubles at half).
    const double table = dense_pairs(pairs, c.states)
                             ? pairs * sizeof(std::int32_t)
                             : 4.0 * c.states * (sizeof(std::uint64_t) + sizeof(std::int32_t));
    const double bytes = c.states * kBytesPerState + table;
    if (bytes > budget.max_bytes)
        throw BudgetExceeded{c.states, bytes, budget.max_states, budget.max_bytes, "the exact chain", ""};
    return c;
}

struct TerminalKey {
    std::int64_t cents;
    int kind;
};

// The chain as built: states numbered in breadth-first order from the start.
struct Built {
    Chain3 chain;
    std::vector<std::int64_t> bal_c, high_c;
    std::vector<std::uint16_t> codes;
    std::vector<std::int32_t> dist;   // results from the start
    std::vector<std::uint8_t> bets;   // the Decision of each state's window
    std::vector<TerminalKey> terminals;
    std::int32_t pre = 0;             // before the first dozen
    std::int32_t after_dozen = 0;     // after a first dozen (a terminal when it ends there)
};

class Builder {
public:
    Builder(const PlanTerms& r, const Grid& g, const StateCount& count, Built& out)
        : r_(r), g_(g), out_(out), n_(static_cast<std::size_t>(count.states)), lowest_(count.lowest),
          b_span_(static_cast<std::size_t>(count.highest - count.lowest + 1)),
          h_span_(static_cast<std::size_t>(count.highest + 1)), index_(b_span_ * h_span_, n_),
          terminal_index_(64) {
        out_.chain.p[0] = kZero;
        out_.chain.p[1] = kSame;
        out_.chain.p[2] = kOther;
        out_.chain.k = kValues;
        out_.bal_c.reserve(n_);
        out_.high_c.reserve(n_);
        out_.codes.reserve(n_);
        out_.dist.reserve(n_);
        out_.bets.reserve(n_);
        out_.chain.succ.reserve(3 * n_);
    }

    void build(const Phase& phase) {
        distance_ = -1;
        out_.pre = add(classify(r_, r_.balance0, r_.balance0, before_first_dozen()));
        distance_ = 0;
        out_.after_dozen = add(after_first_dozen(r_));
        Next next[3];
        for (std::size_t i = 0; i < out_.codes.size(); ++i) {
            if ((i & 0xFFFF) == 0) phase.at(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n_)));
            distance_ = out_.dist[i];
            const Decision d = step(r_, corvane::cents_value(out_.bal_c[i]),
                                    corvane::cents_value(out_.high_c[i]), out_.codes[i], next);
            out_.bets.push_back(static_cast<std::uint8_t>(d));
            for (const Next& n : next) out_.chain.succ.push_back(add(n));
        }
        if (out_.codes.size() != n_) throw std::runtime_error("the chain and its count disagree");
        out_.chain.n = n_;
        index_.release();
        terminal_index_.release();
    }

private:
    std::int32_t add(const Next& n) {
        if (n.kind >= 0) return terminal(n.kind, n.balance);
        const std::int64_t bc = corvane::nearest_cents(n.balance), hc = corvane::nearest_cents(n.high);
        bool added = false;
        const auto fresh = static_cast<std::int32_t>(out_.codes.size());
        const std::int32_t id = index_.find_or_add(pair_of(bc, hc), n.code, fresh, added);
        if (added) {
            if (out_.codes.size() >= n_) throw std::runtime_error("the chain has more states than counted");
            out_.bal_c.push_back(bc);
            out_.high_c.push_back(hc);
            out_.codes.push_back(n.code);
            out_.dist.push_back(distance_ + 1);
        }
        return id;
    }
    std::int32_t terminal(int kind, double balance) {
        const std::int64_t c = corvane::nearest_cents(balance);
        bool added = false;
        const std::int32_t id = terminal_index_.find_or_add(
            end_key(c, kind), static_cast<std::int32_t>(out_.terminals.size()), added);
        if (added) {
            out_.terminals.push_back({c, kind});
            double v[kValues] = {};
            v[kind] = 1.0;
            v[kFinal] = balance;
            out_.chain.terminal.insert(out_.chain.terminal.end(), v, v + kValues);
        }
        return -1 - id;
    }
    std::size_t pair_of(std::int64_t bc, std::int64_t hc) const {
        const std::int64_t bi = g_.index(bc) - lowest_, hi = g_.index(hc);
        if (bi < 0 || hi < 0 || static_cast<std::size_t>(bi) >= b_span_ || static_cast<std::size_t>(hi) >= h_span_)
            throw std::runtime_error("a balance outside the range of the chain");
        return static_cast<std::size_t>(hi) * b_span_ + static_cast<std::size_t>(bi);
    }

    const PlanTerms& r_;
    const Grid& g_;
    Built& out_;
    const std::size_t n_;
    const std::int64_t lowest_;
    const std::size_t b_span_, h_span_;
    PairIndex index_;
    StateIndex terminal_index_;
    std::int32_t distance_ = 0;
};

// The session's figures and each state's chance of winning.
void solve_values(const PlanTerms& r, const Built& c, const Phase& phase, PlanChainResult& res) {
    const std::size_t n = c.chain.n;
    std::vector<double> x;
    solve(
        c.chain,
        [&](std::int32_t i, double* v) {
            const auto iu = static_cast<std::size_t>(i);
            v[kSpins] += 1.0;
            const auto d = static_cast<Decision>(c.bets[iu]);
            if (d == Decision::Base) v[kStaked] += r.base_total;
            if (d == Decision::Recovery) v[kStaked] += r.rec_total[state_of(c.codes[iu]).recovery_plan_level];
        },
        [&](std::int32_t i) {
            // Highest balance first, then the plan code.
            const auto iu = static_cast<std::size_t>(i);
            return -c.bal_c[iu] * kCodeKey + c.codes[iu];
        },
        [&](std::size_t solved_states) { phase.at(static_cast<double>(solved_states) / static_cast<double>(n)); },
        x);

    // The session starts at the previous result: a zero leaves it before the
    // first dozen, a dozen starts the plan. The state before the first dozen
    // has the same future one result later, so its values are the
    // session's, one result longer.
    const double* xs = &x[static_cast<std::size_t>(c.pre) * kValues];
    res.won = xs[kWon];
    res.table_limit = xs[kTableLimit];
    res.tied = xs[kTied];
    res.lost = xs[kLost];
    res.expected_spins = xs[kSpins] - 1.0;
    res.expected_staked = xs[kStaked];
    res.expected_net = xs[kFinal] - r.initial_balance;
    res.start = c.pre;

    res.balance.resize(n);
    res.high.resize(n);
    res.win.resize(n);
    res.code.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        res.balance[i] = corvane::cents_value(c.bal_c[i]);
        res.high[i] = corvane::cents_value(c.high_c[i]);
        res.win[i] = x[i * kValues + kWon];
        res.code[i] = c.codes[i];
    }
}

// reach[d]: how many states lie within distance d of the start (states are
// numbered breadth-first, so they are a prefix).
std::vector<std::size_t> reach_by_distance(const std::vector<std::int32_t>& dist) {
    std::vector<std::size_t> reach;
    for (std::size_t i = 0; i < dist.size(); ++i) {
        const auto d = static_cast<std::size_t>(dist[i]);
        if (reach.size() <= d) reach.resize(d + 1, i);
        reach[d] = i + 1;
    }
    for (std::size_t d = 1; d < reach.size(); ++d) reach[d] = std::max(reach[d], reach[d - 1]);
    return reach;
}

// The edges into each state (pulled rather than pushed, so that blocks of
// states can be filled on several threads with sums in a fixed order), and
// the states with steps out of the chain.
struct InEdges {
    std::vector<std::uint32_t> first;  // edges of state i: in[first[i] .. first[i + 1])
    std::vector<std::uint32_t> in;     // where an edge comes from (low 30 bits), its outcome (top 2)
    std::vector<std::uint32_t> exit_state;
    std::vector<double> exit_share;    // how likely a step from there ends the session
};

InEdges in_edges(const Chain3& chain) {
    const std::size_t n = chain.n;
    const std::int32_t* succ = chain.succ.data();
    InEdges e;
    e.first.assign(n + 1, 0);
    for (std::size_t i = 0; i < 3 * n; ++i)
        if (succ[i] >= 0) ++e.first[static_cast<std::size_t>(succ[i]) + 1];
    for (std::size_t i = 0; i < n; ++i) e.first[i + 1] += e.first[i];
    e.in.resize(e.first[n]);
    std::vector<std::uint32_t> fill(e.first.begin(), e.first.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        double out = 0.0;
        for (int o = 0; o < 3; ++o) {
            const std::int32_t w = succ[3 * i + static_cast<std::size_t>(o)];
            if (w < 0) {
                out += chain.p[o];
            } else {
                e.in[fill[static_cast<std::size_t>(w)]++] =
                    static_cast<std::uint32_t>(i) | (static_cast<std::uint32_t>(o) << 30);
            }
        }
        if (out > 0.0) {
            e.exit_state.push_back(static_cast<std::uint32_t>(i));
            e.exit_share.push_back(out);
        }
    }
    return e;
}

// The length distribution, pushed forward result by result until all but
// `tail` of the sessions have ended; the visits to the exit states on the
// way give how much ends at each terminal.
void session_lengths(const Built& c, double tail, const Phase& phase, PlanChainResult& res,
                     std::vector<double>& ends) {
    const std::size_t n = c.chain.n;
    const std::vector<std::size_t> reach = reach_by_distance(c.dist);
    const InEdges e = in_edges(c.chain);
    std::vector<double> exit_visits(e.exit_state.size(), 0.0);

    std::vector<double> cur(n, 0.0), nxt(n, 0.0);
    ends.assign(c.terminals.size(), 0.0);
    double ended = 0.0;
    cur[static_cast<std::size_t>(c.pre)] += kZero;
    if (c.after_dozen >= 0) {
        cur[static_cast<std::size_t>(c.after_dozen)] += 1.0 - kZero;
    } else {
        ended += 1.0 - kZero;
        ends[static_cast<std::size_t>(-1 - c.after_dozen)] += 1.0 - kZero;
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
    std::vector<std::size_t> exit_from(all_blocks + 1, e.exit_state.size());
    for (std::size_t blk = 0, j = 0; blk <= all_blocks; ++blk) {
        while (j < e.exit_state.size() && e.exit_state[j] < blk * kBlock) ++j;
        exit_from[blk] = j;
    }
    auto active = [&](std::int64_t d) {
        return static_cast<std::size_t>(d) < reach.size() ? reach[static_cast<std::size_t>(d)] : n;
    };
    for (std::int64_t t = 0;; ++t) {
        while (found < 3 && ended >= levels[found]) *quantiles[found++] = t;
        if (found == 3 && 1.0 - ended <= tail) break;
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
                for (std::uint32_t k = e.first[i]; k < e.first[i + 1]; ++k)
                    m += c.chain.p[e.in[k] >> 30] * from[e.in[k] & 0x3FFFFFFFU];
                to[i] = m;
            }
            double out = 0.0;
            for (std::size_t j = exit_from[blk]; j < exit_from[blk + 1]; ++j) {
                const double mass = from[e.exit_state[j]];
                out += mass * e.exit_share[j];
                exit_visits[j] += mass;
            }
            block_out[blk] = out;
        });
        double step = 0.0;
        for (std::size_t blk = 0; blk < blocks; ++blk) step += block_out[blk];
        ended += step;
        res.length_pmf.push_back(step);
        cur.swap(nxt);
        if ((t & 15) == 0) phase.at(ended);
    }
    res.length_rest = std::max(0.0, 1.0 - ended);
    const std::int32_t* succ = c.chain.succ.data();
    for (std::size_t j = 0; j < e.exit_state.size(); ++j) {
        const std::size_t i = e.exit_state[j];
        for (int o = 0; o < 3; ++o) {
            const std::int32_t w = succ[3 * i + static_cast<std::size_t>(o)];
            if (w < 0) ends[static_cast<std::size_t>(-1 - w)] += exit_visits[j] * c.chain.p[o];
        }
    }
}

// Final balances in ascending order, the ends at the same balance together.
void final_balances(const std::vector<TerminalKey>& terminals, const std::vector<double>& ends,
                    PlanChainResult& res) {
    std::vector<std::size_t> order(terminals.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return terminals[a].cents < terminals[b].cents; });
    for (std::size_t j : order) {
        const double balance = corvane::cents_value(terminals[j].cents);
        if (!res.final_balance.empty() && res.final_balance.back() == balance) {
            res.final_prob.back() += ends[j];
        } else {
            res.final_balance.push_back(balance);
            res.final_prob.push_back(ends[j]);
        }
    }
}

}  // namespace

PlanChainResult plan_chain(const PlanSettings& st, const Budget& budget, Monitor& monitor, double length_tail) {
    const PlanTerms r = make_terms(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                               st.has_dozen_max ? &st.dozen_max : nullptr);
    const Stop at_once = stop_test(r, r.balance0);
    if (at_once != Stop::None) return ended_at_once(r, at_once);

    const Phase counting{monitor, 0.0, 0.1};
    const Phase building{monitor, 0.1, 0.3};
    const Phase solving{monitor, 0.3, 0.8};
    const Phase lengths{monitor, 0.8, 1.0};
    counting.at(0.0);
    const Grid grid(r);
    const StateCount count = counted_within(r, grid, budget, counting);

    PlanChainResult res;
    res.terms = r;
    Built built;
    {
        Builder builder(r, grid, count, built);
        builder.build(building);
    }
    solve_values(r, built, solving, res);
    std::vector<double> ends;
    session_lengths(built, length_tail, lengths, res, ends);
    final_balances(built.terminals, ends, res);
    lengths.at(1.0);
    return res;
}

}  // namespace odds
