// The pure C++ cores behind corvane_odds._core: the exact chain of the live
// plan, the exact chain of the estimators' simulated session, and the
// back-test of the live plan. Nothing here touches the interpreter; the
// module frame turns arguments into these structs and the results back into
// Python values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "plan.hpp"

namespace odds {

// Asked now and then during a long computation (from the computing thread,
// or for the back-test from the thread that waits for its workers); returns
// false to stop it. `fraction` is the share of the work done, 0 to 1.
class Monitor {
public:
    virtual ~Monitor() = default;
    virtual bool keep_going(double fraction) = 0;
};

// The monitor said stop (Ctrl-C, or the progress callable raised).
struct Cancelled {};

// The work would exceed its budget; thrown before the big allocations.
struct BudgetExceeded {
    double states = 0.0;  // counted: exact up to 2**21 states, past that at least this many
    double bytes = 0.0;
    double max_states = 0.0;
    double max_bytes = 0.0;
    const char* what = "the exact chain";  // which computation, for the message
    const char* how = "about";             // "about" an estimate, "at least" a count cut short, or ""
};

struct Budget {
    double max_states = 5e6;
    double max_bytes = 1e9;
};

// ---- the live plan ----

struct PlanSettings {
    Number base_unit, initial_balance, goal, max_loss, min_chip;
    bool has_dozen_max = false;
    Number dozen_max;
};

struct PlanChainResult {
    PlanTerms terms;
    double won = 0.0, table_limit = 0.0, tied = 0.0, lost = 0.0;
    double expected_spins = 0.0, expected_staked = 0.0, expected_net = 0.0;
    std::int64_t q50 = 0, q90 = 0, q99 = 0;  // session length quantiles, in results read
    // P(a session ends after exactly t results), t = 0, 1, ...; followed until
    // at most `length_rest` of the sessions were still playing.
    std::vector<double> length_pmf;
    double length_rest = 0.0;
    // The distribution of the final balance (ascending), from the same
    // sessions: it lacks the `length_rest` still playing.
    std::vector<double> final_balance, final_prob;
    // One entry per state of the chain (the states a session can pass
    // through without having ended).
    std::vector<double> balance, high, win;
    std::vector<std::int32_t> code;
    std::int64_t start = -1;  // the state before the first dozen, -1 if the session ends at once
};

// Bytes the chain needs per state, for the budget (about 120 measured at a
// million states, peak resident memory over the interpreter's).
constexpr double kBytesPerState = 150.0;

// The length distribution is followed until no more than this share of
// sessions is still playing (`length_rest`); a smaller share is for tests.
constexpr double kLengthTail = 1e-5;
PlanChainResult plan_chain(const PlanSettings& settings, const Budget& budget, Monitor& monitor,
                           double length_tail = kLengthTail);

// The number of states plan_chain holds for these settings, counted block by
// block without keeping them: exact, or (`exact` false) a lower bound once
// the count passes `max_states`.
struct PlanCount {
    double states = 0.0;
    bool exact = true;
};
PlanCount plan_states(const PlanSettings& settings, double max_states, Monitor& monitor);

// The outcomes of the live plan for every goal and loss limit of a map, at
// the base unit and initial balance of `settings` (its goal and max loss are
// not read). Cells are row-major, one row per loss limit.
struct GoalsResult {
    PlanTerms terms;  // of the first cell
    std::size_t rows = 0, goals = 0;
    // NaN where the cell's chain has more states than the budget allows.
    std::vector<double> won, table_limit, tied, lost;
    std::vector<std::int64_t> states;  // the cell's own chain size, -1 over budget
};
GoalsResult plan_chain_goals(const PlanSettings& settings, const std::vector<Number>& goals,
                             const std::vector<Number>& max_losses, const Budget& budget, int threads,
                             Monitor& monitor);

// ---- the estimators' simulated session ----

struct EstimatorResult {
    double won = 0.0;
    std::int64_t states = 0;
};

// Raised for a first stake of 0 (the simulated session could never end).
struct ZeroStake {};

// What one state of the estimators' chain costs at its peak: its entry in
// the index (a hash node with its bucket), its balance, counter and three
// successors (at up to twice their size while the vectors grow), and the
// solver's value and bookkeeping. The peak resident memory measured 104 to
// 110 bytes a state from 0.3 to 6 million states; rounded up.
constexpr double kEstimatorBytesPerState = 160.0;

// The states are counted as they are found: past either limit of `budget`
// BudgetExceeded is thrown, before the next allocation. The solver's bands
// (large only where the chain has large cycles) are sized before the solve
// and counted too.
EstimatorResult estimator_chain(Number base_unit, Number initial_balance, Number goal,
                                Number max_loss, const Budget& budget, Monitor& monitor);

// ---- the back-test ----

// The most threads a back-test runs on, and the most sessions it plays:
// its counts stay exact far beyond that, and its memory does not depend on
// the number of sessions.
constexpr int kMaxThreads = 256;
constexpr std::int64_t kMaxSessions = 1000000000000LL;

// How many sessions ended at each value, values ascending.
struct Histogram {
    std::vector<std::int64_t> value, count;
};

struct BacktestOptions {
    std::int64_t sessions = 0;
    std::uint64_t seed = 0;
    int threads = 0;  // 0: one per core, at most kMaxThreads
    // Play in whole cents where the rules make that exact (the same sessions
    // as on doubles, only faster); false keeps to doubles.
    bool cents = true;
    // Also keep each session's figures, in session order (28 bytes a
    // session, counted against max_bytes); for checks on small runs.
    bool per_session = false;
    // Stop once this much time has passed (0: no limit), with the sessions
    // finished by then.
    double max_seconds = 0.0;
    // The histograms' and per-session arrays' memory.
    double max_bytes = 1e9;
};

struct BacktestResult {
    PlanTerms terms;
    std::int64_t sessions = 0;  // played: fewer than asked only when stopped by the time limit
    bool timed_out = false;
    std::int64_t won = 0, table_limit = 0, tied = 0, lost = 0;
    std::int64_t spins = 0;
    // Final balance, drawdown and amount staked in cents; length in results read.
    Histogram final_cents, drawdown_cents, staked_cents, length;
    // With per_session only.
    std::vector<double> net, drawdown, staked;
    std::vector<std::int32_t> length_each;
};

// Session i plays on a stream of its own derived from (seed, i) alone, so
// the sessions and every figure are the same for any thread count.
BacktestResult backtest(const PlanSettings& settings, const BacktestOptions& options,
                        Monitor& monitor);

}  // namespace odds
