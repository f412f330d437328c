// The exact chance of the estimators' simulated session: six straight-ups and
// two six-lines with the doubling after losses, on the same float
// arithmetic as the simulator, state (balance, losses in a row).
//
// On ordinary settings the chain has no cycle (a win after a run of losses
// ends above the balance the run started from), so the solver meets only
// components of one state; tiny units whose wins round to nothing are cycles
// like any other, and the solver takes them as they come.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "odds.hpp"
#include "simulated_session.hpp"
#include "solver.hpp"

namespace odds {

// A loss at least doubles the stake, which is at least a cent, so within the
// 1e12 bound (a balance span of at most 2e14 cents) no run of losses passes
// 48; the cap only guards the keys below against a run the doubling does
// not end.
constexpr std::size_t kMostLossesInARow = 1000;

namespace {

// The bytes of the largest band the solver allocates for this chain: its
// components as the solver finds them (the same search, scc.hpp), each in the
// order of `key`, the band as wide as the farthest step inside it. Known
// before the solve, so that a chain whose components are large cycles (units
// whose wins round to nothing) is refused instead of failing to allocate.
template <class Key>
double largest_band_bytes(const Chain3& c, Key&& key) {
    std::vector<std::int32_t> local(c.n, -1), members;
    double largest = 0.0;
    strong_components<3>(
        c.n, [&](std::int32_t v, int e) { return c.succ[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(e)]; },
        [&](const std::vector<std::int32_t>& found) {
            if (found.size() < 2) return;
            members = found;
            std::sort(members.begin(), members.end(),
                      [&](std::int32_t a, std::int32_t b) { return key(a) < key(b); });
            for (std::size_t i = 0; i < members.size(); ++i)
                local[static_cast<std::size_t>(members[i])] = static_cast<std::int32_t>(i);
            std::ptrdiff_t lbw = 0, ubw = 0;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const auto v = static_cast<std::size_t>(members[i]);
                for (std::size_t e = 0; e < 3; ++e) {
                    const std::int32_t w = c.succ[3 * v + e];
                    if (w < 0 || local[static_cast<std::size_t>(w)] < 0) continue;
                    const std::ptrdiff_t d = local[static_cast<std::size_t>(w)] - static_cast<std::ptrdiff_t>(i);
                    lbw = std::max(lbw, -d);
                    ubw = std::max(ubw, d);
                }
            }
            for (std::int32_t v : members) local[static_cast<std::size_t>(v)] = -1;
            const double bytes = static_cast<double>(members.size()) * static_cast<double>(lbw + ubw + 1) * 8.0;
            largest = std::max(largest, bytes);
        });
    return largest;
}

}  // namespace

EstimatorResult estimator_chain(Number base_unit, Number initial_balance, Number goal,
                                Number max_loss, const Budget& budget, Monitor& monitor) {
    namespace sim = corvane::simulated;
    using corvane::float_number;
    // The simulator's session, all of it on floats: on doubles an int and a
    // float of the same value make the same amounts (round(x, 2) of a whole
    // number is itself), so the states need not tell them apart.
    const sim::SimulatedTerms t =
        sim::make_terms(float_number(base_unit.v), float_number(initial_balance.v),
                        float_number(goal.v), float_number(max_loss.v));
    const double b0 = t.balance0.v;

    // The stake after `counter` losses in a row.
    std::vector<Number> stake{t.stake0};
    auto stake_at = [&](std::size_t counter) {
        while (stake.size() <= counter) stake.push_back(sim::stake_after_loss(t, stake.back()));
        return stake[counter];
    };
    auto playing = [&](double balance, std::size_t counter) {
        return sim::goes_on(t, float_number(balance), stake_at(counter));
    };

    EstimatorResult res;
    if (!playing(b0, 0)) {
        res.won = b0 >= t.target.v ? 1.0 : 0.0;
        return res;
    }
    if (stake_at(0).v == 0.0) throw ZeroStake{};

    struct Key {
        std::int64_t cents;
        std::size_t counter;
        bool operator==(const Key& o) const { return cents == o.cents && counter == o.counter; }
    };
    // Counters stay below 131 (at most 48, above), so cents * 131 + counter
    // is a different number for different keys; with balances within 2e14
    // cents it stays far below 2**63.
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::int64_t>()(k.cents * 131 + static_cast<std::int64_t>(k.counter));
        }
    };
    std::unordered_map<Key, std::int32_t, Hash> index;
    std::vector<double> balances;
    std::vector<std::size_t> counters;
    Chain3 chain;
    // The successors of a state, in this order.
    constexpr sim::Pocket kinds[3] = {sim::Pocket::Straight, sim::Pocket::Six, sim::Pocket::Lost};
    for (int e = 0; e < 3; ++e) chain.p[e] = sim::pockets_of(kinds[e]) / 37.0;
    chain.k = 1;
    chain.terminal = {0.0, 1.0};  // terminal 0 lost, 1 won

    auto classify = [&](double balance, std::size_t counter) -> std::int32_t {
        if (!playing(balance, counter)) return balance >= t.target.v ? -2 : -1;
        const Key key{corvane::nearest_cents(balance), counter};
        auto found = index.find(key);
        if (found != index.end()) return found->second;
        const double count = static_cast<double>(balances.size()) + 1.0;
        if (count > budget.max_states || count * kEstimatorBytesPerState > budget.max_bytes) {
            throw BudgetExceeded{count, count * kEstimatorBytesPerState, budget.max_states,
                                 budget.max_bytes, "the estimators' chain", "at least"};
        }
        const auto id = static_cast<std::int32_t>(balances.size());
        index.emplace(key, id);
        balances.push_back(balance);
        counters.push_back(counter);
        return id;
    };

    classify(b0, 0);
    for (std::size_t i = 0; i < balances.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF && !monitor.keep_going(0.0)) throw Cancelled{};
        const std::size_t c = counters[i];
        if (c > kMostLossesInARow)
            throw std::runtime_error("the simulated session's losses run past 1000 in a row");
        for (const sim::Pocket kind : kinds) {
            Number balance = float_number(balances[i]);
            Number bet = stake_at(c);
            auto counter = static_cast<std::int64_t>(c);
            sim::play_spin(t, kind, balance, bet, counter);
            chain.succ.push_back(classify(balance.v, static_cast<std::size_t>(counter)));
        }
    }
    chain.n = balances.size();
    // A component's states in order of balance (descending), then losses in
    // a row: 4096 exceeds any counter (at most kMostLossesInARow), and 4096
    // times the largest balance in cents (2e14 at the 1e12 bound) stays far
    // below 2**63.
    auto key = [&](std::int32_t i) {
        const auto iu = static_cast<std::size_t>(i);
        return -corvane::nearest_cents(balances[iu]) * 4096 + static_cast<std::int64_t>(counters[iu]);
    };
    const double states = static_cast<double>(chain.n);
    const double bytes = states * kEstimatorBytesPerState + largest_band_bytes(chain, key);
    if (bytes > budget.max_bytes)
        throw BudgetExceeded{states, bytes, budget.max_states, budget.max_bytes, "the estimators' chain", ""};
    std::vector<double> x;
    solve(
        chain, [](std::int32_t, double*) {}, key,
        [&](std::size_t) {
            if (!monitor.keep_going(0.5)) throw Cancelled{};
        },
        x);
    res.won = x[0];
    res.states = static_cast<std::int64_t>(chain.n);
    return res;
}

}  // namespace odds
