// Worker threads kept between calls. A call hands out task indices to the
// workers and to the calling thread, and returns when every task is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace filters {

// After fork() the child's pool starts afresh: the parent's workers do not
// exist there, and whatever they held is let go.
class ThreadPool {
public:
    ThreadPool();
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs task(index, worker) for every index in [0, count) on `threads`
    // threads in all (the caller being one of them); worker is 0 .. threads-1.
    // A worker that wakes too late to take a task is not waited for. When
    // threads cannot be created, the call runs on those that exist. A task
    // that throws ends the call: the tasks not yet begun are dropped, the
    // ones running finish, and the first exception is thrown to the caller.
    void Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task);

private:
    // One call's shared state, on the caller's stack while it runs.
    struct Call {
        const std::function<void(std::int64_t, int)>* task = nullptr;
        std::int64_t count = 0;
        int workers = 0;                        // workers allowed in, besides the caller
        std::atomic<std::int64_t> next{0};      // the next task to claim
        std::atomic<std::int64_t> finished{0};  // tasks done
        std::atomic<int> joined{0};             // workers inside the call
        std::atomic<bool> failed{false};
        std::exception_ptr error;               // the first task's exception; set by whoever set `failed`
    };

    static void* Enter(void* start);
    // In a child after fork(): no workers, no call, fresh locks.
    void ResetInChild();
    static void ResetAllInChild();
    void Worker(int id);
    // Starts workers up to the number asked for, as far as threads can be
    // created; returns how many there are for the call.
    int Grow(int workers);
    // Runs the call's tasks until none is left to claim.
    static void Work(Call& call, int id);

    // Workers join a call without the lock: taking it one after another made
    // the last worker wait longer than a small picture's pass takes.
    // The lock is for sleeping and waking only.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<pthread_t> threads_;       // guarded by mutex_
    std::atomic<Call*> call_{nullptr};     // the call workers may join
    // Workers between reading call_ and joining it: a caller that has taken
    // its call out of call_ waits for none to be there before it may look
    // at `joined`, so that nobody joins a call that has returned.
    std::atomic<int> entering_{0};
    std::atomic<int> sleepers_{0};         // workers asleep or going to sleep on wake_
    std::atomic<std::uint64_t> generation_{0};  // a new call; read while spinning
    std::atomic<bool> spin_{true};         // false while threads outnumber the cores
    std::atomic<bool> stop_{false};
};

// The pool the whole process shares: the filters' passes and the picture
// files' bands. Calls from several threads at once each get their own
// tasks done; a call's caller always works on its own tasks. It lives until
// the process ends, its workers with it.
ThreadPool& ProcessPool();

}  // namespace filters
