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

    std::array<std::uint32_t, kWords> state;  // filled from the interpreter before use
    int index = kWords;  // next word to hand out; kWords: regenerate first

    std::uint32_t next() {
        if (index >= kWords) regenerate();
        return temper(state[static_cast<std::size_t>(index++)]);
    }

    static std::uint32_t temper(std::uint32_t y) {
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= (y >> 18);
        return y;
    }

    void regenerate_now() { regenerate(); }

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

// randint(0, 36) = randrange(0, 37) = _randbelow(37): getrandbits(6), the
// top 6 bits of one word, until the value is below 37. The pockets are thus
// the words' top bits with the values of 37 and above left out; this stream
// filters a whole block of words at once, without a branch per word, and
// knows which word each pocket came from, so that handing the state back
// puts the generator right after the last word a draw has used.
class PocketStream {
public:
    Mt19937 mt;

    int pocket() {
        while (next_ == count_) refill();
        return pockets_[static_cast<std::size_t>(next_++)];
    }

    // Puts mt where the draws so far have left the interpreter's generator.
    void sync() {
        if (count_ == 0 && next_ == 0 && !buffered_) return;
        mt.index = next_ > 0 ? word_end_[static_cast<std::size_t>(next_ - 1)] : buffer_start_;
        count_ = next_ = 0;
        buffered_ = false;
    }

private:
    void refill() {
        if (buffered_) mt.index = Mt19937::kWords;  // this block is used up
        if (mt.index >= Mt19937::kWords) mt.regenerate_now();
        buffer_start_ = mt.index;
        int n = 0;
        for (int i = mt.index; i < Mt19937::kWords; ++i) {
            const std::uint32_t r = Mt19937::temper(mt.state[static_cast<std::size_t>(i)]) >> 26;
            pockets_[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(r);
            word_end_[static_cast<std::size_t>(n)] = static_cast<std::uint16_t>(i + 1);
            n += r < 37U ? 1 : 0;
        }
        count_ = n;
        next_ = 0;
        buffered_ = true;
    }

    std::array<std::uint8_t, Mt19937::kWords> pockets_;  // written by refill() before use
    std::array<std::uint16_t, Mt19937::kWords> word_end_;
    int count_ = 0;
    int next_ = 0;
    int buffer_start_ = 0;
    bool buffered_ = false;
};

}  // namespace corvane
