// Makes the README's pictures: the window's message box for a file that
// cannot be opened, its before/after comparison, a 6000 x 4000 picture
// fitted into the frame, and the precise mode against the defined filter on
// a large picture. Run under an X server (xvfb-run); writes
// docs/message-box.png, docs/compare.png, docs/fitted.png, docs/precise.png.
#include "filters/FastBlur.h"
#include "platform/Translations.h"
#include "window/FrmTest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A 6000 x 4000 picture of smooth light, sharpened at sigma 512 with the
// defined float histories and with double ones; a crop of each.
void PreciseCrops(const QString& folder)
{
    const int w = 6000, h = 4000;
    const std::int64_t stride = (3 * w + 3) & ~3;
    std::vector<std::uint8_t> picture(std::size_t(stride * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                picture[std::size_t(y * stride + 3 * x + c)] = std::uint8_t(96 + (x * 48) / w + (y * 32) / h + 8 * c);
    std::vector<std::uint8_t> precise = picture;
    filters::FastUnsharpMask(picture.data(), w, h, stride, 512.0f, 100, 0);
    filters::FastUnsharpMask(precise.data(), w, h, stride, 512.0f, 100, 0, {filters::History::Float64});
    const QRect crop(4200, 2600, 300, 200);
    const int gap = 12, caption = 28;
    QImage both(2 * crop.width() + gap, crop.height() + caption, QImage::Format_RGB32);
    both.fill(Qt::white);
    for (int half = 0; half < 2; ++half) {
        const std::vector<std::uint8_t>& p = half == 0 ? picture : precise;
        for (int y = 0; y < crop.height(); ++y)
            for (int x = 0; x < crop.width(); ++x) {
                const std::uint8_t* px = p.data() + (crop.y() + y) * stride + 3 * (crop.x() + x);
                both.setPixel(half * (crop.width() + gap) + x, caption + y, qRgb(px[2], px[1], px[0]));
            }
    }
    QPainter painter(&both);
    painter.drawText(QRect(0, 0, crop.width(), caption), Qt::AlignCenter, QStringLiteral("defined (float histories)"));
    painter.drawText(QRect(crop.width() + gap, 0, crop.width(), caption), Qt::AlignCenter,
                     QStringLiteral("--precise (double histories)"));
    painter.end();
    both.save(folder + "/precise.png");
}

}  // namespace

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
    // A 6000 x 4000 picture (the sample enlarged) opened, sharpened and fitted
    // into the frame with Ctrl+0.
    QTemporaryDir work;
    const QString large = work.filePath("large.jpg");
    frm.PicS.Picture()->Image().scaled(6000, 4000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(large, "jpeg", 92);
    frm.OpenPicture(large);
    frm.MaxScale.SetValue(5);
    frm.CmdMSRCR_Click();
    frm.Form_ZoomToFit();
    QApplication::processEvents();
    frm.Form.Widget()->grab().save(folder + "/fitted.png");
    PreciseCrops(folder);
    std::printf("wrote message-box.png, compare.png, fitted.png and precise.png in %s\n", qPrintable(folder));
    return 0;
}
