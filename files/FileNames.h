// File names are bytes. Qt holds them as text, which loses the bytes of a
// name that is not valid UTF-8; these two keep every name intact: each byte
// that is not part of valid UTF-8 is held as the code unit U+DC80 + (byte -
// 0x80), a lone surrogate that no valid text contains, and put back as it was.
#pragma once

#include <QByteArray>
#include <QString>

namespace files {

QString DecodeFileName(const QByteArray& bytes);
QByteArray EncodeFileName(const QString& name);

// A name as it is shown in a message: control characters written as
// escapes (\n, \t, \r, \xNN), so that a name cannot break a message's line.
QString Escaped(const QString& name);

// What kind of file a stat mode describes: "a folder", "a pipe (FIFO)",
// "a device", "a socket", "a regular file".
QString FileKind(unsigned mode);

}  // namespace files
