#include "window/FrmTest.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("unsharp-demo"));
    QApplication::setApplicationVersion(QStringLiteral(UNSHARP_VERSION));
    FrmTest window;
    window.Show();
    return QApplication::exec();
}
