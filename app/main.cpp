#include "filters/FastBlur.h"
#include "window/FrmTest.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("unsharp-demo"));
    QApplication::setApplicationVersion(QStringLiteral(UNSHARP_VERSION));
    // The window keeps no command line; the thread count may come from here.
    if (qEnvironmentVariableIsSet("UNSHARP_THREADS")) {
        bool ok = false;
        const int threads = qEnvironmentVariableIntValue("UNSHARP_THREADS", &ok);
        if (ok && threads >= 0 && threads <= 1024)
            filters::SetThreadCount(threads);
        else
            std::fprintf(stderr, "unsharp-demo: UNSHARP_THREADS: '%s' is not a count from 0 to 1024; using every core\n",
                         qgetenv("UNSHARP_THREADS").constData());
    }
    FrmTest window;
    window.Show();
    return QApplication::exec();
}
