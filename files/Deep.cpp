#include "files/Deep.h"

#include "codecs/FileStructure.h"
#include "codecs/Ppm.h"
#include "files/Formats.h"

#include <new>

namespace files {

namespace {

using Kind = Failure::Kind;

// The row whose codec reads a file with this head at its depth, or null.
const Format* DeepReaderFor(const QByteArray& head, bool png16)
{
    for (const Format& f : Formats())
        if (f.codec && f.codec->readsDeep && f.codec->readsDeep(head, png16))
            return &f;
    return nullptr;
}

}  // namespace

QByteArray DeepHead(const ByteSource& source)
{
    const QByteArray head = Head(source, 1024);
    const bool anymap = head.size() > 1 && head[0] == 'P' && QByteArray("2356").contains(head[1]);
    // More only for a header whose numbers the kilobyte does not hold.
    std::int64_t numbers[3];
    qsizetype end = 0;
    const bool whole = ReadPnmNumbers(head, numbers, 3, &end) && end < head.size();
    return anymap && !whole && head.size() == 1024 ? Head(source, int(kMostPnmHeader)) : head;
}

bool NeedsDeepReader(const QByteArray& head, bool png16) { return DeepReaderFor(head, png16) != nullptr; }

bool ReadDeep(const ByteSource& file, DeepPicture& picture, Failure& failure)
{
    const QByteArray head = DeepHead(file);
    const Format* reader = DeepReaderFor(head, true);
    if (!reader)
        return false;
    try {
        failure = reader->codec->readDeep(file, head, picture);
    } catch (const std::bad_alloc&) {
        failure = Failure::Reading(Kind::NoMemory);
    }
    if (failure)
        picture = DeepPicture();
    return true;
}

bool ReadDeep(const QByteArray& file, DeepPicture& picture, Failure& failure)
{
    return ReadDeep(MemorySource(file), picture, failure);
}

Failure EncodeDeep(const DeepPicture& picture, const QByteArray& format, QIODevice& device)
{
    const Format& f = FormatOrOther(format);
    if (!f.codec || !f.codec->writeDeep)
        return Failure::Writing(Kind::Encoder,
                                QStringLiteral("no writer of this depth for %1").arg(QString::fromLatin1(format)));
    try {
        return f.codec->writeDeep(picture, device);
    } catch (const std::bad_alloc&) {
        return Failure::Writing(Kind::NoMemory);
    }
}

bool DeepReadsBack(const ByteSource& file, const QByteArray& format, const DeepPicture& picture)
{
    const Format& f = FormatOrOther(format);
    try {
        return f.codec && f.codec->readsBack && f.codec->readsBack(file, picture);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace files
