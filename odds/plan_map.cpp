// The live plan's chain walked block by block (one session high each): its
// exact state count, and the outcomes for many goals in one pass.
//
// For one base unit, balance and loss limit, the goal only decides where a
// new high ends the session: the states below a goal's target, their steps
// and every other end are the same for all goals. So the chain of the
// largest goal holds the chain of every smaller one, and one pass over its
// blocks, highest first, with four values per goal (the outcomes), answers
// them all: a state at a high at or above a goal's target is "Won" for that
// goal, and so is an end at a balance there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "odds.hpp"
#include "plan_graph.hpp"
#include "solver.hpp"

namespace odds {
namespace graph {

StateCount count_states(const PlanTerms& r, const Grid& g, double cap, const Phase& phase) {
    StateCount c;
    walk_blocks(r, g, [&](const Block& b, const std::vector<std::uint16_t>&) {
        c.states += static_cast<double>(b.size());
        c.blocks.emplace_back(b.high, b.size());
        c.highest = std::max(c.highest, b.high);
        c.lowest = std::min(c.lowest, b.high - *std::max_element(b.below.begin(), b.below.end()));
        if (c.states > cap) {
            c.complete = false;
            return false;
        }
        phase.at(c.states / cap);
        return true;
    }, cap);
    return c;
}

}  // namespace graph

namespace {

using namespace graph;

PlanTerms terms_for(const PlanSettings& st, Number goal, Number max_loss) {
    return make_terms(st.base_unit, st.initial_balance, goal, max_loss, st.min_chip,
                      st.has_dozen_max ? &st.dozen_max : nullptr);
}

// An entry state of a higher block, keyed apart from the ends by the top bit.
std::uint64_t entry_key(std::int64_t high, std::uint16_t code) {
    return (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(high) << 11) | code;
}

// Thrown in a worker once the map is stopped: ends its column.
struct Stopped {};

// One row of the map: a loss limit, every goal.
class Column {
public:
    Column(const PlanSettings& st, const std::vector<Number>& goals, Number max_loss, double cap,
           const std::atomic<bool>& stop)
        : st_(st), goals_(goals), max_loss_(max_loss), cap_(cap), stop_(stop) {}

    // Fills row `row` of `out`; `done` rises from 0 to 1 as it goes.
    void run(GoalsResult& out, std::size_t row, std::atomic<double>& done);

private:
    void check() const {
        if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
    }
    void solve_block(BlockGrower& grower, Block& b, std::int64_t high,
                     const std::vector<std::uint16_t>& entries, const std::vector<double>& targets,
                     double top_target);

    const PlanSettings& st_;
    const std::vector<Number>& goals_;
    Number max_loss_;
    double cap_;
    const std::atomic<bool>& stop_;
    // The values of the entry states of the blocks solved so far, 4 per goal.
    StateIndex entry_index_{64};
    std::vector<double> entry_values_;
    // The ends and higher entries one block steps to.
    StateIndex end_index_{64};
    std::vector<double> x_;
};

void Column::run(GoalsResult& out, std::size_t row, std::atomic<double>& done) {
    const std::size_t n_goals = goals_.size();
    const std::size_t at = row * n_goals;
    auto set = [&](std::size_t j, const double* v, std::int64_t states) {
        out.won[at + j] = v[kWon];
        out.table_limit[at + j] = v[kTableLimit];
        out.tied[at + j] = v[kTied];
        out.lost[at + j] = v[kLost];
        out.states[at + j] = states;
    };
    // Goals by target, lowest first.
    std::vector<std::size_t> order(n_goals);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<double> target(n_goals);
    for (std::size_t j = 0; j < n_goals; ++j) target[j] = st_.initial_balance.v + round2(goals_[j].v);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return target[a] < target[b]; });

    // Sessions that end before their first spin, as plan_chain ends them.
    const double lost[kKinds] = {0.0, 0.0, 0.0, 1.0};
    const double won[kKinds] = {1.0, 0.0, 0.0, 0.0};
    std::vector<std::size_t> live;
    for (std::size_t j : order) {
        const PlanTerms r = terms_for(st_, goals_[j], max_loss_);
        const Stop s = stop_test(r, r.balance0);
        if (s == Stop::None) {
            live.push_back(j);
        } else {
            set(j, s == Stop::Won ? won : lost, 0);
        }
    }
    if (live.empty()) {
        done = 1.0;
        return;
    }

