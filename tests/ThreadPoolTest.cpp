// The worker pool behind the fast path: every task exactly once, worker
// numbers within the call's threads, and the threads really run together.
#include "filters/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST(ThreadPool, EveryTaskOnceOnTheCallsOwnWorkers)
{
    filters::ThreadPool pool;
    std::mt19937 rng(3);
    int wrongRuns = 0, wrongWorkers = 0;
    // Calls of every width in quick succession: a worker still busy or
    // waking from one call must not take the next call's tasks as itself.
    for (int call = 0; call < 3000; ++call) {
        const int threads = int(rng() % 17);
        const std::int64_t count = rng() % 4 == 0 ? std::int64_t(rng() % 3) : std::int64_t(rng() % 300);
        const bool slow = rng() % 8 == 0;
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
        std::atomic<int> outside{0};
        pool.Run(threads, count, [&](std::int64_t i, int worker) {
            runs[std::size_t(i)].fetch_add(1);
            if (worker < 0 || worker >= std::max(threads, 1))
                outside.fetch_add(1);
            if (slow)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
        for (const auto& r : runs)
            wrongRuns += r.load() != 1;
        wrongWorkers += outside.load();
    }
    EXPECT_EQ(wrongRuns, 0);
    EXPECT_EQ(wrongWorkers, 0);
}

TEST(ThreadPool, ThreadsRunTogether)
{
    filters::ThreadPool pool;
    for (int threads : {2, 4, 8}) {
        // Each task waits until all have started: only as many threads at
        // once as the call asked for get past it.
        std::atomic<int> started{0};
        std::atomic<int> timedOut{0};
        std::vector<std::atomic<int>> byWorker(static_cast<std::size_t>(threads));
        pool.Run(threads, threads, [&](std::int64_t, int worker) {
            byWorker[std::size_t(worker)].fetch_add(1);
            started.fetch_add(1);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < threads)
                if (std::chrono::steady_clock::now() > end) {
                    timedOut.fetch_add(1);
                    return;
                }
        });
        EXPECT_EQ(timedOut.load(), 0) << threads << " threads";
        for (int w = 0; w < threads; ++w)
            EXPECT_EQ(byWorker[std::size_t(w)].load(), 1) << "worker " << w << " of " << threads;
    }
}

// A task that throws: the call waits for the tasks already running (they
// use the caller's frame), drops the rest, and throws to its caller; the
// pool serves the next call as before.
TEST(ThreadPool, ATaskThatThrowsEndsTheCallSafely)
{
    filters::ThreadPool pool;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> running{0}, afterThrow{0};
        std::atomic<bool> thrown{false};
        std::vector<std::atomic<int>> runs(64);
        bool caught = false;
        try {
            pool.Run(8, 64, [&](std::int64_t i, int) {
                running.fetch_add(1);
                runs[std::size_t(i)].fetch_add(1);
                if (i == round % 64) {
                    thrown = true;
                    running.fetch_sub(1);
                    throw std::runtime_error("task failed");
                }
                if (thrown)
                    afterThrow.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 5));
                running.fetch_sub(1);
            });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "task failed";
        }
        ASSERT_TRUE(caught) << "round " << round;
        // Nothing of the call is still running once it has returned.
        EXPECT_EQ(running.load(), 0) << "round " << round;
        for (const auto& r : runs)
            EXPECT_LE(r.load(), 1);
        // The next call runs every task.
        std::atomic<int> done{0};
        pool.Run(8, 100, [&](std::int64_t, int) { done.fetch_add(1); });
        EXPECT_EQ(done.load(), 100);
    }
}
