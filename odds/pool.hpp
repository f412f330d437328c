// A few worker threads kept for the length of one computation: each round
// hands out blocks 0 .. blocks-1 to whoever is free, the calling thread
// included, and returns when all are done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace odds {

// A round is published under the mutex as a body, a block count and a new round number. The
// workers wake, and they and the caller draw block indices from one atomic counter until it passes
// the end. Each worker checks in once per round, even if it got no block, and run() waits for all
// of them, so `body` need only outlive the call. Rounds must not overlap.
class Pool {
public:
    explicit Pool(int threads) {
        // Counting from 1 leaves a place for the caller: Pool(4) starts three workers, Pool(1)
        // none.
        for (int t = 1; t < threads; ++t) workers_.emplace_back([this] { serve(); });
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) w.join();
    }

    // body(block) for every block; `body` must not throw.
    void run(std::size_t blocks, const std::function<void(std::size_t)>& body) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            blocks_ = blocks;
            next_ = 0;
            busy_ = workers_.size();
            ++round_;
        }
        wake_.notify_all();
        take(body, blocks);
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
    }

private:
    void take(const std::function<void(std::size_t)>& body, std::size_t blocks) {
        for (;;) {
            // Each thread overshoots once: 3 blocks and 3 threads leave the counter at 6, so run()
            // must reset it.
            const std::size_t b = next_.fetch_add(1);
            if (b >= blocks) return;
            body(b);
        }
    }
    void serve() {
        std::size_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* body = nullptr;
            std::size_t blocks = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Comparing round numbers ignores spurious wakeups and still catches a round
                // announced before this wait began.
                wake_.wait(lock, [&] { return quit_ || round_ != seen; });
                if (quit_) return;
                seen = round_;
                body = body_;
                blocks = blocks_;
            }
            take(*body, blocks);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            idle_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t blocks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::size_t round_ = 0;
    bool quit_ = false;
};

}  // namespace odds
