#include "files/Reader.h"

#include "files/Deep.h"

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"
#include "files/FileNames.h"
#include "files/Formats.h"
#include "files/MessageCapture.h"
#include "files/Metadata.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

namespace files {

namespace {

using Kind = Failure::Kind;

Loaded Refused(Kind kind, QString detail = {})
{
    Loaded result;
    result.failure = Failure::Reading(kind, std::move(detail));
    return result;
}

Loaded Refused(Failure failure)
{
    Loaded result;
    result.failure = std::move(failure);
    return result;
}

Loaded TooLarge(QSize size, double limit, bool side, QString detail)
{
    Loaded result = Refused(Kind::TooLarge, std::move(detail));
    result.failure.size = size;
    result.failure.limit = limit;
    result.failure.limitIsSide = side;
    return result;
}

Loaded SystemFailure(int error)
{
    Loaded result;
    result.failure = Failure::SystemError(Failure::Step::Read, error);
    return result;
}

QString Megapixels() { return QString::number(double(MaxPicturePixels()) / (1 << 20)); }

// What the reader may allocate for one picture, in MiB: the same 8 bytes a
// pixel, so that a 16-bit picture within the limit decodes.
int AllocationLimitMiB()
{
    return int(std::min<std::int64_t>((MaxPicturePixels() * 8 >> 20) + 64, std::numeric_limits<int>::max()));
}

Loaded FromDecoded(QImage image, Transparency transparency, int bits);

// Qt's reader, for what is not decoded here, with its messages; given other
// bytes than the file's where the format's codec says (a JPEG's without
// the segments that do not change its pixels).
Loaded ReadWithQt(QImageReader& reader, const Format& format, const FileFacts& facts, Transparency transparency,
                  const MessageCapture& messages)
{
    QByteArray given;
    QBuffer givenDevice(&given);
    std::optional<QImageReader> givenReader;
    if (format.codec && format.codec->forQtReader) {
        given = format.codec->forQtReader(facts);
        givenDevice.open(QIODevice::ReadOnly);
        givenReader.emplace(&givenDevice, format.name);
        givenReader->setAutoTransform(false);
        givenReader->setAllocationLimit(AllocationLimitMiB());
    }
    QImageReader& qtReader = givenReader ? *givenReader : reader;
    QImage image = qtReader.read();
    if (messages.Said("out of memory"))
        return Refused(Kind::NoMemory);
    if (image.isNull()) {
        const bool decodable = qtReader.error() == QImageReader::InvalidDataError ||
                               qtReader.error() == QImageReader::UnknownError;
        return Refused(decodable ? Kind::Damaged : Kind::Undecodable, messages.With(qtReader.errorString()));
    }
    const int bits = image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ? 16 : 8;
    return FromDecoded(std::move(image), transparency, bits);
}

// A decoded image in the reader's form: opaque 32-bit rows, the alpha apart
// where it is kept.
Loaded FromDecoded(QImage image, Transparency transparency, int bits)
{
    if (image.isNull())
        return Refused(Kind::NoMemory);
    Loaded result;
    if (transparency == Transparency::Keep && image.hasAlphaChannel()) {
        // The colours as stored (not premultiplied), and the alpha apart.
        const QImage straight = ConvertImage(image, QImage::Format_ARGB32);
        result.alpha = ConvertImage(straight, QImage::Format_Alpha8);
        image = ConvertImage(straight, QImage::Format_RGB32);
        if (result.alpha.isNull())
            return Refused(Kind::NoMemory);
    } else {
        image = OpaqueRgb32(image);
    }
    if (image.isNull())
        return Refused(Kind::NoMemory);
    result.image = std::move(image);
    result.bitsPerChannel = bits;
    return result;
}

// What one of our decoders gave, in the reader's form.
Loaded FromCodec(Decoded decoded, Transparency transparency)
{
    if (decoded.failure)
        return Refused(std::move(decoded.failure));
    if (decoded.deep)
        return FromDecoded(ToImage(decoded.picture), transparency, 16);
    if (!decoded.ready)
        return FromDecoded(std::move(decoded.image), transparency, 8);
    Loaded result;
    result.image = std::move(decoded.image);
    return result;
}

// The checks in their order, then our decoders, then Qt's reader. `facts`
// gets what was learnt of the file.
Loaded DecodeAsStored(const ByteSource& source, QIODevice& device, Transparency transparency, SizeCheck fits,
                      FileFacts& facts)
{
    if (source.Size() == 0)
        return Refused(Kind::Empty);
    if (source.Size() > MaxFileBytes())
        return TooLarge(QSize(), double(MaxPicturePixels()) / (1 << 20), false,
                        QStringLiteral("a file of %1 bytes, more than any picture of at most %2 megapixels needs")
                            .arg(source.Size()).arg(Megapixels()));
    const MessageCapture messages;
    // What Qt's readers do not read here (TIFF) or not at depth, through ours.
    if (NeedsDeepReader(DeepHead(source), false)) {
        DeepPicture deep;
        Failure failure;
        ReadDeep(source, deep, failure);
        if (failure)
            return Refused(failure);
        if (fits && !fits(deep.width, deep.height))
            return Refused(PictureTooLarge(deep.width, deep.height));
        Loaded result = FromDecoded(ToImage(deep), transparency, deep.bits);
        result.pages = deep.pages;
        return result;
    }
    facts.head = Head(source, 1024);
    for (const Format& f : Formats())
        if (f.codec && f.codec->recognises && f.codec->recognises(facts.head))
            return FromCodec(f.codec->decode(source, facts, fits), transparency);
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(AllocationLimitMiB());
    if (reader.format().isEmpty())
        return Refused(Kind::Undecodable, messages.With(reader.errorString()));
    const Format& format = FormatOrOther(reader.format());
    const Codec* codec = format.codec;
    if (codec && codec->declare)
        if (Failure refused = codec->declare(source, facts))
            return Refused(std::move(refused));
    if (!facts.sized) {
        const QSize size = reader.size();
        facts.Size(size.width(), size.height());
    }
    if (facts.HasPixels() &&
        (facts.width * facts.height > MaxPicturePixels() || (fits && !fits(facts.width, facts.height))))
        return Refused(PictureTooLarge(facts.width, facts.height));
    if (codec && codec->complete)
        if (Failure refused = codec->complete(source, facts))
            return Refused(std::move(refused));
    if (codec && codec->decode)
        if (Decoded decoded = codec->decode(source, facts, fits); decoded.handled)
            return FromCodec(std::move(decoded), transparency);
    return ReadWithQt(reader, format, facts, transparency, messages);
}

// The checks, the decoders, then the orientation where it is to be applied:
// the picture and its alpha turned alike, the size checked again turned.
// `path`: the file's, when it is one (its metadata is read from it, not
// from a second copy of its bytes).
Loaded Decode(const ByteSource& source, QIODevice& device, Transparency transparency, SizeCheck fits,
              Orientation orientation, const QString* path = nullptr)
{
    FileFacts facts;
    Loaded result = DecodeAsStored(source, device, transparency, fits, facts);
    if (result.failure || orientation == Orientation::AsStored)
        return result;
    // From the bytes a codec read whole, else from the file.
    const int o = !facts.bytes.isEmpty() ? ReadOrientation(facts.bytes)
                  : path                 ? ReadOrientation(*path)
                                         : ReadOrientation(source.All());
    if (o == 1)
        return result;
    result.image = Oriented(result.image, o);
    if (!result.alpha.isNull())
        result.alpha = Oriented(result.alpha, o);
    if (result.image.isNull())
        return Refused(Kind::NoMemory);
    if (fits && !fits(result.image.width(), result.image.height()))
        return Refused(Kind::TooLarge, QStringLiteral("%1 x %2 pixels turned upright, more than can be shown")
                                        .arg(result.image.width()).arg(result.image.height()));
    result.orientation = o;
    return result;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file for reading. Never blocks: a pipe or a device is
// opened without waiting for a writer, and then refused.
Loaded OpenRegular(const QString& path, Descriptor& file, struct stat& st)
{
    const QByteArray name = EncodeFileName(path);
    if (name.isEmpty())
        return Refused(Kind::NotFound);
    file.fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return Refused(Kind::NotFound);
        return SystemFailure(error);
    }
    if (fstat(file.fd, &st) != 0)
        return SystemFailure(errno);
    if (S_ISDIR(st.st_mode))
        return Refused(Kind::Folder);
    if (!S_ISREG(st.st_mode))
        return Refused(Kind::NotRegular, FileKind(st.st_mode));
    return {};
}

}  // namespace

DeepLoaded ReadDeepFile(const QString& path)
{
    DeepLoaded result;
    try {
        Descriptor file{-1};
        struct stat st {};
        if (Loaded opened = OpenRegular(path, file, st); opened.failure) {
            result.failure = opened.failure;
            result.deep = true;  // the 24-bit reader would say the same
            return result;
        }
        const FileSource source(file.fd, std::int64_t(st.st_size));
        if (!NeedsDeepReader(DeepHead(source), true) || source.Size() > MaxFileBytes())
            return result;
        result.deep = ReadDeep(source, result.picture, result.failure);
    } catch (const std::bad_alloc&) {
        result.deep = true;
        result.failure = Failure::Reading(Kind::NoMemory);
    }
    return result;
}

Loaded ReadFile(const QString& path, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    try {
        Descriptor file{-1};
        struct stat st {};
        if (Loaded opened = OpenRegular(path, file, st); opened.failure)
            return opened;
        QFile device;
        if (!device.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            return Refused(Kind::System, device.errorString());
        const FileSource source(file.fd, std::int64_t(st.st_size));
        return Decode(source, device, transparency, fits, orientation, &path);
    } catch (const std::bad_alloc&) {
        return Refused(Kind::NoMemory);
    }
}

Loaded ReadBytes(QByteArray data, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    try {
        const MemorySource source(data);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        return Decode(source, buffer, transparency, fits, orientation);
    } catch (const std::bad_alloc&) {
        return Refused(Kind::NoMemory);
    }
}

Failure ReadStreamBytes(int fd, QByteArray& data)
{
    try {
        // Grown by doubling up to the limit and a chunk, no further: an
        // endless stream is refused with no more memory than that taken.
        const std::int64_t limit = MaxFileBytes();
        data.clear();
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor set not to block: wait until there is more.
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                    return SystemFailure(errno).failure;
                continue;
            }
            if (n < 0)
                return SystemFailure(errno).failure;
            if (n == 0)
                break;
            if (data.size() + n > limit)
                return TooLarge(QSize(), double(MaxPicturePixels()) / (1 << 20), false,
                                QStringLiteral("more bytes than any picture of at most %1 megapixels needs")
                                    .arg(Megapixels()))
                    .failure;
            if (data.size() + n > data.capacity())
                data.reserve(qsizetype(std::min<std::int64_t>(std::max<std::int64_t>(2 * data.capacity(), 1 << 20),
                                                              limit + qsizetype(sizeof chunk))));
            data.append(chunk, n);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return Failure::Reading(Kind::NoMemory);
    }
}

Loaded ReadStream(int fd, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    QByteArray data;
    if (Failure failed = ReadStreamBytes(fd, data))
        return Refused(std::move(failed));
    return ReadBytes(std::move(data), transparency, fits, orientation);
}

DeepLoaded ReadDeepBytes(const QByteArray& data)
{
    DeepLoaded result;
    if (NeedsDeepReader(DeepHead(MemorySource(data)), true))
        result.deep = ReadDeep(data, result.picture, result.failure);
    return result;
}

}  // namespace files
