// The back-test: whole sessions of the live plan on a wheel of our own.
//
// Session i plays on a stream seeded from (seed, i) alone. Threads take
// blocks of sessions from a shared counter and tally what they play; the
// tallies are counts of whole numbers, which add up to the same totals in
// any order, so a seed gives the same result on any thread count and any
// machine. Nothing is kept per session (unless asked): the memory is that of
// the tallies, one entry per distinct value, whatever the session count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "odds.hpp"

namespace odds {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += kGamma);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**, with unbiased pockets 0..36 from 32-bit halves.
class Wheel {
public:
    // splitmix64 is counter-based: its outputs at counters
    // key + (4i + 1..4) * gamma are session i's four state words, so no two
    // sessions of a seed share a counter. The key is the seed scrambled, so
    // that the counter ranges of different seeds land far apart.
    Wheel(std::uint64_t seed, std::uint64_t session) {
        std::uint64_t k = seed;
        std::uint64_t x = splitmix64(k) + session * 4U * kGamma;
        for (auto& w : s_) w = splitmix64(x);
    }
    int pocket() {
        for (;;) {
            if (spare_ == 0) {
                word_ = next();
                spare_ = 2;
            }
            const auto r = static_cast<std::uint32_t>(word_ >> (32 * --spare_));
            const std::uint64_t m = std::uint64_t{r} * 37U;
            // 2**32 mod 37 values would make some pockets likelier: redraw.
            if (static_cast<std::uint32_t>(m) >= kReject) return static_cast<int>(m >> 32);
        }
    }

private:
    static constexpr std::uint32_t kReject = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % 37U);
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    std::uint64_t s_[4];
    std::uint64_t word_ = 0;
    int spare_ = 0;
};

using corvane::plan::dozen_of;

// The kinds of a session's end: the plan's outcome codes (common/plan_steps.hpp).
enum Kind {
    kWon = static_cast<int>(corvane::plan::SessionEnd::Won),
    kTableLimit = static_cast<int>(corvane::plan::SessionEnd::TableLimit),
    kTied = static_cast<int>(corvane::plan::SessionEnd::Tied),
    kLost = static_cast<int>(corvane::plan::SessionEnd::Lost),
};

// Amounts in cents: every amount of a session is a whole number of cents
// (round(x, 2) on doubles, or the cent arithmetic), so these are exact.
struct Session {
    Kind kind = kLost;
    std::int64_t final_cents = 0, drawdown_cents = 0, staked_cents = 0;
    double drawdown = 0.0;
    std::int64_t length = 0;
};


struct Stakes {
    std::int64_t base = 0;
    std::int64_t recovery[kLadderLevels] = {};
};

// Stops early (its figures then unused) once `stopping` is raised: a session
// far from both its limits can run for a very long time.
template <class Money>
Session play(const PlanTerms& r, const Money& money, const Stakes& stakes, Wheel& wheel,
             const std::atomic<bool>& stopping) {
    PlanState s;
    int open_dz = 0;
    // The table's previous result, read before the first betting window.
    const int first = dozen_of(wheel.pocket());
    corvane::plan::start_from(s, first == 0 ? Outcome::Zero : Outcome::Same);
    if (first != 0) open_dz = first;
    using Amount = typename Money::Amount;
    Amount balance{}, high{};
    if constexpr (std::is_same_v<Amount, double>) {
        balance = r.balance0;
    } else {
        balance = corvane::nearest_cents(r.balance0);
    }
    high = balance;
    Amount peak = balance;
    Session out;
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        const Stop stop = money.stop(balance);
        if (stop != Stop::None) {
            out.kind = stop == Stop::Won ? kWon : kLost;
            break;
        }
        const std::uint8_t level = s.recovery_plan_level;
        const Decision d = betting(r, money, s, balance);
        if (d == Decision::End) {
            out.kind = money.tied(balance) ? kTied : kTableLimit;
            break;
        }
        if (d == Decision::Base || d == Decision::Recovery) {
            const std::int64_t add = d == Decision::Base ? stakes.base : stakes.recovery[level];
            // Saturates rather than wraps on a session beyond any real table.
            out.staked_cents = out.staked_cents > kMost - add ? kMost : out.staked_cents + add;
        }
        const int dz = dozen_of(wheel.pocket());
        if ((++out.length & 0xFFFF) == 0 && stopping.load(std::memory_order_relaxed)) break;
        Outcome o = Outcome::Zero;
        if (dz != 0) {
            o = s.open && dz == open_dz ? Outcome::Same : Outcome::Other;
            open_dz = dz;
        }
        settle(money, s, balance, high, d, o);
        if (balance > peak) {
            peak = balance;
        } else {
            const double fall = Money::fall(peak, balance);
            if (fall > out.drawdown) out.drawdown = fall;
        }
    }
    if constexpr (std::is_same_v<Amount, double>) {
        out.final_cents = corvane::nearest_cents(balance);
    } else {
        out.final_cents = balance;
    }
    out.drawdown_cents = corvane::nearest_cents(out.drawdown);
    return out;
}

