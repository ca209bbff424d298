/*
 * Puts text on a descriptor with plain write calls, going on after partial, blocked and
 * interrupted writes until the last byte is out or another error ends it.
 */
#include "command/Terminal.h"

#include "files/FileNames.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace command {

void Print(int fd, const QString& text)
{
    const QByteArray bytes = files::EncodeFileName(text);
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Sleeps until the descriptor takes bytes again rather than spinning on write.
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return;
            continue;
        }
        if (w <= 0 && errno != EINTR)
            return;
        // After an interrupted write nothing is added, so the same bytes are tried again.
        done += w > 0 ? w : 0;
    }
}

int Fail(int status, const QString& message)
{
    Print(STDERR_FILENO, QStringLiteral("unsharp: ") + files::Escaped(message) + QLatin1Char('\n'));
    return status;
}

QString Shown(const QString& path, bool output)
{
    return path == QLatin1String("-") ? (output ? QStringLiteral("standard output") : QStringLiteral("standard input"))
                                       : path;
}

}  // namespace command
