#include "command/Batch.h"

#include "command/Job.h"
#include "command/Terminal.h"
#include "files/FileNames.h"
#include "filters/FastBlur.h"
#include "filters/PixelMemory.h"

#include <QFileInfo>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

namespace command {

namespace {

// The bytes a large picture's job holds at its height, a pixel: its
// decoded rows and those written, the filter's work memory, the encoder's
// and the file's bytes, with room to spare.
constexpr std::int64_t kJobBytesPerPixel = 24;

// Memory the system can give without swapping, in bytes; 0 when unknown.
std::int64_t MemoryAvailable()
{
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long long kib = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1)
                break;
        std::fclose(f);
        return std::int64_t(kib) * 1024;
    }
    return 0;
}

// How many large pictures of `pixels` go side by side, each on one thread
// as `xargs -P` would run them: as many as there are cores and the memory
// holds, two (each on every core) under an address-space limit or when
// the memory is not known.
std::size_t LargeAtOnce(std::int64_t pixels, std::size_t most)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return 2;
    const std::int64_t available = MemoryAvailable();
    if (available <= 0 || pixels <= 0)
        return 2;
    const std::int64_t fit = available / (pixels * kJobBytesPerPixel);
    return std::size_t(std::clamp<std::int64_t>(fit, 2, std::int64_t(most)));
}

// Counts the jobs that have finished on their threads, for the loop that
// waits for one.
struct Finishing {
    std::mutex mutex;
    std::condition_variable finished;
    std::uint64_t count = 0;
};

// A job on a thread of its own, whose stack is mapped here and unmapped as
// soon as the thread is joined: glibc keeps the stacks of finished threads
// it mapped itself cached, in the address space, which counts under a
// memory limit. Without a thread to be had, the job runs when its result
// is asked for.
class JobThread {
public:
    JobThread(std::function<Done()> work, Finishing& finishing) : work_(std::move(work)), finishing_(finishing)
    {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
        if (map == MAP_FAILED)
            return;
        map_ = static_cast<char*>(map);
        mprotect(map_, page, PROT_NONE);  // a guard below the stack
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            started_ = pthread_attr_setstack(&attributes, map_ + page, kStack) == 0 &&
                       pthread_create(&thread_, &attributes, &JobThread::Enter, this) == 0;
            pthread_attr_destroy(&attributes);
        }
        if (!started_)
            Unmap();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    ~JobThread()
    {
        Join();
        Unmap();
    }

    // Until the job is done, on its thread (or here).
    void Wait()
    {
        if (!started_ && !ran_)
            Run();
        Join();
        Unmap();
    }

    Done Get()
    {
        Wait();
        return std::move(result_);
    }

    bool Started() const { return started_; }
    // Done on its thread; its result waits to be taken.
    bool Finished() const { return finished_.load(); }

private:
    static constexpr std::size_t kStack = std::size_t(8) << 20;
    static void* Enter(void* self)
    {
        auto* job = static_cast<JobThread*>(self);
        job->Run();
        // The object lives until this thread is joined.
        Finishing& f = job->finishing_;
        {
            const std::lock_guard<std::mutex> lock(f.mutex);
            job->finished_ = true;
            ++f.count;
        }
        f.finished.notify_all();
        return nullptr;
    }
    void Run()
    {
        ran_ = true;
        try {
            result_ = work_();
        } catch (const std::bad_alloc&) {
            result_.outcome = {kFileError, QStringLiteral("not enough memory"), true, {}};
        }
    }
    void Join()
    {
        if (started_)
            pthread_join(thread_, nullptr);
        started_ = false;
    }
    void Unmap()
    {
        if (map_)
            munmap(map_, kStack + std::size_t(sysconf(_SC_PAGESIZE)));
        map_ = nullptr;
    }

    std::function<Done()> work_;
    Finishing& finishing_;
    std::atomic<bool> finished_{false};
    Done result_;
    char* map_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    bool ran_ = false;
};

}  // namespace

