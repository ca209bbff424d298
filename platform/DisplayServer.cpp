// Whether a display server answers where the environment says one is, before
// Qt is asked to connect: Qt's platform plugins abort the process when the
// server they were pointed at is not there.
#include "platform/Controls.h"

#include <QDir>
#include <QLibraryInfo>
#include <QString>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// A connection to a local socket by its path, or with a leading '@' by its
// abstract name (X servers on Linux listen on both).
bool LocalSocketAnswers(const QByteArray& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()) + 1);
    if (name.startsWith('@')) {
        address.sun_path[0] = '\0';
        length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return connected;
}

// A TCP connection within a second (an SSH session's forwarded display).
bool TcpAnswers(const QByteArray& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    bool answered = false;
    for (addrinfo* a = found; a && !answered; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pollfd ready{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            answered = poll(&ready, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                       error == 0;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return answered;
}

// DISPLAY is [host]:number[.screen]: a local socket without a host (or with
// "unix"), TCP port 6000 + number on a host.
bool XServerAnswers(const QString& display)
{
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    bool ok = false;
    const int number = display.mid(colon + 1).section(QLatin1Char('.'), 0, 0).toInt(&ok);
    if (!ok || number < 0)
        return false;
    const QString host = display.left(colon);
    if (host.isEmpty() || host == QLatin1String("unix")) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        return LocalSocketAnswers('@' + path) || LocalSocketAnswers(path);
    }
    return TcpAnswers(host.toLocal8Bit(), 6000 + number);
}

// WAYLAND_DISPLAY names a socket in XDG_RUNTIME_DIR, or by its whole path.
bool WaylandAnswers(const QString& display)
{
    const QString path = QDir::isAbsolutePath(display)
                             ? display
                             : qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + display;
    return LocalSocketAnswers(QFile::encodeName(path));
}

bool QtHasWayland()
{
    return !QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"))
                .entryList({QStringLiteral("libqwayland*")}, QDir::Files)
                .isEmpty();
}

}  // namespace

bool DisplayAvailable(QString* why)
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const bool x = platform.isEmpty() || platform.startsWith(QLatin1String("xcb"));
    const bool wayland = (platform.isEmpty() && QtHasWayland()) || platform.startsWith(QLatin1String("wayland"));
    // Platforms that draw into memory or onto a device need no display server.
    if (!x && !wayland)
        return true;
    const QString display = qEnvironmentVariable("DISPLAY"), waylandDisplay = qEnvironmentVariable("WAYLAND_DISPLAY");
    if ((x && !display.isEmpty() && XServerAnswers(display)) ||
        (wayland && !waylandDisplay.isEmpty() && WaylandAnswers(waylandDisplay)))
        return true;
    if (why) {
        const QString said = !display.isEmpty() ? QStringLiteral("DISPLAY %1 does not answer").arg(display)
                             : !waylandDisplay.isEmpty()
                                 ? QStringLiteral("WAYLAND_DISPLAY %1 does not answer").arg(waylandDisplay)
                                 : QStringLiteral("DISPLAY is not set");
        *why = QStringLiteral("no display to show the window on (%1); on a machine without one, run it under "
                              "xvfb-run (Debian's xvfb package; scripts/setup.sh display in the source tree)")
                   .arg(said);
    }
    return false;
}

}  // namespace platform