    // Count block by block under the largest goal: a goal's chain is the
    // blocks below its target.
    const PlanTerms top = terms_for(st_, goals_[live.back()], max_loss_);
    const Grid grid(top);
    BlockGrower grower(top, grid);
    struct Kept {
        std::int64_t high;
        std::vector<std::uint16_t> entries;
    };
    std::vector<Kept> blocks;
    std::vector<double> count(live.size(), -1.0);
    double states = 0.0;
    std::size_t counted = 0;
    bool over = false;
    walk_blocks(top, grid, [&](const Block& b, const std::vector<std::uint16_t>& entries) {
        check();
        const double high = grower.amount(b.high);
        while (counted < live.size() && target[live[counted]] <= high) count[counted++] = states;
        states += static_cast<double>(b.size());
        if (states > cap_) {
            over = true;
            return false;
        }
        blocks.push_back({b.high, entries});
        done = 0.2 * std::min(1.0, states / cap_);
        return true;
    }, cap_);
    if (!over)
        while (counted < live.size()) count[counted++] = states;
    std::vector<double> fit_targets;
    for (std::size_t i = 0; i < counted; ++i) fit_targets.push_back(target[live[i]]);
    for (std::size_t i = counted; i < live.size(); ++i) {
        const double none[kKinds] = {std::nan(""), std::nan(""), std::nan(""), std::nan("")};
        set(live[i], none, -1);
    }
    if (fit_targets.empty()) {
        done = 1.0;
        return;
    }

    // Highest block first: its steps out lead to ends or to blocks solved.
    const double top_target = fit_targets.back();
    const double total = count[counted - 1];
    double solved = 0.0;
    Block b;
    for (std::size_t i = blocks.size(); i-- > 0;) {
        if (grower.amount(blocks[i].high) >= top_target) continue;
        check();
        solve_block(grower, b, blocks[i].high, blocks[i].entries, fit_targets, top_target);
        solved += static_cast<double>(b.size());
        done = 0.2 + 0.8 * solved / std::max(1.0, total);
    }
    const std::int32_t start = entry_index_.find(entry_key(0, code_of(before_first_dozen())));
    if (start < 0) throw std::runtime_error("the map lost its start state");
    for (std::size_t i = 0; i < counted; ++i) {
        const double* v = &entry_values_[static_cast<std::size_t>(start) * kKinds * counted + kKinds * i];
        set(live[i], v, static_cast<std::int64_t>(count[i]));
    }
    done = 1.0;
}

void Column::solve_block(BlockGrower& grower, Block& b, std::int64_t high,
                         const std::vector<std::uint16_t>& entries, const std::vector<double>& targets,
                         double top_target) {
    const std::size_t k = kKinds * targets.size();
    Chain3 chain;
    chain.p[0] = kZero;
    chain.p[1] = kSame;
    chain.p[2] = kOther;
    chain.k = static_cast<int>(k);
    end_index_.clear();
    std::int32_t n_ends = 0;
    // An end at a balance: "Won" for every goal whose target it reaches.
    auto end_at = [&](int kind, double balance) -> std::int32_t {
        bool added = false;
        const std::int32_t id = end_index_.find_or_add(end_key(corvane::nearest_cents(balance), kind), n_ends, added);
        if (added) {
            ++n_ends;
            for (double t : targets) {
                double v[kKinds] = {0.0, 0.0, 0.0, 0.0};
                v[balance >= t ? kWon : kind] = 1.0;
                chain.terminal.insert(chain.terminal.end(), v, v + kKinds);
            }
        }
        return -1 - id;
    };
    auto entry_of = [&](std::int64_t above, std::uint16_t code) -> std::int32_t {
        bool added = false;
        const std::int32_t id = end_index_.find_or_add(entry_key(above, code), n_ends, added);
        if (added) {
            ++n_ends;
            const std::int32_t at = entry_index_.find(entry_key(above, code));
            if (at < 0) throw std::runtime_error("a step into a block not solved yet");
            const double* v = &entry_values_[static_cast<std::size_t>(at) * k];
            chain.terminal.insert(chain.terminal.end(), v, v + k);
        }
        return -1 - id;
    };
    grower.grow(b, high, entries, [&](std::size_t, Decision, const Next* out, const std::int32_t* local) {
        for (int o = 0; o < 3; ++o) {
            std::int32_t s = local[o];
            if (s < 0) {
                if (out[o].kind >= 0) {
                    s = end_at(out[o].kind, out[o].balance);
                } else if (out[o].high >= top_target) {
                    s = end_at(kWon, out[o].balance);
                } else {
                    s = entry_of(grower.index_of(out[o].high), out[o].code);
                }
            }
            chain.succ.push_back(s);
        }
    });
    chain.n = b.size();
    solve(
        chain, [](std::int32_t, double*) {},
        [&](std::int32_t i) {
            const auto iu = static_cast<std::size_t>(i);
            return b.below[iu] * kCodeKey + b.code[iu];
        },
        [&](std::size_t) { check(); }, x_);

    // Goals reached at this high: their sessions ended on arriving here.
    const double at_high = grower.amount(high);
    for (std::size_t j = 0; j < targets.size(); ++j) {
        if (targets[j] > at_high) continue;
        for (std::size_t i = 0; i < b.size(); ++i) {
            double* v = &x_[i * k + kKinds * j];
            v[kWon] = 1.0;
            v[kTableLimit] = v[kTied] = v[kLost] = 0.0;
        }
    }
    for (std::uint16_t c : entries) {
        const std::int32_t i = grower.find(0, c);
        if (i < 0) throw std::runtime_error("a block without its entry state");
        bool added = false;
        entry_index_.find_or_add(entry_key(high, c), static_cast<std::int32_t>(entry_values_.size() / k), added);
        const double* v = &x_[static_cast<std::size_t>(i) * k];
        entry_values_.insert(entry_values_.end(), v, v + k);
    }
}

}  // namespace

