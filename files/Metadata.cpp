#include "files/Metadata.h"

#include "files/FileNames.h"

#include <QtEndian>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

namespace files {

namespace {

std::mutex xmpToolkit;

void LockXmp(void* mutex, bool lock)
{
    if (lock)
        static_cast<std::mutex*>(mutex)->lock();
    else
        static_cast<std::mutex*>(mutex)->unlock();
}

// exiv2 prints its warnings itself; what matters reaches the caller as a
// reason instead. Its XMP toolkit is set up once, with a lock, for
// pictures read and written on several threads at once.
void SetUpExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::LogMsg::setHandler([](int, const char*) {});
        Exiv2::XmpParser::initialize(LockXmp, &xmpToolkit);
    });
}

// exiv2's own words, or its error code where it gives none.
QString Reason(const std::exception& e)
{
    QString text = QString::fromLocal8Bit(e.what()).trimmed();
    if (!text.isEmpty())
        return text;
    if (const auto* error = dynamic_cast<const Exiv2::AnyError*>(&e))
        return QStringLiteral("the metadata library's error %1").arg(error->code());
    return QStringLiteral("the metadata library gave no reason");
}

// exiv2 0.27 hands images out as std::auto_ptr; taken over at once.
std::unique_ptr<Exiv2::Image> Open(const std::string& path)
{
    return std::unique_ptr<Exiv2::Image>(Exiv2::ImageFactory::open(path).release());
}

std::unique_ptr<Exiv2::Image> Open(const QByteArray& file)
{
    return std::unique_ptr<Exiv2::Image>(
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size())).release());
}

}  // namespace

struct Metadata::Source {
    std::unique_ptr<Exiv2::Image> image;
};

namespace {

// Tags of a TIFF's first directory that describe how its pixels are stored
// (size, samples, strips, tiles, compression, its sub-directories), not the
// picture: every output is encoded anew and states its own.
bool StructureTag(std::uint16_t tag)
{
    static const std::uint16_t tags[] = {
        0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A, 0x0111,
        0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011C, 0x0120, 0x0121, 0x0124, 0x0125, 0x013D, 0x0140,
        0x0142, 0x0143, 0x0144, 0x0145, 0x014A, 0x0152, 0x0153, 0x0154, 0x0155, 0x015B, 0x0200, 0x0201,
        0x0202, 0x0203, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0211, 0x0212, 0x0214,
    };
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// The EXIF that describes the picture: without the source's own structure,
// its later directories (a TIFF's other pages, their previews), and a
// thumbnail only where it is one (a JPEG's), never into a TIFF, where exiv2
// would write its directory without the picture it needs.
Exiv2::ExifData Carried(const Exiv2::ExifData& exif, bool intoTiff)
{
    const bool jpegThumbnail =
        exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat")) != exif.end();
    Exiv2::ExifData out;
    for (const Exiv2::Exifdatum& d : exif) {
        const std::string group = d.groupName();
        if (group == "Image" && StructureTag(d.tag()))
            continue;
        if (group == "Thumbnail" && (intoTiff || !jpegThumbnail))
            continue;
        if (group == "Image2" || group == "Image3" || group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0)
            continue;
        out.add(d);
    }
    return out;
}

// One kind of metadata: its name in messages, whether an image holds it,
// and how it is set on a target from a source.
struct Block {
    const char* name;
    std::function<bool(Exiv2::Image&)> held;
    std::function<void(Exiv2::Image& source, Exiv2::Image& target)> copy;
};

const std::vector<Block>& Blocks()
{
    static const std::vector<Block> blocks{
        {"EXIF", [](Exiv2::Image& i) { return !Carried(i.exifData(), false).empty(); },
         [](Exiv2::Image& s, Exiv2::Image& t) { t.setExifData(Carried(s.exifData(), t.mimeType() == "image/tiff")); }},
        {"XMP", [](Exiv2::Image& i) { return !i.xmpData().empty(); },
         [](Exiv2::Image& s, Exiv2::Image& t) { t.setXmpData(s.xmpData()); }},
        {"IPTC", [](Exiv2::Image& i) { return !i.iptcData().empty(); },
         [](Exiv2::Image& s, Exiv2::Image& t) { t.setIptcData(s.iptcData()); }},
        {"ICC profile", [](Exiv2::Image& i) { return i.iccProfileDefined(); },
         [](Exiv2::Image& s, Exiv2::Image& t) {
             // Given over, not copied, by exiv2: a copy of our own goes;
             // one whose header does not match its length is refused here,
             // not by the reader of the written file.
             const Exiv2::DataBuf* icc = s.iccProfile();
             Exiv2::DataBuf profile(icc->pData_, icc->size_);
             t.setIccProfile(profile, true);
         }},
        {"comment", [](Exiv2::Image& i) { return !i.comment().empty(); },
         [](Exiv2::Image& s, Exiv2::Image& t) { t.setComment(s.comment()); }},
    };
    return blocks;
}

// A PNG chunk: its length, type, data and checksum.
QByteArray PngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(data.size()), chunk.data());
    chunk += type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.constData() + 4), uInt(chunk.size() - 4));
    QByteArray sum(4, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(crc), sum.data());
    return chunk + sum;
}

