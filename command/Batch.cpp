#include "command/Batch.h"

#include "command/Job.h"
#include "command/Terminal.h"
#include "files/FileNames.h"
#include "filters/FastBlur.h"
#include "filters/PixelMemory.h"

#include <QFileInfo>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

namespace command {

namespace {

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
    // at a time (one read while the other is filtered with every core and
    // written), or, while the pictures are small, one per core. A failure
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
                    const UnsharpJob& next = o.jobs[launched++];
                    // Side by side, each small picture is filtered on its own
                    // thread alone: the cores are shared among the pictures,
                    // not handed out anew for each.
                    const bool alone = atOnce > 2;
                    inFlight.push_back(std::make_unique<JobThread>(
                        [&o, &next, alone] {
                            filters::SetThreadCountOnThisThread(alone ? 1 : 0);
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
            atOnce = done.small ? mostAtOnce : 2;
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
