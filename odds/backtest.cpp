// The back-test: whole sessions of the live plan on a wheel of our own.
//
// Thread t of T plays sessions [N*t/T, N*(t+1)/T) on a stream of its own,
// seeded from (seed, t): a given seed and thread count give the same
// sessions on every run and every machine.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <type_traits>

#include "odds.hpp"

namespace odds {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**, with unbiased pockets 0..36 from 32-bit halves.
class Wheel {
public:
    Wheel(std::uint64_t seed, std::uint64_t stream) {
        std::uint64_t x = seed ^ (0xd1b54a32d192ed03ULL * (stream + 1));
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

enum Kind { kWon, kTableLimit, kTied, kLost };

struct Session {
    Kind kind;
    double net, drawdown, staked;
    std::int64_t length;
};

// Stops early (its figures then unused) once `stop` is raised: a session
// far from both its limits can run for a very long time.
template <class Money>
Session play(const Terms& r, const Money& money, Wheel& wheel, const std::atomic<bool>& stopping) {
    PlanState s;
    int open_dz = 0;
    // The table's previous result, read before the first betting window.
    const int first = dozen_of(wheel.pocket());
    if (first == 0) {
        s.wait_after_zero = true;
    } else {
        s.open = true;
        s.current_open_streak = 1;
        open_dz = first;
    }
    using Amount = typename Money::Amount;
    Amount balance{}, high{};
    if constexpr (std::is_same_v<Amount, double>) {
        balance = r.balance0;
    } else {
        balance = corvane::nearest_cents(r.balance0);
    }
    high = balance;
    Amount peak = balance;
    double drawdown = 0.0, staked = 0.0;
    std::int64_t length = 0;
    Kind kind = kLost;
    for (;;) {
        const Stop stop = money.stop(balance);
        if (stop != Stop::None) {
            kind = stop == Stop::Won ? kWon : kLost;
            break;
        }
        const std::uint8_t level = s.recovery_plan_level;
        const Decision d = betting(r, money, s, balance);
        if (d == Decision::End) {
            kind = money.tied(balance) ? kTied : kTableLimit;
            break;
        }
        if (d == Decision::Base) staked += r.base_total;
        if (d == Decision::Recovery) staked += r.rec_total[level];
        const int dz = dozen_of(wheel.pocket());
        if ((++length & 0xFFFF) == 0 && stopping.load(std::memory_order_relaxed)) break;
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
            if (fall > drawdown) drawdown = fall;
        }
    }
    return {kind, Money::value(balance) - r.initial_balance, drawdown, staked, length};
}

}  // namespace

BacktestResult backtest(const PlanSettings& st, std::int64_t sessions, std::uint64_t seed,
                        int threads, bool cents, Monitor& monitor) {
    const Terms r = make_terms(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                               st.has_dozen_max ? &st.dozen_max : nullptr);
    const FloatMoney floats{r};
    CentMoney in_cents;
    // Whole cents where that is exact: the same sessions, faster.
    cents = cents && CentMoney::make(r, in_cents);
    BacktestResult res;
    const auto n = static_cast<std::size_t>(sessions);
    res.net.resize(n);
    res.drawdown.resize(n);
    res.staked.resize(n);
    res.length.resize(n);
    if (threads <= 0) threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> done{0};
    struct Counts {
        std::int64_t kinds[4] = {0, 0, 0, 0};
        std::int64_t spins = 0;
    };
    std::vector<Counts> counts(static_cast<std::size_t>(threads));
    auto work = [&](int t) {
        Wheel wheel(seed, static_cast<std::uint64_t>(t));
        const std::int64_t from = sessions * t / threads, to = sessions * (t + 1) / threads;
        Counts& c = counts[static_cast<std::size_t>(t)];
        for (std::int64_t i = from; i < to; ++i) {
            if (((i - from) & 255) == 255) {
                if (stop.load(std::memory_order_relaxed)) return;
                done.fetch_add(256, std::memory_order_relaxed);
            }
            const Session one = cents ? play(r, in_cents, wheel, stop) : play(r, floats, wheel, stop);
            const auto iu = static_cast<std::size_t>(i);
            res.net[iu] = one.net;
            res.drawdown[iu] = one.drawdown;
            res.staked[iu] = one.staked;
            res.length[iu] = static_cast<std::int32_t>(std::min<std::int64_t>(one.length, 2147483647));
            ++c.kinds[one.kind];
            c.spins += one.length;
        }
    };
    // Every share runs on a worker; the calling thread only watches, so
    // that Ctrl-C and the progress callable are served while they run.
    std::mutex mutex;
    std::condition_variable all_done;
    int finished = 0;
    std::vector<std::thread> pool;
    bool cancelled = false;
    try {
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                work(t);
                std::lock_guard<std::mutex> lock(mutex);
                if (++finished == threads) all_done.notify_one();
            });
        }
    } catch (...) {
        stop = true;
        for (auto& th : pool) th.join();
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!all_done.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished == threads; })) {
            lock.unlock();
            const double share =
                sessions > 0 ? static_cast<double>(done.load()) / static_cast<double>(sessions) : 1.0;
            const bool go = monitor.keep_going(std::min(share, 0.999));
            lock.lock();
            if (!go) {
                cancelled = true;
                stop = true;
                break;
            }
        }
    }
    for (auto& th : pool) th.join();
    if (cancelled) throw Cancelled{};
    if (!monitor.keep_going(1.0)) throw Cancelled{};
    for (const Counts& c : counts) {
        res.won += c.kinds[kWon];
        res.table_limit += c.kinds[kTableLimit];
        res.tied += c.kinds[kTied];
        res.lost += c.kinds[kLost];
        res.spins += c.spins;
    }
    return res;
}

}  // namespace odds
