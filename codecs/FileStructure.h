// The structure of picture files, walked without decoding them: where a
// file's last chunk or marker ends, the size its header declares. Used to
// tell a complete file from a truncated one, on reading and after writing.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

namespace files {

// Random access to a picture file's bytes, for the checks made before it is
// decoded: a file through its descriptor, or bytes already in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::int64_t Size() const = 0;
    // Up to n bytes at offset; fewer at the end; -1 on a read error.
    virtual std::int64_t ReadAt(std::int64_t offset, char* to, std::int64_t n) const = 0;
    // Every byte; empty on a read error.
    virtual QByteArray All() const
    {
        QByteArray all(qsizetype(Size()), Qt::Uninitialized);
        return ReadAt(0, all.data(), all.size()) == all.size() ? all : QByteArray();
    }
};

class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    std::int64_t Size() const override { return size_; }
    std::int64_t ReadAt(std::int64_t offset, char* to, std::int64_t n) const override
    {
        std::int64_t done = 0;
        while (done < n) {
            const ssize_t r = pread(fd_, to + done, std::size_t(n - done), off_t(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            done += r;
        }
        return done;
    }

private:
    int fd_;
    std::int64_t size_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(const QByteArray& data) : data_(data) {}
    std::int64_t Size() const override { return data_.size(); }
    QByteArray All() const override { return data_; }
    std::int64_t ReadAt(std::int64_t offset, char* to, std::int64_t n) const override
    {
        const std::int64_t count = std::max<std::int64_t>(0, std::min<std::int64_t>(n, data_.size() - offset));
        if (count > 0)
            std::memcpy(to, data_.constData() + offset, std::size_t(count));
        return count;
    }

private:
    const QByteArray& data_;
};

// Reads a source front to back through a buffer; -1 past the end.
class Scanner {
public:
    Scanner(const ByteSource& source, std::int64_t from) : source_(source), next_(from) {}
    int Get()
    {
        if (at_ == end_ && !Fill())
            return -1;
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    void Skip(std::int64_t n)
    {
        const std::int64_t buffered = end_ - at_;
        if (n <= buffered) {
            at_ += int(n);
            return;
        }
        next_ += n - buffered;
        at_ = end_ = 0;
    }
    // Where the next byte to be got lies in the source.
    std::int64_t Position() const { return next_ - (end_ - at_); }
    // Skips to the next 0xFF byte (an entropy-coded segment's marker or
    // stuffing) and returns it; false at the end.
    bool SkipToFF()
    {
        for (;;) {
            if (at_ == end_ && !Fill())
                return false;
            const void* ff = std::memchr(buffer_ + at_, 0xFF, std::size_t(end_ - at_));
            if (ff) {
                at_ = int(static_cast<const char*>(ff) - buffer_) + 1;
                return true;
            }
            at_ = end_;
        }
    }

private:
    bool Fill()
    {
        const std::int64_t r = next_ < source_.Size() ? source_.ReadAt(next_, buffer_, sizeof buffer_) : 0;
        if (r <= 0)
            return false;
        next_ += r;
        at_ = 0;
        end_ = int(r);
        return true;
    }
    const ByteSource& source_;
    std::int64_t next_;
    char buffer_[65536];
    int at_ = 0, end_ = 0;
};

QByteArray Head(const ByteSource& source, int n);

// Where a PNG ends: just after its end chunk, its chunks walked by their
// lengths; -1 when the end chunk is not inside the file. `size`, when
// given, gets the size its header declares.
std::int64_t PngEnd(const ByteSource& source, QSize* size = nullptr);

// One marker of a JPEG, as the walk below meets it.
struct JpegMarker {
    int code;             // the byte after 0xFF: 0xC0 a frame, 0xDA a scan, 0xD0 to 0xD7 a restart, 0xD9 the end
    std::int64_t from;    // where it starts: its first 0xFF, fill bytes included
    std::int64_t at;      // its own 0xFF, just before the code
    std::int64_t length;  // its segment's, the two length bytes counted; 0 for a marker without one
    std::int64_t end;     // just after the marker and its segment
    bool inScan;          // met in a scan's coded data: a restart, or the marker that ends the data
};

// Walks a JPEG from its start marker to its end-of-image marker: segment by
// segment, and through each scan's coded data restart by restart, calling
// visit(marker) for every marker after the start (a segment only when it
// lies inside the file). Where the end-of-image marker ends; -1 when the
// file ends or breaks before it, or visit returns false.
std::int64_t WalkJpeg(const ByteSource& source, const std::function<bool(const JpegMarker&)>& visit);

// Where a JPEG ends: just after its end-of-image marker; -1 when that marker
// is not inside the file (the decoder itself fills a file that ends early
// with grey and calls it a success). `size`, when given, gets the size its
// frame header declares.
std::int64_t JpegEnd(const ByteSource& source, QSize* size = nullptr);

// Whether a run-length coded bitmap's data, from `offset`, reaches its end
// marker or its last row before the file ends.
bool BmpRunsComplete(const ByteSource& source, std::int64_t offset, std::int64_t height, bool fourBit);

// What a BMP's headers promise: its size, and how many bytes its pixels
// need. The reader accepts a short file and leaves the rest black.
struct BmpFacts {
    std::int64_t width = 0, height = 0;
    std::int64_t bytesNeeded = -1;  // -1: compressed or unknown, left to the reader
    std::int64_t offset = 0;
    std::uint32_t compression = 0;
    bool headerKnown = true;
};

// False when the head is not a BMP's.
bool ReadBmpFacts(const QByteArray& head, BmpFacts& facts);

}  // namespace files