// Counts per distinct value: values from `from` on in a small array (where
// most sessions land, counted without hashing), the others in a hash map.
class Counts {
public:
    static constexpr std::int64_t kNear = 1024;
    explicit Counts(std::int64_t from = 0) : from_(from), near_(static_cast<std::size_t>(kNear), 0) {}
    void add(std::int64_t value) {
        // Unsigned, so that values below `from` also land in the map.
        const auto at = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(from_);
        if (at < static_cast<std::uint64_t>(kNear)) {
            ++near_[static_cast<std::size_t>(at)];
        } else {
            ++far_[value];
        }
    }
    // Entries beyond the fixed array (whose size is counted once per thread).
    std::size_t entries() const { return far_.size(); }
    template <class Out>
    void each(Out&& out) const {
        for (std::size_t i = 0; i < near_.size(); ++i)
            if (near_[i] != 0) out(from_ + static_cast<std::int64_t>(i), near_[i]);
        for (const auto& [value, count] : far_) out(value, count);
    }

private:
    std::int64_t from_;
    std::vector<std::int64_t> near_;
    std::unordered_map<std::int64_t, std::int64_t> far_;
};

// What one thread has played.
struct Tally {
    explicit Tally(std::int64_t final_from) : final_cents(final_from) {}
    std::int64_t kinds[4] = {0, 0, 0, 0};
    std::int64_t sessions = 0, spins = 0;
    Counts final_cents, drawdown_cents, staked_cents, length;

    std::size_t entries() const {
        return final_cents.entries() + drawdown_cents.entries() + staked_cents.entries() + length.entries();
    }
    void add(const Session& one) {
        ++kinds[one.kind];
        ++sessions;
        spins += one.length;
        final_cents.add(one.final_cents);
        drawdown_cents.add(one.drawdown_cents);
        staked_cents.add(one.staked_cents);
        length.add(one.length);
    }
};

// A hash node with its share of the buckets, rounded up; and a tally's
// fixed arrays.
constexpr double kBytesPerEntry = 64.0;
constexpr double kBytesPerTally = 4.0 * Counts::kNear * sizeof(std::int64_t);
constexpr double kBytesPerSession = 3 * sizeof(double) + sizeof(std::int32_t);
constexpr std::int64_t kBlock = 256;

Histogram merged(const std::vector<Tally>& tallies, Counts Tally::*field) {
    std::vector<std::pair<std::int64_t, std::int64_t>> all;
    for (const Tally& t : tallies)
        (t.*field).each([&](std::int64_t value, std::int64_t count) { all.emplace_back(value, count); });
    std::sort(all.begin(), all.end());
    Histogram h;
    for (const auto& [value, count] : all) {
        if (!h.value.empty() && h.value.back() == value) {
            h.count.back() += count;
        } else {
            h.value.push_back(value);
            h.count.push_back(count);
        }
    }
    return h;
}

}  // namespace