PlanCount plan_states(const PlanSettings& st, double max_states, Monitor& monitor) {
    PlanCount res;
    const PlanTerms r = terms_for(st, st.goal, st.max_loss);
    if (stop_test(r, r.balance0) != Stop::None) return res;
    const Phase phase{monitor, 0.0, 1.0};
    const StateCount c = count_states(r, Grid(r), std::min(max_states, kMostStates), phase);
    res.states = c.states;
    res.exact = c.complete;
    phase.at(1.0);
    return res;
}

GoalsResult plan_chain_goals(const PlanSettings& st, const std::vector<Number>& goals,
                             const std::vector<Number>& max_losses, const Budget& budget, int threads,
                             Monitor& monitor) {
    GoalsResult res;
    res.rows = max_losses.size();
    res.goals = goals.size();
    const std::size_t cells = res.rows * res.goals;
    res.won.assign(cells, 0.0);
    res.table_limit.assign(cells, 0.0);
    res.tied.assign(cells, 0.0);
    res.lost.assign(cells, 0.0);
    res.states.assign(cells, 0);
    if (cells == 0) return res;
    res.terms = terms_for(st, goals[0], max_losses[0]);
    const double cap = std::min({budget.max_states, budget.max_bytes / kBytesPerState, kMostStates});

    const std::size_t rows = res.rows;
    if (threads <= 0) threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const std::size_t workers = std::min(static_cast<std::size_t>(threads), rows);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::vector<std::atomic<double>> done(rows);
    for (auto& d : done) d = 0.0;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t finished = 0;
    auto work = [&] {
        try {
            for (;;) {
                const std::size_t row = next.fetch_add(1);
                if (row >= rows || stop.load()) break;
                Column column(st, goals, max_losses[row], cap, stop);
                column.run(res, row, done[row]);
            }
        } catch (const Stopped&) {
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (++finished == workers) all_done.notify_one();
    };
    // The rows run on workers; the calling thread only watches, so that
    // Ctrl-C and the progress callable are served while they run.
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(work);
    } catch (...) {
        stop = true;
        for (auto& th : pool) th.join();
        throw;
    }
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!all_done.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished == workers; })) {
            lock.unlock();
            double share = 0.0;
            for (const auto& d : done) share += d.load();
            const bool go = monitor.keep_going(std::min(share / static_cast<double>(rows), 0.999));
            lock.lock();
            if (!go) {
                cancelled = true;
                stop = true;
                break;
            }
        }
    }
    for (auto& th : pool) th.join();
    if (cancelled) throw Cancelled{};
    if (failure) std::rethrow_exception(failure);
    if (!monitor.keep_going(1.0)) throw Cancelled{};
    return res;
}

}  // namespace odds
