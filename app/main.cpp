#include "filters/FastBlur.h"
#include "platform/Numbers.h"
#include "window/FrmTest.h"

#include <QApplication>

#include <cstdio>
#include <new>

int main(int argc, char** argv)
{
    try {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("unsharp-demo"));
        QApplication::setApplicationVersion(QStringLiteral(UNSHARP_VERSION));
        // The window keeps no command line; the thread count may come from here,
        // read like unsharp's --threads.
        if (qEnvironmentVariableIsSet("UNSHARP_THREADS")) {
            if (const auto threads = platform::ParseInteger(qEnvironmentVariable("UNSHARP_THREADS"), 0, 1024))
                filters::SetThreadCount(int(*threads));
            else
                std::fprintf(stderr, "unsharp-demo: UNSHARP_THREADS: '%s' is not a count from 0 to 1024; using every core\n",
                             qgetenv("UNSHARP_THREADS").constData());
        }
        FrmTest window;
        window.Show();
        return QApplication::exec();
    } catch (const std::bad_alloc&) {
        std::fputs("unsharp-demo: not enough memory\n", stderr);
        return 1;
    }
}
