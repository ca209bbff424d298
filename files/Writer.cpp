#include "files/Writer.h"

#include "files/Convert.h"
#include "files/FileNames.h"
#include "files/FileStructure.h"
#include "files/Formats.h"
#include "files/Jpeg.h"
#include "files/MessageCapture.h"
#include "files/Png.h"
#include "files/Ppm.h"

#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QIODevice>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace files {

namespace {

constexpr int kDotsPerMeter = 3780;  // 96 dots per inch

// Writes to a descriptor through a buffer of its own, so that the error of
// every write (a full disk above all) is seen and kept, whatever the encoder
// does with what its writes return. After an error the rest is dropped but
// reported as written: an encoder that meets a failed write aborts through
// its library's error path, which prints and leaks, while the caller asks
// Error() after Flush() once the encoder is done anyway.
class DescriptorWriter final : public QIODevice {
public:
    // For a file, what is written starts on its way to the disk at once, so
    // that the sync at the end waits for little more than the last of it.
    enum class Target { File, Stream };
    DescriptorWriter(int fd, Target target)
        : fd_(fd), file_(target == Target::File), buffer_(new char[kBuffer])
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    // How far into the file anything was written.
    qint64 Extent() const { return std::max(extent_, position_ + used_); }
    // Writes what is buffered; returns the first errno any write or seek met, or 0.
    int Flush()
    {
        WriteAll(buffer_.get(), used_);
        used_ = 0;
        return error_;
    }
    bool seek(qint64 pos) override
    {
        if (Flush() == 0) {
            extent_ = std::max(extent_, position_);
            if (lseek(fd_, off_t(pos), SEEK_SET) < 0)
                error_ = errno;
            else
                position_ = pos;
        }
        return QIODevice::seek(pos);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 n) override
    {
        if (error_ != 0)
            return n;
        if (used_ + n > kBuffer)
            Flush();
        if (n >= kBuffer) {  // large blocks go out as they are
            WriteAll(data, n);
        } else {
            std::memcpy(buffer_.get() + used_, data, std::size_t(n));
            used_ += n;
        }
        return n;
    }

private:
    void WriteAll(const char* data, qint64 n)
    {
        const qint64 from = position_;
        qint64 done = 0;
        while (error_ == 0 && done < n) {
            const ssize_t w = ::write(fd_, data + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A stream set not to block: wait until it takes more.
                pollfd ready{fd_, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
                error_ = errno;
                break;
            }
            if (w < 0)
                error_ = errno;
            else if (w == 0)
                error_ = ENOSPC;
            else
                done += w;
        }
        position_ += done;
        // Only a start: its errors, if any, come back from the sync.
        if (file_ && done > 0)
            sync_file_range(fd_, off_t(from), off_t(done), SYNC_FILE_RANGE_WRITE);
    }

    static constexpr qint64 kBuffer = qint64(1) << 20;
    int fd_;
    bool file_;
    int error_ = 0;
    qint64 position_ = 0;
    qint64 extent_ = 0;
    std::unique_ptr<char[]> buffer_;  // not zero-filled: only what is written is read
    qint64 used_ = 0;
};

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

// A file being written, beside its target under a hidden name: closed and
// removed unless it was renamed into place, and removed on a signal.
struct TempFile {
    QByteArray name;
    int fd = -1;
    int slot = -1;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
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
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!name.isEmpty())
            ::unlink(name.constData());
        Forget();
    }
};

using Kind = Failure::Kind;

Failure Failed(Kind kind, QString detail = {}) { return Failure::Writing(kind, std::move(detail)); }

Failure SystemFailure(int error) { return Failure::SystemError(Failure::Step::Write, error); }

Failure NoMemoryToEncode() { return Failed(Kind::NoMemory); }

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
            failure = S_ISDIR(st.st_mode) ? Failed(Kind::Folder) : Failed(Kind::NotRegular, FileKind(st.st_mode));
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

// Whether the written file reads back as a picture of the intended size,
// through Qt's reader: for the formats we have no walker of our own for.
bool ReadsBack(int fd, QSize size)
{
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return false;
    QImageReader reader(&file);
    return reader.size() == size;
}

