#include "files/FileNames.h"
#include "files/Writer.h"
#include "filters/FastBlur.h"
#include "platform/Controls.h"
#include "platform/Numbers.h"
#include "platform/Translations.h"
#include "window/FrmTest.h"
#include "window/Keys.h"

#include <QApplication>

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char kUsage[] =
    "Usage: unsharp-demo [FILE]\n"
    "Shows a picture (FILE, or the built-in sample) in a window and sharpens it\n"
    "with an unsharp mask whose blur is a recursive Gaussian filter.\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Keys:\n";

const char kEnvironment[] =
    "\n"
    "UNSHARP_THREADS=N limits the threads a sharpening uses (default: every core).\n"
    "UNSHARP_ISA=scalar|sse2|avx2|avx512 forces one kernel (for benchmarks and tests).\n";

int Run(int argc, char** argv)
{
    // What needs no window is answered before any display is looked for.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::fputs(KeysHelp().toUtf8().constData(), stdout);
            std::fputs(kEnvironment, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("unsharp-demo %s\n", UNSHARP_VERSION);
            return 0;
        }
    }
    QString why;
    if (!platform::DisplayAvailable(&why)) {
        std::fprintf(stderr, "unsharp-demo: %s\n", why.toLocal8Bit().constData());
        return 1;
    }

    // Window titles reach the window system as text only in a UTF-8 locale:
    // with none set (a minimal system, a container, a service), the
    // character type is C.UTF-8's, which Debian always has.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        setenv(qEnvironmentVariableIsSet("LC_ALL") ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "");
    }
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName(QStringLiteral("unsharp-demo"));
    QApplication::setApplicationVersion(QStringLiteral(UNSHARP_VERSION));
    platform::InstallChineseTranslations();
    QString file;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' || !file.isEmpty()) {
            std::fprintf(stderr, "unsharp-demo: '%s': expected at most one FILE; see --help\n", argv[i]);
            return 2;
        }
        file = files::DecodeFileName(QByteArray(argv[i]));  // names are bytes
    }
    // The thread count may come from the environment, read like unsharp's --threads.
    if (qEnvironmentVariableIsSet("UNSHARP_THREADS")) {
        if (const auto threads = platform::ParseInteger(qEnvironmentVariable("UNSHARP_THREADS"), 0, 1024))
            filters::SetThreadCount(int(*threads));
        else
            std::fprintf(stderr, "unsharp-demo: UNSHARP_THREADS: '%s' is not a count from 0 to 1024; using every core\n",
                         qgetenv("UNSHARP_THREADS").constData());
    }
    if (const filters::IsaRequest& isa = filters::RequestedInstructionSet(); isa.given && !isa.usable) {
        std::fprintf(stderr, "unsharp-demo: %s\n", isa.why);
        return 2;
    }
    // A save interrupted by a signal leaves no hidden file beside its target.
    files::RemoveFilesInFlightOnSignals();
    FrmTest window;
    window.Show();
    // A FILE that cannot be opened is reported, and the sample stays.
    if (!file.isEmpty())
        window.OpenWhenShown(file);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("unsharp-demo: not enough memory\n", stderr);
        return 1;
    }
}
