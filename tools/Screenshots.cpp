// Makes the README's pictures of the window: the message box for a file
// that cannot be opened, and the before/after comparison. Run under an X
// server (xvfb-run); writes docs/message-box.png and docs/compare.png.
#include "platform/Translations.h"
#include "window/FrmTest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    platform::InstallChineseTranslations();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    FrmTest frm;
    frm.Show();
    QApplication::processEvents();

    // The message box over the window, grabbed from the screen while it is open.
    QTimer::singleShot(700, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box)
            return;
        const QRect area = frm.Form.Widget()->frameGeometry().united(box->frameGeometry());
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .save(folder + "/message-box.png");
        box->close();
    });
    frm.OpenPicture(QStringLiteral("/home/user/Pictures/holiday.jpg"));

    // The picture sharpened, and as it was loaded while the backslash key is held.
    frm.ScaleAmount.SetValue(300);
    frm.MaxScale.SetValue(8);
    frm.CmdMSRCR_Click();
    QApplication::processEvents();
    const QRect crop(120, 60, 280, 220);
    const QImage sharpened = frm.Pic.Interior()->grab(crop).toImage();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"));
    QApplication::sendEvent(frm.Pic.Widget(), &press);
    const QImage loaded = frm.Pic.Interior()->grab(crop).toImage();
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"));
    QApplication::sendEvent(frm.Pic.Widget(), &release);

    const int caption = 28;
    QImage both(2 * crop.width() + 12, crop.height() + caption, QImage::Format_RGB32);
    both.fill(Qt::white);
    QPainter painter(&both);
    painter.drawImage(0, caption, sharpened);
    painter.drawImage(crop.width() + 12, caption, loaded);
    painter.drawText(QRect(0, 0, crop.width(), caption), Qt::AlignCenter, QStringLiteral("ZOQ锐化 (amount 300, radius 8)"));
    painter.drawText(QRect(crop.width() + 12, 0, crop.width(), caption), Qt::AlignCenter,
                     QStringLiteral("holding \\ : as loaded"));
    painter.end();
    both.save(folder + "/compare.png");
    std::printf("wrote %s/message-box.png and %s/compare.png\n", qPrintable(folder), qPrintable(folder));
    return 0;
}
