#include "filters/ThreadPool.h"

namespace filters {

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void ThreadPool::Grow(int workers)
{
    while (int(threads_.size()) < workers) {
        const int id = int(threads_.size()) + 1;
        threads_.emplace_back([this, id] { Worker(id); });
    }
}

void ThreadPool::Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task)
{
    if (threads <= 1 || count <= 1) {
        for (std::int64_t i = 0; i < count; ++i)
            task(i, 0);
        return;
    }
    const int workers = int(std::min<std::int64_t>(threads, count)) - 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Grow(workers);
        task_ = &task;
        count_ = count;
        next_ = 0;
        active_ = workers;
        busy_ = workers;
        ++generation_;
    }
    wake_.notify_all();
    for (;;) {
        std::int64_t i;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_ >= count_)
                break;
            i = next_++;
        }
        task(i, 0);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    task_ = nullptr;
}

void ThreadPool::Worker(int id)
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || (generation_ != seen && id <= active_); });
        if (stop_)
            return;
        seen = generation_;
        while (next_ < count_) {
            const std::int64_t i = next_++;
            lock.unlock();
            (*task_)(i, id);
            lock.lock();
        }
        if (--busy_ == 0)
            done_.notify_one();
    }
}

}  // namespace filters
