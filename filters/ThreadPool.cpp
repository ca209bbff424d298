#include "filters/ThreadPool.h"

#include "filters/FastBlur.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace filters {

namespace {

// Calls come in bursts: the two passes of a picture, a picture after
// another. Waking a sleeping thread costs tens of microseconds (more in a
// virtual machine), as much as a small picture's whole pass, so a thread
// that runs out of work spins this long before it sleeps, unless the
// threads outnumber the cores and a spinning one would slow a working one.
constexpr std::chrono::microseconds kSpin{500};

template <class Ready>
bool SpinUntil(bool spin, Ready ready)
{
    if (!spin)
        return ready();
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= end)
            return ready();
    }
}

}  // namespace

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (pthread_t t : threads_)
        pthread_join(t, nullptr);
}

namespace {

struct Start {
    ThreadPool* pool;
    int id;
};

}  // namespace

void* ThreadPool::Enter(void* start)
{
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    s.pool->Worker(s.id);
    return nullptr;
}

int ThreadPool::Grow(int workers)
{
    // A worker's own stack holds a few small arrays: 1 MiB instead of the
    // usual 8 keeps the address space a call reserves small, which counts
    // under a memory limit.
    pthread_attr_t attributes;
    if (int(threads_.size()) >= workers || pthread_attr_init(&attributes) != 0)
        return std::min(workers, int(threads_.size()));
    pthread_attr_setstacksize(&attributes, std::size_t(1) << 20);
    threads_.reserve(std::size_t(workers));
    while (int(threads_.size()) < workers) {
        auto* start = new (std::nothrow) Start{this, int(threads_.size()) + 1};
        pthread_t thread;
        if (!start || pthread_create(&thread, &attributes, &ThreadPool::Enter, start) != 0) {
            delete start;
            break;  // no thread to be had (a memory limit): the ones there are do the work
        }
        threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    return std::min(workers, int(threads_.size()));
}

// The lock is held from a task's end to the test for the next one, so the
// call cannot end, and another begin, in between.
void ThreadPool::TakeTasks(std::unique_lock<std::mutex>& lock, int id)
{
    while (next_ < count_) {
        const std::int64_t i = next_++;
        running_.fetch_add(1);
        const auto* task = task_;
        lock.unlock();
        (*task)(i, id);
        lock.lock();
        if (running_.fetch_sub(1) == 1 && next_ >= count_)
            done_.notify_one();
    }
}

void ThreadPool::Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task)
{
    if (threads <= 1 || count <= 1) {
        for (std::int64_t i = 0; i < count; ++i)
            task(i, 0);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const int workers = Grow(int(std::min<std::int64_t>(threads, count)) - 1);
    task_ = &task;
    count_ = count;
    next_ = 0;
    active_ = workers;
    spin_ = threads <= AvailableCores();
    ++generation_;
    lock.unlock();
    wake_.notify_all();

    lock.lock();
    TakeTasks(lock, 0);
    // Every task has been handed out; the last ones end about now.
    lock.unlock();
    SpinUntil(spin_.load(), [this] { return running_.load() == 0; });
    lock.lock();
    done_.wait(lock, [this] { return running_.load() == 0; });
    task_ = nullptr;
}

void ThreadPool::Worker(int id)
{
    std::uint64_t seen = 0;
    const auto called = [&] { return stop_.load() || generation_.load() != seen; };
    for (;;) {
        SpinUntil(spin_.load(), called);
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, called);
        if (stop_)
            return;
        seen = generation_.load();
        if (id <= active_)
            TakeTasks(lock, id);
    }
}

}  // namespace filters
