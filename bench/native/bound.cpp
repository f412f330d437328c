// The lower bound the benchmark holds Corvane_Percentage against: the same
// draws and the same session arithmetic with nothing else around them.
//
// Written on its own, sharing no code with the module: the interpreter's
// Mersenne Twister with randint(0, 36)'s rejection (top 6 bits of a word,
// again while 37 or more), and the simulated session on whole cents for
// settings on the cent grid. Two kernels:
//   stream  - the pockets of the measured spins alone, summed;
//   session - the whole estimate, 10000 sessions back to back.
// The benchmark checks the session kernel's yes-count and final generator
// state against the interpreter's, so the bound is a bound for the exact
// answer, not for something easier.
//
// Input on stdin: repetitions; unit_c balance_c target limit sessions, where
// target and limit are the doubles initial_balance + goal and
// initial_balance - max_loss; then the 624 state words and the position.
// Output: yes spins position stream_ns session_ns, then the 624 words.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Each kernel is timed as a function of its own, not folded into main().
#if defined(_MSC_VER)
#define BOUND_NOINLINE __declspec(noinline)
#else
#define BOUND_NOINLINE __attribute__((noinline))
#endif

namespace {

constexpr int kN = 624;
constexpr int kM = 397;

struct Generator {
    std::uint32_t mt[kN];
    int pos = kN;  // next word

    static std::uint32_t mix(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000U) | (lower & 0x7fffffffU);
        return far ^ (y >> 1) ^ ((y & 1U) * 0x9908b0dfU);
    }
    void twist() {
        int k = 0;
        for (; k < kN - kM; ++k) mt[k] = mix(mt[k], mt[k + 1], mt[k + kM]);
        for (; k < kN - 1; ++k) mt[k] = mix(mt[k], mt[k + 1], mt[k + kM - kN]);
        mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
        pos = 0;
    }
};

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// The pockets of the rest of the current block, rejected values left out
// without a branch per word: one pass that vectorises (the top 6 bits of
// every word), one that only moves bytes.
struct Pockets {
    Generator g;
    std::uint8_t top[kN];
    std::uint8_t pocket[kN];
    int start = 0;

    int refill() {
        if (g.pos >= kN) g.twist();
        start = g.pos;
        for (int k = start; k < kN; ++k) top[k] = static_cast<std::uint8_t>(temper(g.mt[k]) >> 26);
        std::uint8_t* out = pocket;
        for (const std::uint8_t* in = top + start; in != top + kN; ++in) {
            const std::uint8_t value = *in;  // read once: `out` may alias it
            *out = value;
            out += value < 37 ? 1 : 0;
        }
        g.pos = kN;
        return static_cast<int>(out - pocket);
    }
    // The generator right after the word of the block's pocket `used` - 1.
    void settle(int used) {
        int k = start;
        for (int taken = 0; taken < used; ++k) taken += top[k] < 37 ? 1 : 0;
        g.pos = k;
    }
};

// 0: lost, 1: straight up, 2: six-line.
constexpr int kKind[37] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 0,
                           1, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 1, 0, 0, 0, 1, 0, 1};

struct Workload {
    std::int64_t unit = 0;
    std::int64_t balance = 0;
    double target = 0.0;
    double limit = 0.0;
    long sessions = 0;
};

std::int64_t first_at_or_above(double t) {
    auto n = static_cast<std::int64_t>(std::floor(t * 100.0)) - 2;
    while (static_cast<double>(n) / 100.0 < t) ++n;
    return n;
}

struct Result {
    long yes = 0;
    std::int64_t spins = 0;
};

