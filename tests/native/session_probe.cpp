// Plays simulated sessions of the strategy module's pure C++ core on fixed
// seeds and prints how they ended: on the double loop, per session, the stop,
// the spins and the final balance's bits; on the cent loop (where the terms
// allow it), the sessions won and the cents of the session in play; and
// where the generator stands after each. The same program built for another
// platform must print the same bytes.
//
// A small spin budget makes every session suspend and resume many times, as
// the module does between signal checks.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "simulator_core.hpp"

namespace {

using corvane::Number;

// The reference seeding of MT19937 (init_genrand).
void seed(corvane::Mt19937& mt, std::uint32_t s) {
    mt.state[0] = s;
    for (std::size_t i = 1; i < corvane::Mt19937::kWords; ++i) {
        const std::uint32_t prev = mt.state[i - 1];
        mt.state[i] = 1812433253U * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    mt.index = corvane::Mt19937::kWords;
}

std::string hex(std::uint64_t v, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 15U];
    return s;
}

std::string bits(double d) {
    std::uint64_t u = 0;
    std::memcpy(&u, &d, sizeof u);
    return hex(u, 16);
}

std::string signed_dec(std::int64_t v) {
    // Formatting by hand: printf's 64-bit conversions differ between C runtimes.
    const bool negative = v < 0;
    auto u = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1U : static_cast<std::uint64_t>(v);
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10U)));
        u /= 10U;
    } while (u != 0U);
    return negative ? "-" + s : s;
}

// A hash of the generator's position and state words: FNV-1a.
std::string generator_digest(const corvane::Mt19937& mt) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](std::uint32_t w) {
        for (int k = 0; k < 4; ++k, w >>= 8) h = (h ^ (w & 0xffU)) * 1099511628211ULL;
    };
    mix(static_cast<std::uint32_t>(mt.index));
    for (const std::uint32_t w : mt.state) mix(w);
    return hex(h, 16);
}

const char* stop_name(corvane::core::Exit stop) {
    switch (stop) {
    case corvane::core::Exit::Done: return "done";
    case corvane::core::Exit::ZeroStake: return "zero-stake";
    case corvane::core::Exit::Suspend: return "suspend";
    case corvane::core::Exit::ToObjects: return "to-objects";
    }
    return "?";
}

struct Workload {
    Number base_unit, balance, goal, max_loss;
};

Number i(double v) { return {v, true}; }
Number f(double v) { return {v, false}; }

const Workload kWorkloads[] = {
    {i(1), i(100), i(10), i(50)},
    {f(0.1), i(100), i(20), i(50)},
    {i(1), i(1000), i(200), i(500)},
    {f(0.5), i(200), i(100), i(150)},
    {f(0.3), f(100.07), f(20.5), f(50.3)},  // cents, with a float balance
    {f(0.123), i(100), i(20), i(50)},       // off the cent grid: doubles only
    {f(0.1), f(10.0), f(2.345), f(8.333)},  // goal and limit between cent steps
    {f(2.5e9), f(4e11), f(3e11), f(3.9e11)},  // a unit beyond the cent bounds
    {f(1e8), f(1.75e11), f(1e10), f(1e10)},  // cents that outgrow the cent loop
    {i(4e13), i(1e14), i(1e14), i(9e13)},  // ints that outgrow the exact range
    {i(0), i(100), i(10), i(50)},           // zero stake
};

constexpr int kSeeds[] = {1, 20251224, 987654321};
constexpr int kSessions = 300;
constexpr std::int64_t kBudget = 37;

struct Outcome {
    corvane::core::Exit stop = corvane::core::Exit::Done;
    std::int64_t spins = 0;
    std::int64_t suspends = 0;
    bool won = false;
    double balance = 0.0;
};

// One session on doubles, resumed after every suspension as the module resumes it.
Outcome play(const corvane::core::SimulatorTerms& terms, corvane::PocketStream& words) {
    using corvane::core::Exit;
    Outcome out;
    corvane::core::State d = corvane::core::start_state(terms);
    for (;;) {
        std::int64_t budget = kBudget;
        const Exit stop = corvane::core::run(terms, d, words, budget);
        out.spins += kBudget - budget;
        if (stop == Exit::Suspend) {
            ++out.suspends;
            words.sync();  // the module hands the generator back at each suspension
            continue;
        }
        out.stop = stop;
        out.won = corvane::core::won(terms, d);
        out.balance = d.balance.v;
        return out;
    }
}

// All the sessions on cents, back to back, as the module plays them where
// the terms allow: the count of sessions won, the suspensions, and the
// session in play when the last one ended.
std::string play_cents(const corvane::core::SimulatorTerms& terms, corvane::PocketStream& words) {
    using corvane::core::Exit;
    long left = kSessions;
    long yes = 0;
    std::int64_t suspends = 0;
    corvane::core::CentState c = corvane::core::start_cents(terms);
    for (;;) {
        std::int64_t budget = kBudget;
        const Exit stop = corvane::core::play_cents(terms, c, left, yes, words, budget);
        if (stop == Exit::Suspend) {
            ++suspends;
            words.sync();
            continue;
        }
        return std::string(stop_name(stop)) + " won " + signed_dec(yes) + " suspends " +
               signed_dec(suspends) + " left " + signed_dec(left) + " balance " +
               signed_dec(c.balance) + " stake " + signed_dec(c.stake);
    }
}

}  // namespace

int main() {
#ifdef _WIN32
    // Text mode would turn each "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    int workload = 0;
    for (const Workload& w : kWorkloads) {
        const corvane::core::SimulatorTerms terms =
            corvane::core::make_terms(w.base_unit, w.balance, w.goal, w.max_loss);
        for (const int s : kSeeds) {
            if (terms.cents) {
                corvane::PocketStream words;
                seed(words.mt, static_cast<std::uint32_t>(s));
                std::string line = std::to_string(workload) + " " + std::to_string(s) +
                                   " cents " + play_cents(terms, words);
                words.sync();
                line += " generator " + generator_digest(words.mt) + "\n";
                std::fputs(line.c_str(), stdout);
            }
            corvane::PocketStream words;
            seed(words.mt, static_cast<std::uint32_t>(s));
            std::int64_t won = 0;
            for (int n = 0; n < kSessions; ++n) {
                const Outcome o = play(terms, words);
                won += o.won ? 1 : 0;
                std::string line = std::to_string(workload) + " " + std::to_string(s) +
                                   " doubles " + std::to_string(n) + " " + stop_name(o.stop) +
                                   " " + (o.won ? "won" : "no") + " " + signed_dec(o.spins) +
                                   " " + signed_dec(o.suspends) + " " + bits(o.balance) + "\n";
                std::fputs(line.c_str(), stdout);
                if (o.stop == corvane::core::Exit::ZeroStake ||
                    o.stop == corvane::core::Exit::ToObjects)
                    break;  // the module leaves these to Python
            }
            words.sync();
            std::string total = std::to_string(workload) + " " + std::to_string(s) +
                                " doubles won " + signed_dec(won) + " generator " +
                                generator_digest(words.mt) + " terms " +
                                (terms.cents ? "cents" : "doubles") + "\n";
            std::fputs(total.c_str(), stdout);
        }
        ++workload;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
