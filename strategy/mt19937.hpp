// A word-for-word mirror of the interpreter's Mersenne Twister, and
// randint(0, 36) as the interpreter's Random draws it from 32-bit words.
//
// The interpreter's state is 624 words plus a position (getstate()[1]);
// loading those here and handing them back after drawing leaves the
// interpreter's generator exactly where its own draws would have left it.
#pragma once

#include <array>
#include <cstdint>

namespace corvane {

class Mt19937 {
public:
    static constexpr int kWords = 624;

    std::array<std::uint32_t, kWords> state{};
    int index = kWords;  // next word to hand out; kWords: regenerate first

    std::uint32_t next() {
        if (index >= kWords) regenerate();
        std::uint32_t y = state[static_cast<std::size_t>(index++)];
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= (y >> 18);
        return y;
    }

    // getrandbits(6): the top 6 bits of one word.
    std::uint32_t bits6() { return next() >> 26; }

private:
    static constexpr int kShift = 397;
    static std::uint32_t twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000U) | (lower & 0x7fffffffU);
        return far ^ (y >> 1) ^ ((y & 1U) != 0U ? 0x9908b0dfU : 0U);
    }

    void regenerate() {
        constexpr std::size_t n = kWords;
        constexpr std::size_t m = kShift;
        std::size_t k = 0;
        for (; k < n - m; ++k) state[k] = twist(state[k], state[k + 1], state[k + m]);
        for (; k < n - 1; ++k) state[k] = twist(state[k], state[k + 1], state[k + m - n]);
        state[n - 1] = twist(state[n - 1], state[0], state[m - 1]);
        index = 0;
    }
};

// randint(0, 36) = randrange(0, 37) = _randbelow(37): getrandbits(6) until
// the value is below 37. `Words` hands out getrandbits(6) values.
template <class Words>
inline int pocket(Words& words) {
    for (;;) {
        const std::uint32_t r = words.bits6();
        if (r < 37U) return static_cast<int>(r);
    }
}

}  // namespace corvane