// A PNG from exiv2, with its metadata as other programs read it: exiv2
// writes the colour profile's chunk without the name the format requires
// (readers then drop the profile) and EXIF as hex in a text chunk (where
// readers miss the orientation). Here the profile gets a name and EXIF
// goes in the standard eXIf chunk, before the image data.
QByteArray StandardPng(const QByteArray& png, const Exiv2::ExifData& exif)
{
    QByteArray out = png.left(8);
    bool exifWritten = exif.empty();
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qsizetype(qFromBigEndian<std::uint32_t>(png.constData() + at));
        if (length > png.size() - at - 12)
            return png;  // not as exiv2 writes it: left alone
        const QByteArray type = png.mid(at + 4, 4);
        const QByteArray data = png.mid(at + 8, length);
        const qsizetype next = at + 12 + length;
        if (type == "IDAT" && !exifWritten) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
            out += PngChunk("eXIf", QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size())));
            exifWritten = true;
        }
        const bool rawExif = (type == "zTXt" || type == "tEXt" || type == "iTXt") &&
                             data.startsWith(QByteArray("Raw profile type exif\0", 22));
        if (type == "iCCP" && data.startsWith('\0'))
            out += PngChunk(type, QByteArray("ICC Profile") + data);
        else if (!(rawExif && !exif.empty()) && !(type == "eXIf" && !exif.empty()))
            out += png.mid(at, next - at);
        at = next;
    }
    return out;
}

// `file` rewritten with the chosen blocks of `source`; throws exiv2's error.
QByteArray Rewritten(const QByteArray& file, Exiv2::Image& source, const std::vector<const Block*>& blocks)
{
    const std::unique_ptr<Exiv2::Image> target = Open(file);
    if (!target)
        throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType);
    target->readMetadata();
    target->clearMetadata();
    for (const Block* b : blocks)
        b->copy(source, *target);
    target->writeMetadata();
    Exiv2::BasicIo& io = target->io();
    if (io.open() != 0)
        throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, io.path(), "");
    const long size = io.size();
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (size > 0 && io.read(reinterpret_cast<Exiv2::byte*>(out.data()), size) != size)
        throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    io.close();
    if (target->mimeType() == "image/png") {
        bool exif = false;
        for (const Block* b : blocks)
            exif = exif || std::string(b->name) == "EXIF";
        return StandardPng(out, exif ? Carried(source.exifData(), false) : Exiv2::ExifData());
    }
    return out;
}

}  // namespace

Metadata::Metadata() = default;
Metadata::~Metadata() = default;
Metadata::Metadata(Metadata&&) noexcept = default;
Metadata& Metadata::operator=(Metadata&&) noexcept = default;