BacktestResult backtest(const PlanSettings& st, const BacktestOptions& opt, Monitor& monitor) {
    BacktestResult res;
    res.terms = make_terms(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                           st.has_dozen_max ? &st.dozen_max : nullptr);
    const PlanTerms& r = res.terms;
    const FloatMoney floats{r};
    CentMoney in_cents;
    // Whole cents where that is exact: the same sessions, faster.
    const bool cents = opt.cents && CentMoney::make(r, in_cents);
    Stakes stakes;
    stakes.base = corvane::nearest_cents(r.base_total);
    for (int l = 0; l < kLadderLevels; ++l) stakes.recovery[l] = corvane::nearest_cents(r.rec_total[l]);

    const std::int64_t n = opt.sessions;
    const double kept_bytes = opt.per_session ? static_cast<double>(n) * kBytesPerSession : 0.0;
    if (kept_bytes > opt.max_bytes)
        throw BudgetExceeded{0.0, kept_bytes, 0.0, opt.max_bytes, "the back-test's per-session figures"};
    if (opt.per_session) {
        const auto nu = static_cast<std::size_t>(n);
        res.net.resize(nu);
        res.drawdown.resize(nu);
        res.staked.resize(nu);
        res.length_each.resize(nu);
    }
    int threads = opt.threads;
    if (threads <= 0) threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    threads = std::min(threads, kMaxThreads);
    // No more threads than blocks: the rest would find nothing to do.
    threads = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, (n + kBlock - 1) / kBlock)));

    std::atomic<bool> stop{false}, over_budget{false};
    std::atomic<std::int64_t> next{0}, done{0}, entries{0};
    // Most sessions end near the loss limit or the goal: the fixed array of
    // the final balances starts just below the limit.
    const std::int64_t final_from =
        (cents ? in_cents.lost_below : corvane::nearest_cents(r.limit)) - Counts::kNear / 4;
    std::vector<Tally> tallies(static_cast<std::size_t>(threads), Tally(final_from));
    const double fixed_bytes = static_cast<double>(threads) * kBytesPerTally;
    auto work = [&](Tally& tally) {
        std::vector<Session> block(static_cast<std::size_t>(kBlock));
        for (;;) {
            const std::int64_t from = next.fetch_add(kBlock, std::memory_order_relaxed);
            if (from >= n) return;
            const std::int64_t to = std::min(from + kBlock, n);
            for (std::int64_t i = from; i < to; ++i) {
                Wheel wheel(opt.seed, static_cast<std::uint64_t>(i));
                block[static_cast<std::size_t>(i - from)] =
                    cents ? play(r, in_cents, stakes, wheel, stop) : play(r, floats, stakes, wheel, stop);
                // A block cut short is dropped whole: the tallies hold whole blocks.
                if (stop.load(std::memory_order_relaxed)) return;
            }
            const std::size_t before = tally.entries();
            for (std::int64_t i = from; i < to; ++i) {
                const Session& one = block[static_cast<std::size_t>(i - from)];
                tally.add(one);
                if (opt.per_session) {
                    const auto iu = static_cast<std::size_t>(i);
                    res.net[iu] = corvane::cents_value(one.final_cents) - r.initial_balance;
                    res.drawdown[iu] = one.drawdown;
                    res.staked[iu] = corvane::cents_value(one.staked_cents);
                    res.length_each[iu] =
                        static_cast<std::int32_t>(std::min<std::int64_t>(one.length, 2147483647));
                }
            }
            const auto grown = static_cast<std::int64_t>(tally.entries() - before);
            const std::int64_t now = entries.fetch_add(grown, std::memory_order_relaxed) + grown;
            done.fetch_add(to - from, std::memory_order_relaxed);
            if (static_cast<double>(now) * kBytesPerEntry + fixed_bytes + kept_bytes > opt.max_bytes) {
                over_budget = true;
                stop = true;
                return;
            }
        }
    };
    // Every share runs on a worker; the calling thread only watches, so
    // that Ctrl-C, the progress callable and the time limit are served
    // while they run.
    std::mutex mutex;
    std::condition_variable all_done;
    int finished = 0;
    std::vector<std::thread> pool;
    try {
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                work(tallies[static_cast<std::size_t>(t)]);
                std::lock_guard<std::mutex> lock(mutex);
                if (++finished == threads) all_done.notify_one();
            });
        }
    } catch (...) {
        stop = true;
        for (auto& th : pool) th.join();
        throw;
    }
    const auto started = std::chrono::steady_clock::now();
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!all_done.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished == threads; })) {
            lock.unlock();
            const double share = n > 0 ? static_cast<double>(done.load()) / static_cast<double>(n) : 1.0;
            const bool go = monitor.keep_going(std::min(share, 0.999));
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            lock.lock();
            if (!go) {
                cancelled = true;
                stop = true;
                break;
            }
            if (opt.max_seconds > 0.0 && spent.count() >= opt.max_seconds) {
                res.timed_out = true;
                stop = true;
                break;
            }
        }
    }
    for (auto& th : pool) th.join();
    if (cancelled) throw Cancelled{};
    if (over_budget) {
        throw BudgetExceeded{0.0, static_cast<double>(entries.load()) * kBytesPerEntry + fixed_bytes + kept_bytes, 0.0,
                             opt.max_bytes, "the back-test's tallies"};
    }
    if (!monitor.keep_going(1.0)) throw Cancelled{};
    for (const Tally& t : tallies) {
        res.won += t.kinds[kWon];
        res.table_limit += t.kinds[kTableLimit];
        res.tied += t.kinds[kTied];
        res.lost += t.kinds[kLost];
        res.spins += t.spins;
        res.sessions += t.sessions;
    }
    // Stopped by the time limit just after the last block: nothing was cut.
    if (res.sessions == n) res.timed_out = false;
    res.final_cents = merged(tallies, &Tally::final_cents);
    res.drawdown_cents = merged(tallies, &Tally::drawdown_cents);
    res.staked_cents = merged(tallies, &Tally::staked_cents);
    res.length = merged(tallies, &Tally::length);
    return res;
}

}  // namespace odds
