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
#include "simulated_session.hpp"
#include "solver.hpp"

namespace odds {

EstimatorResult estimator_chain(Number base_unit, Number initial_balance, Number goal,
                                Number max_loss, Monitor& monitor) {
    namespace sim = corvane::simulated;
    using corvane::float_number;
    // The simulator's session, all of it on floats: on doubles an int and a
    // float of the same value make the same amounts (round(x, 2) of a whole
    // number is itself), so the states need not tell them apart.
    const sim::Terms t =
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
        if (c > 1000) throw std::runtime_error("the simulated session's losses run past 1000 in a row");
        for (const sim::Pocket kind : kinds) {
            Number balance = float_number(balances[i]);
            Number bet = stake_at(c);
            auto counter = static_cast<std::int64_t>(c);
            sim::play_spin(t, kind, balance, bet, counter);
            chain.succ.push_back(classify(balance.v, static_cast<std::size_t>(counter)));
        }
    }
    chain.n = balances.size();
    std::vector<double> x;
    solve(
        chain, [](std::int32_t, double*) {},
        [&](std::int32_t i) {
            const auto iu = static_cast<std::size_t>(i);
            return -corvane::nearest_cents(balances[iu]) * 4096 + static_cast<std::int64_t>(counters[iu]);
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
