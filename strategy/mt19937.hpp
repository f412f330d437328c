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
// the words' top bits with the values of 37 and above left out. This stream
// filters a whole block of words at once, without a branch per word, and
// remembers the block's top bits, so that handing the state back puts the
// generator right after the last word a draw has used.
class PocketStream {
public:
    Mt19937 mt;

    // The block's pockets: pockets()[next() .. count()) are still to come;
    // take(i) moves the cursor to i.
    const std::uint8_t* pockets() const { return pockets_.data(); }
    int next() const { return next_; }
    int count() const { return count_; }
    void take(int i) { next_ = i; }

    int pocket() {
        while (next_ == count_) refill();
        return pockets_[static_cast<std::size_t>(next_++)];
    }

    // The rest of the current block, or of a new one: the words left over
    // after the last pocket taken are rejected draws, used up with it.
    void refill() {
        if (buffered_) mt.index = Mt19937::kWords;
        if (mt.index >= Mt19937::kWords) mt.regenerate_now();
        start_ = mt.index;
        // Two passes: the first has no dependency between words and
        // vectorises; the second only moves bytes, each to the end of the
        // pockets kept so far, which grows when the value is one.
        std::uint8_t* top = top_.data();
        for (int i = start_; i < Mt19937::kWords; ++i) {
            const auto k = static_cast<std::size_t>(i);
            top[k] = static_cast<std::uint8_t>(Mt19937::temper(mt.state[k]) >> 26);
        }
        std::uint8_t* out = pockets_.data();
        for (const std::uint8_t* in = top + start_; in != top + Mt19937::kWords; ++in) {
            const unsigned value = *in;
            *out = static_cast<std::uint8_t>(value);
            out += value < 37U ? 1 : 0;
        }
        count_ = static_cast<int>(out - pockets_.data());
        next_ = 0;
        buffered_ = true;
    }

    // Puts mt where the draws so far have left the interpreter's generator.
    void sync() {
        if (!buffered_) return;
        int word = start_;
        for (int taken = 0; taken < next_; ++word)
            taken += top_[static_cast<std::size_t>(word)] < 37U ? 1 : 0;
        mt.index = word;
        count_ = next_ = 0;
        buffered_ = false;
    }

private:
    std::array<std::uint8_t, Mt19937::kWords> top_;  // written by refill() before use
    std::array<std::uint8_t, Mt19937::kWords> pockets_;
    int next_ = 0;
    int count_ = 0;
    int start_ = 0;  // the block's first word
    bool buffered_ = false;
};

}  // namespace corvane
