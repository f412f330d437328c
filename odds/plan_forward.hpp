// The live plan's final-balance distribution and its figures, exactly, by one
// forward pass over the session highs of a zone solve (plan_zone.hpp), lowest
// high first, without holding the chain and without cutting a tail.
//
// pi(H) is the chance that a session ever reaches the fresh state of high H:
// every exit from a block lands there, so a block needs nothing from below
// but pi of its own high (and the start, in the block of the first high).
// - In each block the ordinary states get their expected visits by the
//   transposed solve of the backward one, its components taken in the reverse
//   order (the largest holds two states). Their ends go to final balances,
//   their exits to pi of the higher high they reach.
// - Mass entering a zone state is split at once: the share that climbs back
//   to the zone's top (the zone maps' factors) passes on to the top state
//   inside the block, and all of it is added to one running total per level,
//   zone row and code, over all blocks. A zone's steps do not depend on the
//   high, so its ends and visits are linear in that total: one banded solve
//   per level after the last block (the zone's top an exit) gives them.
// - A zone the block cuts off (its top above the block's high h) is left
//   through one state, the climb state at row h + 1, which is the fresh state
//   of high h + 1 instead. The mass reaching it (the factors composed up to
//   there) goes to pi(h + 1) and, negated, into the level's total at that
//   row: the uncut zone's ends minus that state's own.
#pragma once

#include <cstdint>
#include <vector>

#include "odds.hpp"
#include "plan_zone.hpp"

namespace odds {
namespace zone {

struct Distribution {
    // won, table limit, tied, lost, expected results read, amount staked and
    // final balance, as ZoneSolve::figures() gives them.
    double figures[kFigures] = {};
    // The final balances, ascending, and the chance of ending at each; their
    // sum is 1 up to rounding (`mass` is that sum).
    std::vector<double> final_balance, final_prob;
    double mass = 0.0;
    double band = 0.0;  // the widest band of the zones' solves (rows times codes)
    double cuts = 0.0;  // blocks and levels where a cut-off zone passed mass to the next high
};

// The forward pass over a solve that is set up; `solve.run()` is not needed.
// The monitor is told the share of the blocks done.
Distribution forward_pass(const ZoneSolve& solve, Monitor& monitor);

}  // namespace zone
}  // namespace odds