Metadata Metadata::From(const QString& path)
{
    SetUpExiv2();
    Metadata metadata;
    try {
        auto source = std::make_unique<Source>();
        source->image = Open(EncodeFileName(path).toStdString());
        if (!source->image)
            return metadata;
        source->image->readMetadata();
        // A packet that is there but did not parse: damaged, not carried.
        if (!source->image->xmpPacket().empty() && source->image->xmpData().empty())
            metadata.notices_ << QStringLiteral("XMP left out (its packet is damaged)");
        bool any = false;
        for (const Block& b : Blocks())
            any = any || b.held(*source->image);
        if (any)
            metadata.image_ = std::move(source);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // A type exiv2 does not know holds nothing to carry; damaged
        // metadata is said.
        const auto* error = dynamic_cast<const Exiv2::AnyError*>(&e);
        if (!error || (error->code() != Exiv2::kerFileContainsUnknownImageType &&
                       error->code() != Exiv2::kerNotAnImage && error->code() != Exiv2::kerDataSourceOpenFailed))
            metadata.notices_ << QStringLiteral("metadata left out (%1)").arg(Reason(e));
    }
    return metadata;
}

void Metadata::SetUpright()
{
    if (!image_)
        return;
    Exiv2::ExifData& exif = image_->image->exifData();
    if (const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")); tag != exif.end())
        *tag = std::uint16_t(1);
    Exiv2::XmpData& xmp = image_->image->xmpData();
    if (const auto tag = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")); tag != xmp.end())
        *tag = std::string("1");
}

namespace {

// The EXIF orientation of what `open` gives exiv2; 1 when there is none or
// the metadata cannot be read (the picture then stays as stored).
int OrientationOf(const std::function<std::unique_ptr<Exiv2::Image>()>& open)
{
    SetUpExiv2();
    try {
        const std::unique_ptr<Exiv2::Image> image = open();
        if (!image)
            return 1;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (tag == exif.end() || tag->count() < 1)
            return 1;
        const long value = tag->toLong();
        return value >= 1 && value <= 8 ? int(value) : 1;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace

int ReadOrientation(const QByteArray& file)
{
    return OrientationOf([&] { return Open(file); });
}

int ReadOrientation(const QString& path)
{
    return OrientationOf([&] { return Open(EncodeFileName(path).toStdString()); });
}

bool Metadata::WriteInto(QByteArray& file, QStringList* notices, QString* why) const
{
    if (!image_)
        return true;
    SetUpExiv2();
    Exiv2::Image& source = *image_->image;  // exiv2's getters are not const
    std::vector<const Block*> held;
    for (const Block& b : Blocks())
        if (b.held(source))
            held.push_back(&b);
    try {
        QByteArray out;
        try {
            out = Rewritten(file, source, held);
        } catch (const Exiv2::AnyError&) {
            // Block by block: those the file cannot take are left out, each
            // named with its reason, and the rest go in together.
            std::vector<const Block*> fit;
            for (const Block* b : held) {
                try {
                    Rewritten(file, source, {b});
                    fit.push_back(b);
                } catch (const Exiv2::AnyError& e) {
                    if (notices)
                        *notices << QStringLiteral("%1 left out (%2)").arg(QLatin1String(b->name), Reason(e));
                }
            }
            out = Rewritten(file, source, fit);
            held = fit;
        }
        // What the library dropped without a word (a block too large for
        // the format's segment) is said, too.
        const std::unique_ptr<Exiv2::Image> written = Open(out);
        written->readMetadata();
        for (const Block* b : held)
            if (!b->held(*written) && notices)
                *notices << QStringLiteral("%1 left out (the output format cannot hold it as it is)")
                                .arg(QLatin1String(b->name));
        file = std::move(out);
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (why)
            *why = QStringLiteral("cannot copy the metadata (%1)").arg(Reason(e));
        return false;
    }
}

}  // namespace files
