// The live plan's fixed rules, stated once for the live session (on Python
// objects, in strategy/) and the odds tool's cores (on doubles and cents,
// in odds/): the recovery ladder, the chip grid, the dozens of the wheel
// and the stop tests' outcome.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "rounding.hpp"

namespace corvane::plan {

// ---- the recovery ladder ----

// Its length: a lost recovery bet climbs one level, at most to the top.
constexpr int kLadderLevels = 12;

// Each level's recovery stake per dozen, in base units: 3, then 3m + 2
// after a level of m.
constexpr std::array<long long, kLadderLevels> kLadder = [] {
    std::array<long long, kLadderLevels> m{};
    m[0] = 3;
    for (std::size_t k = 1; k < m.size(); ++k) m[k] = 3 * m[k - 1] + 2;
    return m;
}();

// The level a lost recovery bet moves to.
constexpr long long next_level(long long level) {
    return level + 1 < kLadderLevels - 1 ? level + 1 : kLadderLevels - 1;
}

// A level clamped onto the ladder.
constexpr long long ladder_level(long long level) {
    return level < 0 ? 0 : (level > kLadderLevels - 1 ? kLadderLevels - 1 : level);
}

// ---- the chip grid ----

// An amount that is a whole number of chips up to float error on that
// number counts as that many chips (0.3 with a 0.1 chip is 3 chips, not 2).
constexpr double kChipTolerance = 1e-9;

// How many whole chips of `chip` make up `amount`, as a floored double.
inline double whole_chips(double amount, double chip) {
    return std::floor((amount + kChipTolerance) / chip);
}

// An amount snapped down to the grid of the smallest chip, rounded to cents;
// a chip of 0 or less sets no grid.
inline double chip_floor(double amount, double chip) {
    if (chip <= 0.0) return rounding::round2(amount);
    return rounding::round2(whole_chips(amount, chip) * chip);
}

// ---- the wheel ----

// The dozen of a pocket: 0 for the zero, 1 to 3 for 1-12, 13-24 and 25-36,
// -1 for a number that is no pocket.
constexpr int dozen_of(long long pocket) {
    if (pocket == 0) return 0;
    if (pocket < 1 || pocket > 36) return -1;
    return static_cast<int>((pocket - 1) / 12) + 1;
}

// ---- stop tests ----

// The stop tests at the top of a pass, the loss limit first.
enum class Stop { None, Lost, Won };

}  // namespace corvane::plan
