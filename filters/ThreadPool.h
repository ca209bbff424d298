// Worker threads kept between calls. A call hands out task indices to the
// workers and to the calling thread, and returns when every task is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace filters {

class ThreadPool {
public:
    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs task(index, worker) for every index in [0, count) on `threads`
    // threads in all (the caller being one of them); worker is 0 .. threads-1.
    // A worker that wakes too late to take a task is not waited for. When
    // threads cannot be created, the call runs on those that exist.
    void Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task);

private:
    static void* Enter(void* start);
    void Worker(int id);
    // Starts workers up to the number asked for, as far as threads can be
    // created; returns how many there are for the call.
    int Grow(int workers);
    // Under the lock: runs the call's tasks until none is left to hand out.
    void TakeTasks(std::unique_lock<std::mutex>& lock, int id);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<pthread_t> threads_;
    // Guarded by mutex_; the atomics are also read without it, while spinning.
    const std::function<void(std::int64_t, int)>* task_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t next_ = 0;
    int active_ = 0;                       // workers allowed in the current call
    std::atomic<int> running_{0};          // tasks started and not yet finished
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> spin_{true};         // false while threads outnumber the cores
    std::atomic<bool> stop_{false};
};

}  // namespace filters