// Whether the file on `fd` is the whole of what was produced: `length`
// bytes, whose structure walks from its header, of the picture's size, to
// its end. Our own walkers, so that no reader's limits refuse a valid file.
// False with the reason in `why`.
bool ProvesWhole(int fd, const QByteArray& format, QSize size, std::int64_t length, QString* why)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = SystemReason(errno);
        return false;
    }
    if (std::int64_t(st.st_size) != length) {
        *why = QStringLiteral("the file holds %1 of the %2 bytes written").arg(std::int64_t(st.st_size)).arg(length);
        return false;
    }
    const FileSource source(fd, length);
    QSize declared;
    bool whole = false;
    switch (FormatOrOther(format).proof) {
    case Proof::WalkJpeg: whole = JpegEnd(source, &declared) == length && declared == size; break;
    case Proof::WalkPng: whole = PngEnd(source, &declared) == length && declared == size; break;
    case Proof::PpmHeader:
        if (const QByteArray head = Head(source, 1024); head.startsWith("P6")) {
            std::int64_t numbers[3];
            qsizetype end = 0;
            const qsizetype start = BinaryPpmStart(head);
            whole = start > 0 && ReadPnmNumbers(head, numbers, 3, &end) && numbers[0] == size.width() &&
                    numbers[1] == size.height() && start + 3 * numbers[0] * numbers[1] == length;
        } else {
            whole = ReadsBack(fd, size);
        }
        break;
    case Proof::BmpHeader:
        if (BmpFacts facts; ReadBmpFacts(Head(source, 1024), facts))
            whole = facts.width == size.width() && facts.height == size.height() && facts.bytesNeeded > 0 &&
                    facts.bytesNeeded <= length;
        else
            whole = ReadsBack(fd, size);
        break;
    case Proof::ReadBack:
    case Proof::QtReader: whole = ReadsBack(fd, size); break;
    }
    if (!whole)
        *why = QStringLiteral("the encoder did not write a complete picture");
    return whole;
}

// The whole of a file just written, read back for the metadata library.
bool ReadWhole(int fd, std::int64_t length, QByteArray& bytes, int* error)
{
    bytes = QByteArray(qsizetype(length), Qt::Uninitialized);
    for (std::int64_t done = 0; done < length;) {
        const ssize_t r = pread(fd, bytes.data() + done, std::size_t(length - done), off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *error = r < 0 ? errno : EIO;
            return false;
        }
        done += r;
    }
    return true;
}

