#include "command/Batch.h"

#include "command/Job.h"
#include "command/Terminal.h"
#include "filters/FastBlur.h"
#include "files/FileNames.h"

#include <QFileInfo>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <new>

namespace command {

namespace {

// A job on a thread of its own, whose stack is mapped here and unmapped as
// soon as the thread is joined: glibc keeps the stacks of finished threads
// it mapped itself cached, in the address space, which counts under a
// memory limit. Without a thread to be had, the job runs when its result
// is asked for.
class JobThread {
public:
    explicit JobThread(std::function<Done()> work) : work_(std::move(work))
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

private:
    static constexpr std::size_t kStack = std::size_t(8) << 20;
    static void* Enter(void* self)
    {
        static_cast<JobThread*>(self)->Run();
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
    std::deque<std::unique_ptr<JobThread>> inFlight;
    std::size_t launched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const UnsharpJob& job = o.jobs[i];
        Done done;
        // One thread asked for: one job after another, all on this one.
        if (n == 1 || o.threads == 1) {
            done = ProcessJob(o, job);
        } else {
            while (launched < n && inFlight.size() < atOnce) {
                const UnsharpJob& next = o.jobs[launched++];
                // Side by side, each small picture is filtered on its own
                // thread alone: the cores are shared among the pictures,
                // not handed out anew for each.
                const bool alone = atOnce > 2;
                inFlight.push_back(std::make_unique<JobThread>([&o, &next, alone] {
                    filters::SetThreadCountOnThisThread(alone ? 1 : 0);
                    Done result = ProcessJob(o, next);
                    filters::SetThreadCountOnThisThread(0);
                    return result;
                }));
            }
            done = inFlight.front()->Get();
            inFlight.pop_front();
            if (done.outcome.noMemory) {
                for (auto& other : inFlight)
                    other->Wait();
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
        if (o.time && job.output != QLatin1String("-"))
            Print(STDOUT_FILENO, o.batch ? QStringLiteral("%1 ms %2\n").arg(ms).arg(files::Escaped(job.output)) : QStringLiteral("%1 ms\n").arg(ms));
    }
    return status;
}

}  // namespace command
