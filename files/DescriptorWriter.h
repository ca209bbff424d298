// Writing to a descriptor with every write checked: what the encoders and
// the metadata step write into, for a file or a stream.
#pragma once

#include <QIODevice>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace files {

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

}  // namespace files
