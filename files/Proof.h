// Proofs that a file just written is the whole of what was encoded: its
// length, and its own structure walked from its header to its end.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <cstdint>

namespace files {

// Whether the file on `fd` is the whole of what was produced: `length`
// bytes, whose structure walks from its header, of the picture's size, to
// its end, as the format's row in the table says. False with the reason in
// `why`.
bool ProvesWhole(int fd, const QByteArray& format, QSize size, std::int64_t length, QString* why);

// The whole of a file just written, read back (for the metadata library,
// or a proof that decodes it). False with the errno in `error`.
bool ReadWhole(int fd, std::int64_t length, QByteArray& bytes, int* error);

}  // namespace files