int RunJobs(const UnsharpOptions& o)
{
    // Jobs run on threads of their own, their results reported in order: two
    // at a time at first (one read while the other is filtered with every
    // core and written), then one per core, each on one thread, while the
    // pictures are small or the memory holds that many of their size (a
    // decoder runs on one core: side by side they all work). A failure
    // names its file and the others go on. What failed for memory while
    // others were in flight is done again alone.
    const bool progress = o.batch && isatty(STDERR_FILENO);
    int status = 0;
    const std::size_t n = o.jobs.size();
    const std::size_t mostAtOnce = std::size_t(std::max(2, filters::ThreadCount()));
    std::size_t atOnce = 2;
    // Before the jobs that signal it: should anything unwind this function,
    // the threads are joined while the lock they take still exists.
    Finishing finishing;
    std::deque<std::unique_ptr<JobThread>> inFlight;  // in order; the finished ones wait to be reported
    std::size_t launched = 0;
    const auto running = [&] {
        return std::size_t(std::count_if(inFlight.begin(), inFlight.end(),
                                         [](const auto& j) { return j->Started() && !j->Finished(); }));
    };
    for (std::size_t i = 0; i < n; ++i) {
        const UnsharpJob& job = o.jobs[i];
        Done done;
        // One thread asked for: one job after another, all on this one.
        if (n == 1 || o.threads == 1) {
            done = ProcessJob(o, job);
        } else {
            // A finished job's place is taken at once, not when its turn
            // to be reported comes: one slow picture holds up nobody.
            for (;;) {
                std::uint64_t seen;
                {
                    const std::lock_guard<std::mutex> lock(finishing.mutex);
                    seen = finishing.count;
                }
                while (launched < n && running() < atOnce && inFlight.size() < 4 * mostAtOnce) {
                    // Side by side, the cores are shared among the pictures,
                    // not handed out anew for each: each on one thread while
                    // there are pictures for every core, the last few on
                    // their share of the cores.
                    const std::size_t sharing = std::min(atOnce, running() + (n - launched));
                    const int threads =
                        atOnce > 2 ? int(std::max<std::size_t>(1, mostAtOnce / std::max<std::size_t>(1, sharing))) : 0;
                    const UnsharpJob& next = o.jobs[launched++];
                    inFlight.push_back(std::make_unique<JobThread>(
                        [&o, &next, threads] {
                            filters::SetThreadCountOnThisThread(threads);
                            Done result = ProcessJob(o, next);
                            filters::SetThreadCountOnThisThread(0);
                            return result;
                        },
                        finishing));
                    if (!inFlight.back()->Started())
                        break;  // no thread to be had now: the job runs here when its turn comes
                }
                // Finished threads are joined as they finish, their stacks given back.
                for (auto& j : inFlight)
                    if (j->Started() && j->Finished())
                        j->Wait();
                const JobThread& front = *inFlight.front();
                if (!front.Started() || front.Finished())
                    break;
                std::unique_lock<std::mutex> lock(finishing.mutex);
                finishing.finished.wait(lock, [&] { return finishing.count != seen; });
            }
            done = inFlight.front()->Get();
            inFlight.pop_front();
            if (done.outcome.noMemory) {
                for (auto& other : inFlight)
                    other->Wait();
                filters::ReleaseKeptWorkMemory();
                done = ProcessJob(o, job);
            }
            atOnce = done.small ? mostAtOnce : LargeAtOnce(done.pixels, mostAtOnce);
        }
        if (!done.notice.isEmpty())
            Fail(0, done.notice);
        for (const QString& notice : done.outcome.notices)
            Fail(0, notice);
        status = std::max(status, done.outcome.status);
        if (done.outcome.status != 0) {
            Fail(done.outcome.status, done.outcome.message);
            continue;
        }
        const std::int32_t ms = done.ms;
        if (progress)
            Print(STDERR_FILENO, QStringLiteral("[%1/%2] %3 %4 ms\n").arg(i + 1).arg(n).arg(files::Escaped(QFileInfo(job.input).fileName())).arg(ms));
        // With the picture on standard output, the time goes to standard error.
        if (o.time)
            Print(job.output == QLatin1String("-") ? STDERR_FILENO : STDOUT_FILENO,
                  o.batch ? QStringLiteral("%1 ms %2\n").arg(ms).arg(files::Escaped(job.output))
                          : QStringLiteral("%1 ms\n").arg(ms));
    }
    return status;
}

}  // namespace command
