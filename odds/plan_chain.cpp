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
#include "solver.hpp"

namespace odds {
namespace {

constexpr double kZero = 1.0 / 37.0;
constexpr double kSame = 12.0 / 37.0;
constexpr double kOther = 24.0 / 37.0;

std::int64_t cents_of(double amount) { return std::llround(amount * 100.0); }

void canonical(PlanState& s) {
    if (!s.open) {
        s = before_first_dozen();
        return;
    }
    if (s.waitT || s.forced) s.streak = 0;
    if (s.pending && !s.forced && !s.wait0 && !s.waitT && s.streak == 1) s.pending = false;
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
    const Rules r = make_rules(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                               st.has_dozen_max ? &st.dozen_max : nullptr);
    res.rules = r;

    const double b0 = r.balance0;
    switch (stop_test(r, b0)) {
    case Stop::Won:
        res.won = 1.0;
        res.expected_net = b0 - r.initial_balance;
        return res;
    case Stop::Lost:
        res.lost = 1.0;
        res.expected_net = b0 - r.initial_balance;
        return res;
    case Stop::None:
        break;
    }

    // Every balance is the start plus whole stakes (a bet takes two, a win
    // returns three), so the balances lie on the grid of the stakes' cents.
    std::int64_t grid = 0;
    grid = gcd64(grid, cents_of(r.base_stake));
    for (double s : r.rec_stake) grid = gcd64(grid, cents_of(s));
    if (grid <= 0) grid = 1;
    const std::int64_t b0_c = cents_of(b0);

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
    // Keys pack (balance, high, plan code) into 64 bits.
    const std::int64_t b_offset = static_cast<std::int64_t>(steps_down) + 4;
    if (b_offset + static_cast<std::int64_t>(steps_up) + 8 >= (std::int64_t{1} << 26) ||
        steps_up + 8 >= static_cast<double>(std::int64_t{1} << 27)) {
        throw BudgetExceeded{std::max(est_states, budget.max_states + 1.0), est_bytes,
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
        const std::int64_t c = cents_of(balance);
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
    StateIndex index(std::min<std::size_t>(expected, std::size_t{1} << 24));
    auto key_of = [&](std::int64_t bc, std::int64_t hc, std::uint16_t code) -> std::uint64_t {
        const std::int64_t db = bc - b0_c, dh = hc - b0_c;
        if (db % grid != 0 || dh % grid != 0)
            throw std::runtime_error("a balance off the grid of the stakes");
        const std::int64_t bi = db / grid + b_offset, hi = dh / grid;
        if (bi < 0 || hi < 0 || bi >= (std::int64_t{1} << 26) || hi >= (std::int64_t{1} << 27))
            throw std::runtime_error("a balance outside the range of the chain");
        return (static_cast<std::uint64_t>(bi) << 38) | (static_cast<std::uint64_t>(hi) << 11) | code;
    };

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
        const std::int64_t bc = cents_of(balance), hc = cents_of(high);
        const std::uint16_t code = code_of(s);
        bool added = false;
        const std::int32_t fresh = static_cast<std::int32_t>(codes.size());
        const std::int32_t id = index.find_or_add(key_of(bc, hc, code), fresh, added);
        if (added) {
            if (static_cast<double>(codes.size()) + 1.0 > budget.max_states)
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
            if (d == Decision::Recovery) v[kStaked] += r.rec_total[state_of(codes[iu]).level];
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

    std::vector<double> cur(n, 0.0), nxt(n, 0.0);
    double ended = 0.0;
    cur[static_cast<std::size_t>(pre)] += kZero;
    if (after_dozen >= 0) {
        cur[static_cast<std::size_t>(after_dozen)] += 1.0 - kZero;
    } else {
        ended += 1.0 - kZero;
    }
    const double levels[3] = {0.5, 0.9, 0.99};
    std::int64_t* quantiles[3] = {&res.q50, &res.q90, &res.q99};
    int found = 0;
    const std::int32_t* succ = chain.succ.data();
    for (std::int64_t t = 0;; ++t) {
        while (found < 3 && ended >= levels[found]) *quantiles[found++] = t;
        if (found == 3) break;
        const std::size_t active =
            static_cast<std::size_t>(t) + 1 < reach.size() ? reach[static_cast<std::size_t>(t) + 1] : n;
        double out = 0.0;
        for (std::size_t i = 0; i < active; ++i) {
            const double m = cur[i];
            if (m == 0.0) continue;
            cur[i] = 0.0;
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ[3 * i + static_cast<std::size_t>(e)];
                const double f = chain.p[e] * m;
                if (w >= 0) {
                    nxt[static_cast<std::size_t>(w)] += f;
                } else {
                    out += f;
                }
            }
        }
        ended += out;
        cur.swap(nxt);
        if ((t & 15) == 0) lengths.at(ended / 0.99);
    }
    lengths.at(1.0);
    return res;
}

}  // namespace odds