// The image in the form its writer takes without converting it itself: a
// conversion inside the writer that runs out of memory hands it a null
// image, which it writes as an empty picture.
QImage WriterInput(const QImage& image, const QByteArray& format)
{
    // JPEG converts a row at a time as it is written; PPM from our
    // 24-bit rows is written here (WriteBinaryPpm).
    const FormatId id = FormatOrOther(format).id;
    if (id == FormatId::Jpeg || (id == FormatId::Ppm && image.format() == QImage::Format_BGR888)) {
        // A view of its own over the same pixels, so that setting its
        // resolution copies nothing. The writer only reads them.
        QImage view(const_cast<uchar*>(image.constBits()), image.width(), image.height(), image.bytesPerLine(),
                    image.format());
        view.setDotsPerMeterX(kDotsPerMeter);
        view.setDotsPerMeterY(kDotsPerMeter);
        return view;
    }
    const bool alpha = image.hasAlphaChannel();
    QImage input = ConvertImage(image, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // One resolution wherever the file is written from (a new image's
    // default follows the screen, where there is one): 96 dots per inch.
    input.setDotsPerMeterX(kDotsPerMeter);
    input.setDotsPerMeterY(kDotsPerMeter);
    return input;
}

// Encodes into a descriptor, every write checked.
Failure Encode(const QImage& input, int fd, DescriptorWriter::Target target, const QByteArray& format, int quality,
                  const MessageCapture& messages, std::int64_t* length = nullptr)
{
    DescriptorWriter device(fd, target);
    QImageWriter writer(&device, format);
    // PNG at zlib's default level takes 4.6 s for a 12-megapixel photograph
    // here; Qt's quality 80 (a fast level) takes 1.0 s for a file 1 % larger.
    // Small pictures keep the default: their time does not matter.
    const FormatId id = FormatOrOther(format).id;
    if (id == FormatId::Png && quality <= 0 && std::int64_t(input.width()) * input.height() >= (std::int64_t(1) << 20))
        quality = 80;
    if (quality > 0)
        writer.setQuality(quality);
    // What our own encoders met; a write's own error comes first.
    Failure failure;
    bool written = true;
    if (id == FormatId::Ppm && input.format() == QImage::Format_BGR888) {
        WriteBinaryPpm(input, device);
    } else if (id == FormatId::Jpeg && JpegInStrips(input)) {
        // The quality and resolution Qt's writer would use.
        failure = WriteJpegInStrips(input, quality > 0 ? std::min(quality, 100) : 75,
                                    qRound(input.dotsPerMeterX() * 0.0254), device);
    } else if (id == FormatId::Png && PngInPieces(input)) {
        // Qt's writer's zlib level for the quality: 0..100 onto 9..0.
        const int level = quality > 0 ? (100 - std::min(quality, 100)) * 9 / 91 : Z_DEFAULT_COMPRESSION;
        failure = WritePngInPieces(input, level, device);
    } else if (id == FormatId::Jpeg && input.format() == QImage::Format_BGR888) {
        // Qt's JPEG writer turns a BGR picture into RGB a row at a time, each
        // row a new image: 2.4 times as long for a small photograph, and an
        // allocation a row, which pictures written side by side wait for.
        // Converted first (resolution and texts kept), the bytes are the same.
        const QImage rgb = input.convertToFormat(QImage::Format_RGB888);
        if (rgb.isNull())
            return NoMemoryToEncode();
        written = writer.write(rgb);
    } else {
        written = writer.write(input);
    }
    if (const int error = device.Flush())
        return SystemFailure(error);
    if (length)
        *length = device.Extent();
    if (failure)
        return failure;
    if (!written)
        return Failed(Kind::Encoder, messages.With(writer.errorString()));
    return {};
}

// Writes the encoder's file into a new file beside the target and proves
// it whole (the metadata carried in first) before it takes the target's place.
using EncodeInto = std::function<Failure(int fd, std::int64_t* length)>;
using ProveWhole = std::function<bool(int fd, std::int64_t length, QString* why)>;

Failure SaveWith(const QString& path, const QByteArray& format, const Metadata* metadata, QStringList* notices,
                 const MessageCapture& messages, const EncodeInto& encode, const ProveWhole& proves)
{
    QByteArray target = EncodeFileName(path);
    if (target.isEmpty())
        return Failed(Kind::NoName);
    bool existing = false;
    struct stat st {};
    Failure failure;
    if (!ResolveTarget(target, existing, st, failure))
        return failure;

    // Beside the target, so that the rename stays on one file system.
    TempFile temp;
    if (const int error = temp.Create(target))
        return SystemFailure(error);
    // A replaced file keeps its owner and group where this process may set
    // them (as root), or its group alone; then its mode, which a change of
    // owner would clear the set-id bits of.
    if (existing && (st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(temp.fd, st.st_uid, st.st_gid) != 0)
        (void)!fchown(temp.fd, uid_t(-1), st.st_gid);
    const mode_t mode = existing ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (fchmod(temp.fd, mode) != 0)
        return SystemFailure(errno);

    std::int64_t length = 0;
    if (Failure encoded = encode(temp.fd, &length))
        return encoded;
    QStringList left;  // the metadata left out
    if (metadata && FormatOrOther(format).metadata) {
        left = metadata->Notices();
        if (!metadata->Empty()) {
            // The metadata library rewrites the file in memory; what it
            // gives back is written here, every write checked.
            QByteArray bytes;
            int error = 0;
            if (!ReadWhole(temp.fd, length, bytes, &error))
                return SystemFailure(error);
            QString why;
            if (!metadata->WriteInto(bytes, &left, &why))
                return Failed(Kind::Metadata, why);
            if (ftruncate(temp.fd, 0) != 0 || lseek(temp.fd, 0, SEEK_SET) != 0)
                return SystemFailure(errno);
            DescriptorWriter device(temp.fd, DescriptorWriter::Target::File);
            device.write(bytes);
            if (const int written = device.Flush())
                return SystemFailure(written);
            length = bytes.size();
        }
    }
    if (QString why; !proves(temp.fd, length, &why))
        return Failed(Kind::Encoder, messages.With(why));
    if (fsync(temp.fd) != 0)
        return SystemFailure(errno);
    const int closed = ::close(temp.fd);
    temp.fd = -1;
    if (closed != 0)
        return SystemFailure(errno);
    if (::rename(temp.name.constData(), target.constData()) != 0)
        return SystemFailure(errno);
    temp.Forget();
    if (notices)
        *notices = left;
    return {};
}

// An 8-bit picture for our own TIFF and PGM writers; PGM takes a grey one only.
Failure AsDeep(const QImage& image, const QByteArray& format, DeepPicture& picture)
{
    picture = FromImage(image);
    if (picture.samples.empty())
        return NoMemoryToEncode();
    if (const Format& f = FormatOrOther(format); f.greyOnly && !ReduceToGrey(picture))
        return Failed(Kind::Encoder, QStringLiteral("a %1 holds grey pictures only; this one has colour").arg(QLatin1String(f.label)));
    return {};
}

// A deep picture: encoded at its depth, proved whole by reading it back.
Failure SaveDeep(const DeepPicture& picture, const QString& path, const QByteArray& format, const Metadata* metadata,
                 QStringList* notices, const MessageCapture& messages)
{
    return SaveWith(
        path, format, metadata, notices, messages,
        [&](int fd, std::int64_t* length) {
            DescriptorWriter device(fd, DescriptorWriter::Target::File);
            const Failure encoded = EncodeDeep(picture, format, device);
            if (const int error = device.Flush())
                return SystemFailure(error);
            *length = device.Extent();
            return encoded;
        },
        [&](int fd, std::int64_t length, QString* why) {
            QByteArray bytes;
            int error = 0;
            struct stat st {};
            if (fstat(fd, &st) != 0 || std::int64_t(st.st_size) != length || !ReadWhole(fd, length, bytes, &error)) {
                *why = QStringLiteral("the file does not hold the %1 bytes written").arg(length);
                return false;
            }
            if (!DeepReadsBack(bytes, format, picture)) {
                *why = QStringLiteral("the encoder did not write a complete picture");
                return false;
            }
            return true;
        });
}

Failure Save(const QImage& image, const QString& path, const QByteArray& format, int quality,
             const Metadata* metadata, QStringList* notices)
{
    if (image.isNull())
        return Failed(Kind::NoPicture);
    const MessageCapture messages;
    if (FormatOrOther(format).ownWriter) {
        // Our own writers, at the picture's 8 bits.
        DeepPicture picture;
        if (Failure failed = AsDeep(image, format, picture))
            return failed;
        return SaveDeep(picture, path, format, metadata, notices, messages);
    }
    const QImage input = WriterInput(image, format);
    if (input.isNull())
        return NoMemoryToEncode();
    return SaveWith(
        path, format, metadata, notices, messages,
        [&](int fd, std::int64_t* length) {
            return Encode(input, fd, DescriptorWriter::Target::File, format, quality, messages, length);
        },
        [&](int fd, std::int64_t length, QString* why) { return ProvesWhole(fd, format, image.size(), length, why); });
}

}  // namespace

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

Failure WritePicture(const QImage& image, int fd, const QByteArray& format, int quality)
{
    try {
        if (image.isNull())
            return Failed(Kind::NoPicture);
        if (FormatOrOther(format).ownWriter) {
            DeepPicture picture;
            if (Failure failed = AsDeep(image, format, picture))
                return failed;
            return WriteDeepPicture(picture, fd, format);
        }
        const MessageCapture messages;
        const QImage input = WriterInput(image, format);
        if (input.isNull())
            return NoMemoryToEncode();
        return Encode(input, fd, DescriptorWriter::Target::Stream, format, quality, messages);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure SaveDeepPicture(const DeepPicture& picture, const QString& path, const QByteArray& format,
                        const Metadata* metadata, QStringList* notices)
{
    try {
        if (picture.samples.empty())
            return Failed(Kind::NoPicture);
        const MessageCapture messages;
        return SaveDeep(picture, path, format, metadata, notices, messages);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure WriteDeepPicture(const DeepPicture& picture, int fd, const QByteArray& format)
{
    try {
        DescriptorWriter device(fd, DescriptorWriter::Target::Stream);
        const Failure encoded = EncodeDeep(picture, format, device);
        if (const int error = device.Flush())
            return SystemFailure(error);
        return encoded;
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure SavePicture(const QImage& image, const QString& path, const QByteArray& format, int quality,
                    const Metadata* metadata, QStringList* notices)
{
    try {
        return Save(image, path, format, quality, metadata, notices);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

}  // namespace files
