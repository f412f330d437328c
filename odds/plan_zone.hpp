// The live plan's chain solved block by block through its zones, without
// holding the chain: the figures of every setting whose zones and one block
// of ordinary states fit in memory, and the chance from any of its states.
//
// Why it works (the states and steps are plan_graph.hpp's):
// - The session high enters a step only through "balance above the high";
//   then the level returns to 0 and the armed and forced recoveries clear.
//   So every exit from the block of high h lands in the one fresh state of
//   the new high: a block needs one value per higher high.
// - The loss limit, the table maximum and both stop tests read the balance
//   and the level, never the high. The block of high h is the block of the
//   highest high with its rows above h removed (their steps there become
//   exits), entries unchanged.
// - A level's zone: the rows below the first row where that level's
//   recovery can ever be placed. Inside it only base bets are placed, so the
//   balance climbs one row at a time (a base win is one row of the grid) into
//   the state just after a win, and a loss takes it two rows down. A zone
//   state's figures are therefore an affine map of the figures of the state
//   one row up after a win: a factor (the chance of climbing there first) and
//   an offset (what the session gathers and how it ends before that), the
//   same in every block. They are found once, row by row from the loss limit
//   up, each row one small dense solve.
// - In a block whose high is at or above a zone's top, an edge into the zone
//   becomes an edge to the zone's top state weighted by the maps composed up
//   to there; in a block below it (the zone cut off), the zone is left
//   through the fresh state of the next high, and the maps are composed down
//   from there. What is left of a block are components of one or two
//   states, solved in an order that serves every block.
// A level whose zone steps do not look like that (a base win that is not one
// row, a recovery placed inside) is solved as ordinary states instead.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "odds.hpp"
#include "plan_graph.hpp"

namespace odds {
namespace zone {

// The figures carried per state: the chance of each end, the expected
// results read, amount staked and final balance; slot 7 holds a zone map's
// factor. Eight doubles keep a state's figures in one cache line.
constexpr int kFigures = 7;
constexpr int kWidth = 8;

struct Options {
    // Levels (bit L for level L) solved as ordinary states, not through
    // their zone: for tests of that path.
    std::uint32_t ordinary_levels = 0;
};

// What the solve holds, for the budget and the report.
struct Size {
    double states = 0.0;        // ordinary states of the highest block
    double zone_entries = 0.0;  // zone rows times codes, all levels
    double highs = 0.0;         // blocks: one value per high
    double work = 0.0;          // states visited over all blocks
    double bytes = 0.0;         // memory held, estimated before the solve
    std::uint32_t ordinary_levels = 0;  // levels solved without their zone
};

struct Layout;

class ZoneSolve {
public:
    // Sets up the zones and the ordinary states of the highest block;
    // BudgetExceeded past `budget` (its bytes, and `max_work` states
    // visited when positive) before the large allocations.
    ZoneSolve(const PlanSettings& settings, const Options& options, const Budget& budget,
              double max_work, Monitor& monitor);
    ~ZoneSolve();
    ZoneSolve(const ZoneSolve&) = delete;
    ZoneSolve& operator=(const ZoneSolve&) = delete;

    // Every block, highest high first; the session's figures.
    void run();

    const PlanTerms& terms() const;
    const Size& size() const;
    bool ended_at_once() const;  // the session ends before its first spin
    // The session's figures: won, table limit, tied, lost, expected results
    // read, staked, final balance (all from the start, as plan_chain's).
    const double* figures() const;

    // The figures from the state at (balance, high) in cents with plan code
    // `code` (merged as the chain merges), after run(); false when the chain
    // holds no such state. Solves the state's block unless it was the last.
    bool state_figures(std::int64_t balance_cents, std::int64_t high_cents, std::uint16_t code,
                       double out[kFigures]);

    // What the forward pass over the highs reads of a solve set up (run()
    // not needed): views of the solve's arrays, valid while it lives.
    void layout(Layout& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- read-only views for the forward pass (plan_forward.cpp) ----

// The solve's arrays as layout() hands them over.
struct Layout {
    // An edge of an ordinary state: to a state (kind 0, target its index),
    // an end (kind 1, target a row of `terminal`) or a zone (kind 2, target
    // the row minus lo, slot the code's place among the zone's codes).
    struct Link {
        std::int32_t target;
        std::int8_t kind;
        std::int8_t level;
        std::uint16_t slot;
    };
    struct ZoneView {
        bool on = false;
        std::int64_t first = 0, last = -1;  // the first row the recovery is placed, the last zone row
        std::uint16_t climb = 0;            // the code after a base win
        const std::vector<std::uint16_t>* codes = nullptr;
        const std::array<std::int16_t, graph::kCodeLimit>* slot = nullptr;  // a code's place, or -1
        const std::vector<double>* step = nullptr;  // kWidth per (row - lo, slot): the map one row up
        const std::vector<double>* up = nullptr;    // kWidth per row - lo: the climb's map to the top
        std::int32_t top_state = -1;                // the ordinary state (first, climb)
    };
    const PlanTerms* terms = nullptr;
    std::int64_t lo = 0, top = 0;
    std::uint16_t fresh_code = 0, start_code = 0;
    const std::vector<std::int64_t>* row = nullptr;
    const std::vector<std::uint16_t>* code = nullptr;
    const std::vector<double>* staked = nullptr;
    std::vector<Link> edges;                 // 3 per ordinary state
    const std::vector<double>* terminal = nullptr;  // kWidth per end
    // The components in the backward solve's order (see plan_zone.cpp).
    const std::vector<std::int32_t>* members = nullptr;
    const std::vector<std::uint32_t>* group_at = nullptr;
    const std::vector<std::int64_t>* sigma = nullptr;
    std::array<std::size_t, kLadderLevels + 1> segment{};
    std::array<ZoneView, kLadderLevels> zones{};
};

}  // namespace zone
}  // namespace odds
