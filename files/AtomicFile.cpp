#include "files/AtomicFile.h"

#include "files/FileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

namespace files {

namespace {

mode_t CurrentUmask()
{
    // Read, not set and reset: umask() would change it for other threads meanwhile.
    static const mode_t mask = [] {
        mode_t value = 022;
        if (FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned m = 0;
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "Umask: %o", &m) == 1)
                    value = mode_t(m);
            std::fclose(f);
        }
        return value;
    }();
    return mask;
}

QByteArray Folder(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The names of the files being written, for a signal handler to remove:
// a slot is taken (0 to 1), filled, then published (2); the handler reads
// only published ones.
struct InFlight {
    std::atomic<int> state{0};
    char name[PATH_MAX];
};
constexpr int kInFlight = 256;
InFlight inFlight[kInFlight];

// Set once a signal is ending the run: no hidden file is created after it.
std::atomic<bool> ending{false};
// Threads between deciding to create a hidden file and having it in the
// list, whose file the sweep could otherwise miss.
std::atomic<int> creating{0};
thread_local bool creatingHere = false;

int Publish(const QByteArray& name)
{
    if (name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kInFlight; ++i) {
        int free = 0;
        if (inFlight[i].state.compare_exchange_strong(free, 1)) {
            std::memcpy(inFlight[i].name, name.constData(), std::size_t(name.size()) + 1);
            inFlight[i].state.store(2);
            return i;
        }
    }
    return -1;  // more at once than the list holds: those are not removed on a signal
}

// Waits (a few seconds at most) until no other thread is creating a hidden
// file: each has then either seen `ending` and created none, or has its
// file in the list for the sweep.
void AwaitCreations()
{
    const int own = creatingHere ? 1 : 0;
    const timespec pause{0, 1000000};
    for (int i = 0; i < 3000 && creating.load() > own; ++i)
        nanosleep(&pause, nullptr);
}

extern "C" void RemoveAndEnd(int signal)
{
    ending.store(true);
    AwaitCreations();
    RemoveFilesInFlight();
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered once this handler returns: the status says which signal ended it
}

using Kind = Failure::Kind;

Failure SystemFailure(int error) { return Failure::SystemError(Failure::Step::Write, error); }

// The file the name finally stands for, links followed; `existing` tells
// whether it exists, and `st` then holds its status.
bool ResolveTarget(QByteArray& name, bool& existing, struct stat& st, Failure& failure)
{
    for (int links = 0; links <= 40; ++links) {
        if (lstat(name.constData(), &st) != 0) {
            if (errno != ENOENT) {
                failure = SystemFailure(errno);
                return false;
            }
            existing = false;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            existing = true;
            if (S_ISREG(st.st_mode))
                return true;
            failure = S_ISDIR(st.st_mode) ? Failure::Writing(Kind::Folder) : Failure::Writing(Kind::NotRegular, FileKind(st.st_mode));
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(name.constData(), target, sizeof target - 1);
        if (n < 0) {
            failure = SystemFailure(errno);
            return false;
        }
        const QByteArray link(target, n);
        name = link.startsWith('/') ? link : Folder(name) + '/' + link;
    }
    failure = SystemFailure(ELOOP);
    return false;
}

}  // namespace

// A file being written, beside its target under a hidden name: closed and
// removed unless it was renamed into place, and removed on a signal.
struct AtomicFile::Hidden {
    QByteArray name;
    int fd = -1;
    int slot = -1;
    // Creates ".NAME.XXXXXX" beside `target`, NAME cut short where the
    // whole would pass the longest name the folder takes. Named in the
    // list before it exists, so that no signal can leave it behind.
    int Create(const QByteArray& target)
    {
        const QByteArray folder = Folder(target);
        QByteArray base = target.mid(target.lastIndexOf('/') + 1);
        const long longest = pathconf(folder.constData(), _PC_NAME_MAX);
        const qsizetype room = (longest > 0 ? longest : NAME_MAX) - 8;
        if (base.size() > room)
            base.truncate(std::max<qsizetype>(room, 1));
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        thread_local std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray candidate = folder + "/." + base + '.';
            for (int i = 0; i < 6; ++i)
                candidate += letters[random() % (sizeof letters - 1)];
            const int error = CreateListed(candidate);
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }
    // Lists `candidate`, then creates it; none once a signal is ending the
    // run (EINTR), so that the sweep misses no file.
    int CreateListed(const QByteArray& candidate)
    {
        creating.fetch_add(1);
        creatingHere = true;
        int error = EINTR;
        if (!ending.load()) {
            slot = Publish(candidate);
            fd = ::open(candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            error = fd >= 0 ? 0 : errno;
        }
        if (error == 0)
            name = candidate;
        else
            Forget();
        creatingHere = false;
        creating.fetch_sub(1);
        return error;
    }
    // Renamed into place: no longer ours to remove.
    void Forget()
    {
        if (slot >= 0)
            inFlight[slot].state.store(0);
        slot = -1;
        name.clear();
    }
    ~Hidden()
    {
        if (fd >= 0)
            ::close(fd);
        if (!name.isEmpty())
            ::unlink(name.constData());
        Forget();
    }
};

AtomicFile::AtomicFile() = default;
AtomicFile::~AtomicFile() = default;

int AtomicFile::Descriptor() const { return hidden_ ? hidden_->fd : -1; }

Failure AtomicFile::Open(const QString& path)
{
    target_ = EncodeFileName(path);
    if (target_.isEmpty())
        return Failure::Writing(Kind::NoName);
    bool existing = false;
    struct stat st {};
    Failure failure;
    if (!ResolveTarget(target_, existing, st, failure))
        return failure;
    // Beside the target, so that the rename stays on one file system.
    hidden_ = std::make_unique<Hidden>();
    if (const int error = hidden_->Create(target_))
        return SystemFailure(error);
    // A replaced file keeps its owner and group where this process may set
    // them (as root), or its group alone; then its mode, which a change of
    // owner would clear the set-id bits of.
    const int fd = hidden_->fd;
    if (existing && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)!fchown(fd, uid_t(-1), st.st_gid);
    const mode_t mode = existing ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (fchmod(fd, mode) != 0)
        return SystemFailure(errno);
    return {};
}

Failure AtomicFile::Commit()
{
    if (fsync(hidden_->fd) != 0)
        return SystemFailure(errno);
    const int closed = ::close(hidden_->fd);
    hidden_->fd = -1;
    if (closed != 0)
        return SystemFailure(errno);
    if (::rename(hidden_->name.constData(), target_.constData()) != 0)
        return SystemFailure(errno);
    hidden_->Forget();
    return {};
}

void RemoveFilesInFlight()
{
    for (InFlight& f : inFlight)
        if (f.state.load() == 2)
            ::unlink(f.name);
}

void RemoveFilesInFlightOnSignals()
{
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

}  // namespace files
