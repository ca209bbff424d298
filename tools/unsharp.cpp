// unsharp: the window's sharpening, applied to picture files.
#include "tools/UnsharpCommand.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return RunUnsharpCommand(QCoreApplication::arguments());
}
