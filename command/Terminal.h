// What the command says: its messages and exit statuses.
#pragma once

#include <QString>

namespace command {

constexpr int kFileError = 1;   // a file could not be read or written, or memory ran out
constexpr int kUsageError = 2;  // a bad argument

// Writes text to a descriptor as the bytes the names in it came in as,
// waiting where the descriptor does not block.
void Print(int fd, const QString& text);
// "unsharp: MESSAGE" as one line on standard error (control characters in
// names escaped); returns `status`.
int Fail(int status, const QString& message);
// How a file is named in messages: "-" is a stream.
QString Shown(const QString& path, bool output);

}  // namespace command
