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

struct Start {
    ThreadPool* pool;
    int id;
};

// Every pool, for the handler that resets them in a child after fork().
std::mutex poolsLock;
std::vector<ThreadPool*>& Pools()
{
    static std::vector<ThreadPool*> pools;
    return pools;
}

}  // namespace

ThreadPool::ThreadPool()
{
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        pthread_atfork([] { poolsLock.lock(); }, [] { poolsLock.unlock(); }, &ThreadPool::ResetAllInChild);
    });
    const std::lock_guard<std::mutex> lock(poolsLock);
    Pools().push_back(this);
}

void ThreadPool::ResetAllInChild()
{
    // The lock was taken before the fork by the thread that is the child now.
    new (&poolsLock) std::mutex;
    for (ThreadPool* pool : Pools())
        pool->ResetInChild();
}

void ThreadPool::ResetInChild()
{
    // The parent's threads are not here: nothing to join, no lock they held
    // is released, no waiter of theirs is woken.
    new (&mutex_) std::mutex;
    new (&wake_) std::condition_variable;
    new (&done_) std::condition_variable;
    threads_.clear();
    call_ = nullptr;
    entering_ = 0;
    sleepers_ = 0;
    stop_ = false;
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard<std::mutex> lock(poolsLock);
        auto& pools = Pools();
        pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (pthread_t t : threads_)
        pthread_join(t, nullptr);
}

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

// Tasks are claimed by one atomic increment each, without the lock.
void ThreadPool::Work(Call& call, int id)
{
    for (;;) {
        const std::int64_t i = call.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= call.count)
            return;
        try {
            (*call.task)(i, id);
        } catch (...) {
            if (!call.failed.exchange(true))
                call.error = std::current_exception();
            // Nobody starts the tasks left; they count as done, so that the
            // caller's wait ends once the running ones are.
            const std::int64_t claimed = call.next.exchange(call.count);
            if (claimed < call.count)
                call.finished.fetch_add(call.count - claimed, std::memory_order_relaxed);
        }
        call.finished.fetch_add(1, std::memory_order_release);
    }
}

void ThreadPool::Run(int threads, std::int64_t count, const std::function<void(std::int64_t, int)>& task)
{
    if (threads <= 1 || count <= 1) {
        for (std::int64_t i = 0; i < count; ++i)
            task(i, 0);
        return;
    }
    Call call;
    call.task = &task;
    call.count = count;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        call.workers = Grow(int(std::min<std::int64_t>(threads, count)) - 1);
    }
    spin_ = threads <= AvailableCores();
    call_.store(&call);
    ++generation_;
    // A worker counts itself a sleeper before it last looks at the
    // generation, under the lock: either it sees this call, or it is seen
    // here and woken once the lock has been passed.
    if (sleepers_.load() > 0) {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

    Work(call, 0);
    // Every task has been claimed: a worker that wakes from now on has
    // nothing to take and is not waited for. Another caller's call may have
    // taken this one's place already.
    Call* ours = &call;
    call_.compare_exchange_strong(ours, nullptr);
    while (entering_.load() != 0)
        __builtin_ia32_pause();
    const auto over = [&] {
        return call.finished.load(std::memory_order_acquire) == count && call.joined.load() == 0;
    };
    if (!SpinUntil(spin_.load(), over)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, over);
    }
    if (call.error)
        std::rethrow_exception(call.error);
}

void ThreadPool::Worker(int id)
{
    std::uint64_t seen = 0;
    const auto called = [&] { return stop_.load() || generation_.load() != seen; };
    for (;;) {
        if (!SpinUntil(spin_.load(), called)) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            wake_.wait(lock, called);
            --sleepers_;
        }
        if (stop_)
            return;
        seen = generation_.load();
        ++entering_;
        Call* call = call_.load();
        if (call && id <= call->workers)
            call->joined.fetch_add(1);
        else
            call = nullptr;
        --entering_;
        if (!call)
            continue;
        Work(*call, id);
        // The call may return as soon as this is done: `call` is not touched
        // after it. The lock makes sure a caller about to sleep sees it or is
        // woken; all are woken, as callers of different calls may be waiting.
        if (call->joined.fetch_sub(1) == 1) {
            { const std::lock_guard<std::mutex> lock(mutex_); }
            done_.notify_all();
        }
    }
}

ThreadPool& ProcessPool()
{
    // Never destroyed: at exit a thread the program did not join (a Python
    // daemon thread with the GIL let go) may still be inside a call.
    static ThreadPool* const pool = new ThreadPool;
    return *pool;
}

}  // namespace filters