BOUND_NOINLINE Result session_kernel(const Workload& w, Pockets& p) {
    const std::int64_t unit = w.unit;
    // On p = balance + 2u and q = stake + 2u = 18 * 2**counter * u a spin pays
    // 2q straight up and 2q - 6u on a six-line, and a loss doubles q.
    std::int64_t win[37];
    std::int64_t add[37];
    std::int64_t restart[37];
    for (int k = 0; k < 37; ++k) {
        win[k] = kKind[k] == 0 ? 0 : -1;
        add[k] = kKind[k] == 2 ? -4 * unit : 2 * unit;
        restart[k] = kKind[k] == 0 ? 0 : 18 * unit;
    }
    const std::int64_t target = first_at_or_above(w.target) + 2 * unit;
    const double limit_cents = w.limit * 100.0;
    const auto lo = static_cast<std::int64_t>(std::floor(limit_cents)) - 2;
    const auto hi = static_cast<std::int64_t>(std::ceil(limit_cents)) + 2;
    const std::int64_t p0 = w.balance + 2 * unit;
    const std::int64_t q0 = 18 * unit;
    Result res;
    const std::uint8_t* cur = p.pocket;
    const std::uint8_t* end = p.pocket;
    bool drawn = false;
    long left = w.sessions;
    std::int64_t bp = p0;
    std::int64_t q = q0;
    // One flat loop: a session that ends starts the next in place.
    for (;;) {
        const std::int64_t staked = bp - q;
        if (bp >= target || staked < hi) {
            if (bp >= target || staked < lo ||
                !(static_cast<double>(bp - 2 * unit) / 100.0 -
                      static_cast<double>(q - 2 * unit) / 100.0 >=
                  w.limit)) {
                res.yes += bp >= target ? 1 : 0;
                if (--left == 0) break;
                bp = p0;
                q = q0;
                continue;
            }
        }
        if (cur == end) {
            const int n = p.refill();
            res.spins += n;
            cur = p.pocket;
            end = cur + n;
            drawn = true;
            continue;
        }
        const unsigned k = *cur++;
        const std::int64_t paid = (2 * q) & win[k];
        bp = staked + paid + add[k];
        q = 2 * q - paid + restart[k];
    }
    res.spins -= end - cur;  // pockets of the last block left over
    if (drawn) p.settle(static_cast<int>(cur - p.pocket));
    return res;
}

BOUND_NOINLINE std::int64_t stream_kernel(std::int64_t spins, Pockets& p) {
    std::int64_t sum = 0;
    int n = 0;
    int i = 0;
    while (spins > 0) {
        if (i == n) {
            n = p.refill();
            i = 0;
            continue;
        }
        const int take = static_cast<int>(std::min<std::int64_t>(n - i, spins));
        for (int k = 0; k < take; ++k) sum += p.pocket[i + k];
        i += take;
        spins -= take;
    }
    return sum;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    int reps = 0;
    Workload w;
    Generator start;
    if (std::scanf("%d %lld %lld %lf %lf %ld", &reps, reinterpret_cast<long long*>(&w.unit),
                   reinterpret_cast<long long*>(&w.balance), &w.target, &w.limit,
                   &w.sessions) != 6)
        return 2;
    for (int k = 0; k < kN; ++k) {
        unsigned long word = 0;
        if (std::scanf("%lu", &word) != 1) return 2;
        start.mt[k] = static_cast<std::uint32_t>(word);
    }
    if (std::scanf("%d", &start.pos) != 1 || start.pos < 0 || start.pos > kN) return 2;

    using clock = std::chrono::steady_clock;
    std::vector<double> session_ns;
    std::vector<double> stream_ns;
    Result res;
    Pockets out;
    std::int64_t checksum = 0;
    for (int r = 0; r < reps; ++r) {
        Pockets p;
        p.g = start;
        const auto t0 = clock::now();
        res = session_kernel(w, p);
        const auto t1 = clock::now();
        session_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        out = p;

        Pockets q;
        q.g = start;
        const auto t2 = clock::now();
        checksum += stream_kernel(res.spins, q);
        const auto t3 = clock::now();
        stream_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
    }
    std::printf("%ld %lld %d %.0f %.0f %lld\n", res.yes, static_cast<long long>(res.spins),
                out.g.pos, median(stream_ns), median(session_ns),
                static_cast<long long>(checksum % 1000));
    for (int k = 0; k < kN; ++k) std::printf("%lu\n", static_cast<unsigned long>(out.g.mt[k]));
    return 0;
}
