#include "files/FileNames.h"

#include <sys/stat.h>

#include <cstring>

namespace files {

namespace {

// Length of the valid UTF-8 sequence at s[0..n), or 0 if there is none:
// no overlong forms, no encoded surrogates, nothing past U+10FFFF.
int ValidSequence(const unsigned char* s, qsizetype n)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    char32_t min = 0, value = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    // min refuses overlong forms: C0 80 has the right shape but gives 0, below 0x80. C3 A9 gives 3
    // << 6 | 0x29 = 0xE9 and passes.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

QString DecodeFileName(const QByteArray& bytes)
{
    QString name;
    name.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const int length = ValidSequence(s + i, n - i);
        if (length == 0) {
            // A byte below 0x80 is valid by itself, so s[i] is at least 0x80 here and 0xFF becomes
            // U+DCFF. Only one byte is passed over, as the next may start a valid sequence.
            name.append(QChar(char16_t(0xDC00 + s[i])));
            ++i;
        } else {
            name.append(QString::fromUtf8(bytes.constData() + i, length));
            i += length;
        }
    }
    return name;
}

QByteArray EncodeFileName(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype run = 0;  // start of the text not yet encoded
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A low surrogate after a high one is half of a real character, such as U+1F480, held as
        // D83D DC80, and must go through toUtf8 with its pair.
        const bool escaped = u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && name[i - 1].isHighSurrogate());
        if (escaped) {
            bytes.append(name.mid(run, i - run).toUtf8());
            bytes.append(char(u - 0xDC00));
            run = i + 1;
        }
    }
    bytes.append(name.mid(run).toUtf8());
    return bytes;
}

QString FileKind(unsigned mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe (FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    return QStringLiteral("not a regular file");
}

// For display only: a backslash is not escaped, so the result cannot be turned back into the name.
QString Escaped(const QString& name)
{
    QString shown;
    shown.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u == '\n')
            shown += QLatin1String("\\n");
        else if (u == '\t')
            shown += QLatin1String("\\t");
        else if (u == '\r')
            shown += QLatin1String("\\r");
        else if (u < 0x20 || u == 0x7F)
            shown += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

}  // namespace files
