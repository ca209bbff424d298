// unsharp: the window's sharpening, applied to picture files.
#include "command/UnsharpCommand.h"
#include "files/FileNames.h"

#include <QCoreApplication>

#include <cstdio>
#include <new>

int main(int argc, char** argv)
{
    AllocateForPictures();
    try {
        QCoreApplication app(argc, argv);
        // From argv itself: Qt's own list would lose the bytes of a name
        // that is not valid UTF-8.
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << files::DecodeFileName(QByteArray(argv[i]));
        return RunUnsharpCommand(arguments);
    } catch (const std::bad_alloc&) {
        std::fputs("unsharp: not enough memory\n", stderr);
        return 1;
    }
}
