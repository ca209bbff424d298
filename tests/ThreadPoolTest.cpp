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

#include <sys/wait.h>
#include <unistd.h>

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

// After fork() the child's pool works and uses threads of its own, also
// when the parent's workers were asleep or inside a call at the fork.
TEST(ThreadPool, AForkedChildHasAPoolOfItsOwn)
{
    filters::ThreadPool pool;
    pool.Run(4, 100, [](std::int64_t, int) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the workers sleep now
    std::atomic<bool> busy{true};
    std::thread other([&] {
        // Another thread inside a call while the fork happens.
        pool.Run(4, 8, [&](std::int64_t, int) {
            while (busy.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang ends the child by signal, which fails the test
        std::atomic<int> done{0};
        std::vector<std::atomic<int>> byWorker(4);
        pool.Run(4, 400, [&](std::int64_t, int worker) {
            done.fetch_add(1);
            byWorker[std::size_t(worker)].fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        int workers = 0;
        for (const auto& w : byWorker)
            workers += w.load() > 0;
        _exit(done.load() == 400 && workers > 1 ? 0 : 1);
    }
    busy = false;
    other.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's call did not run every task on threads of its own";
}

// Calls from several threads at once on one pool (the filter on one thread,
// a picture's bands on another): each call runs each of its tasks once and
// returns; none waits for ever on another's workers.
TEST(ThreadPool, CallsFromSeveralThreadsAtOnce)
{
    filters::ThreadPool pool;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            std::mt19937 rng{static_cast<unsigned>(c)};
            for (int call = 0; call < 300; ++call) {
                const std::int64_t count = std::int64_t(rng() % 200);
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
                pool.Run(1 + int(rng() % 8), count, [&](std::int64_t i, int) { runs[std::size_t(i)].fetch_add(1); });
                for (const auto& r : runs)
                    wrong += r.load() != 1;
            }
        });
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
