// unsharp: the window's sharpening, applied to picture files.
#include "platform/FileNames.h"
#include "tools/UnsharpCommand.h"

#include <QCoreApplication>

#include <malloc.h>

#include <cstdio>
#include <new>

int main(int argc, char** argv)
{
    // Pictures are large and come and go, one read while another is
    // written: each large block is mapped on its own and unmapped when
    // freed, and every thread allocates from the one arena, so that what one
    // picture gives back is there for the next (under a memory limit too;
    // another thread's arena would keep its address space).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 1);
    try {
        QCoreApplication app(argc, argv);
        // From argv itself: Qt's own list would lose the bytes of a name
        // that is not valid UTF-8.
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << platform::DecodeFileName(QByteArray(argv[i]));
        return RunUnsharpCommand(arguments);
    } catch (const std::bad_alloc&) {
        std::fputs("unsharp: not enough memory\n", stderr);
        return 1;
    }
}
