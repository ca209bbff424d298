// Worker threads kept between calls. A call hands out task indices to the
// workers and to the calling thread, and returns when every task is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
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
    void Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task);

private:
    void Worker(int id);
    void Grow(int workers);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const std::function<void(std::int64_t, int)>* task_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t next_ = 0;
    int active_ = 0;       // workers taking part in the current call
    int busy_ = 0;         // of them, still working
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

}  // namespace filters
