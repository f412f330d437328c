// Plays simulated sessions of the strategy module's pure C++ core on fixed
// seeds and prints, per session, how it ended: the stop, the spins, the
// final balance (its double's bits and, on the cent loop, the cent count)
// and where the generator stands. The same program built for another
// platform must print the same bytes.
//
// Each workload runs twice per seed: on the loop the strategy module would
// pick (cents where the plan allows, handing over to doubles as it must)
// and on the double loop alone. A small spin budget makes every session
// suspend and resume many times, as the module does between signal checks.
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

using corvane::core::Value;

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

const char* stop_name(corvane::core::Stop stop) {
    switch (stop) {
    case corvane::core::Stop::Done: return "done";
    case corvane::core::Stop::ZeroStake: return "zero-stake";
    case corvane::core::Stop::Suspend: return "suspend";
    case corvane::core::Stop::ToDouble: return "to-double";
    case corvane::core::Stop::ToObjects: return "to-objects";
    }
    return "?";
}

struct Workload {
    Value base_unit, balance, goal, max_loss;
};

Value i(double v) { return {v, true}; }
Value f(double v) { return {v, false}; }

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
    corvane::core::Stop stop = corvane::core::Stop::Done;
    std::int64_t spins = 0;
    std::int64_t suspends = 0;
    std::int64_t handovers = 0;  // from the cent loop to the double loop
    bool won = false;
    double balance = 0.0;
    std::string cents = "-";
};

// One session as the strategy module plays it: `cents_first` picks the cent
// loop where the plan allows.
Outcome play(const corvane::core::Plan& plan, corvane::PocketStream& words, bool cents_first) {
    using corvane::core::Stop;
    Outcome out;
    bool on_cents = cents_first && plan.cents;
    corvane::core::CentState c = corvane::core::start_cents(plan);
    corvane::core::State d = corvane::core::start_state(plan);
    for (;;) {
        std::int64_t budget = kBudget;
        const Stop stop = on_cents ? corvane::core::run(plan, c, words, budget)
                                   : corvane::core::run(plan, d, words, budget);
        out.spins += kBudget - budget;
        if (stop == Stop::Suspend) {
            ++out.suspends;
            words.sync();  // the module hands the generator back at each suspension
            continue;
        }
        if (stop == Stop::ToDouble) {
            d = corvane::core::to_double(plan, c);
            on_cents = false;
            ++out.handovers;
            continue;
        }
        out.stop = stop;
        out.won = on_cents ? corvane::core::won(plan, c) : corvane::core::won(plan, d);
        if (on_cents) {
            out.balance = corvane::core::cents_value(c.balance);
            out.cents = signed_dec(c.balance);
        } else {
            out.balance = d.balance.v;
        }
        return out;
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
        const corvane::core::Plan plan =
            corvane::core::make_plan(w.base_unit, w.balance, w.goal, w.max_loss);
        for (const int s : kSeeds) {
            for (const bool cents_first : {true, false}) {
                corvane::PocketStream words;
                seed(words.mt, static_cast<std::uint32_t>(s));
                std::int64_t won = 0;
                for (int n = 0; n < kSessions; ++n) {
                    const Outcome o = play(plan, words, cents_first);
                    won += o.won ? 1 : 0;
                    std::string line = std::to_string(workload) + " " + std::to_string(s) + " " +
                                       (cents_first ? "module" : "doubles") + " " +
                                       std::to_string(n) + " " + stop_name(o.stop) + " " +
                                       (o.won ? "won" : "no") + " " + signed_dec(o.spins) + " " +
                                       signed_dec(o.suspends) + " " +
                                       signed_dec(o.handovers) + " " + bits(o.balance) + " " +
                                       o.cents + "\n";
                    std::fputs(line.c_str(), stdout);
                    if (o.stop == corvane::core::Stop::ZeroStake ||
                        o.stop == corvane::core::Stop::ToObjects)
                        break;  // the module leaves these to Python
                }
                words.sync();
                std::string total = std::to_string(workload) + " " + std::to_string(s) + " " +
                                    (cents_first ? "module" : "doubles") + " won " +
                                    signed_dec(won) + " generator " + generator_digest(words.mt) +
                                    " plan " + (plan.cents ? "cents" : "doubles") + "\n";
                std::fputs(total.c_str(), stdout);
            }
        }
        ++workload;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
