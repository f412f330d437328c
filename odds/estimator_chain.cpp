// The exact chance of the estimators' simulated session: six straight-ups and
// two six-lines with the doubling after losses, on the same float
// arithmetic as the simulator, state (balance, losses in a row).
//
// On ordinary settings the chain has no cycle (a win after a run of losses
// ends above the balance the run started from), so the solver meets only
// components of one state; tiny units whose wins round to nothing are cycles
// like any other, and the solver takes them as they come.
#include <cmath>
#include <unordered_map>

#include "odds.hpp"
#include "solver.hpp"

namespace odds {

// A loss at least doubles the stake, which is at least a cent, so within the
// 1e12 bound (a balance span of at most 2e14 cents) no run of losses passes
// 48; the cap only guards the keys below against a run the doubling does
// not end.
constexpr std::size_t kMostLossesInARow = 1000;

EstimatorResult estimator_chain(Number base_unit, Number initial_balance, Number goal,
                                Number max_loss, const Budget& budget, Monitor& monitor) {
    const double bu = base_unit.v;
    const double target = initial_balance.v + goal.v;
    const double limit = initial_balance.v - max_loss.v;
    const double b0 = round2(initial_balance.v);

    // The stake after `counter` losses in a row.
    std::vector<double> stake{round2(16.0 * bu)};
    auto stake_at = [&](std::size_t counter) {
        while (stake.size() <= counter) stake.push_back(round2(2.0 * stake.back() + 2.0 * bu));
        return stake[counter];
    };
    auto playing = [&](double balance, std::size_t counter) {
        return balance < target && balance - stake_at(counter) >= limit;
    };

    EstimatorResult res;
    if (!playing(b0, 0)) {
        res.won = b0 >= target ? 1.0 : 0.0;
        return res;
    }
    if (stake_at(0) == 0.0) throw ZeroStake{};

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
    chain.p[0] = 6.0 / 37.0;   // a straight-up number
    chain.p[1] = 12.0 / 37.0;  // a six-line
    chain.p[2] = 19.0 / 37.0;  // nothing covered
    chain.k = 1;
    chain.terminal = {0.0, 1.0};  // terminal 0 lost, 1 won

    auto classify = [&](double balance, std::size_t counter) -> std::int32_t {
        if (!playing(balance, counter)) return balance >= target ? -2 : -1;
        const Key key{std::llround(balance * 100.0), counter};
        auto found = index.find(key);
        if (found != index.end()) return found->second;
        const double count = static_cast<double>(balances.size()) + 1.0;
        if (count > budget.max_states || count * kEstimatorBytesPerState > budget.max_bytes) {
            throw BudgetExceeded{count, count * kEstimatorBytesPerState, budget.max_states,
                                 budget.max_bytes, "the estimators' chain"};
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
        const double after_bet = round2(balances[i] - stake_at(c));
        const double scale = std::ldexp(1.0, static_cast<int>(c));
        const double straight = round2(after_bet + 36.0 * scale * bu);
        const double on_one_six = 0.5 * round2(stake_at(c) - 6.0 * scale * bu);
        const double six = round2(after_bet + 6.0 * on_one_six);
        const std::int32_t a = classify(straight, 0);
        const std::int32_t b = classify(six, 0);
        const std::int32_t l = classify(after_bet, c + 1);
        chain.succ.push_back(a);
        chain.succ.push_back(b);
        chain.succ.push_back(l);
    }
    chain.n = balances.size();
    std::vector<double> x;
    // A component's states in order of balance (descending), then losses in
    // a row: 4096 exceeds any counter (at most kMostLossesInARow), and 4096
    // times the largest balance in cents (2e14 at the 1e12 bound) stays far
    // below 2**63.
    solve(
        chain, [](std::int32_t, double*) {},
        [&](std::int32_t i) {
            const auto iu = static_cast<std::size_t>(i);
            return -std::llround(balances[iu] * 100.0) * 4096 + static_cast<std::int64_t>(counters[iu]);
        },
        [&](std::size_t) {
            if (!monitor.keep_going(0.5)) throw Cancelled{};
        },
        x);
    res.won = x[0];
    res.states = static_cast<std::int64_t>(chain.n);
    return res;
}

}  // namespace odds
