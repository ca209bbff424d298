// The open command under a real X server: input that arrives while a file is
// being opened waits until the open is done, so a sharpen click never works
// on the previous picture while the new one is already shown.
#include "image/Cimage.h"
#include "platform/FileDialog.h"
#include "window/FrmTest.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const Cimage& img) { return {img.ImageData().begin(), img.ImageData().end()}; }

// A real click through the X server (XTEST), as a user's would arrive.
void ClickOnScreen(QWidget* w)
{
    const QPoint at = w->mapToGlobal(w->rect().center());
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()),
                                            "click", "1"}),
              0);
    // Give the toolkit's reader time to take the click off the connection.
    QThread::msleep(300);
}

}  // namespace

TEST(WindowX11, AClickDuringTheOpenRunsAfterIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage picture(300, 200, QImage::Format_RGB32);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            picture.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, (x ^ y) & 255));
    const QString path = dir.filePath("new.png");
    ASSERT_TRUE(picture.save(path));

    FrmTest frm;
    frm.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.Form.Widget()));
    QWidget* sharpen = frm.Form.Widget()->findChild<QWidget*>("CmdMSRCR");
    const QString startTitle = frm.Form.Caption();

    platform::SetOpenFileChooser([&](const platform::OpenFileRequest&) {
        ClickOnScreen(sharpen);
        return path;
    });
    frm.CmdOpen_Click();
    platform::SetOpenFileChooser({});

    // The open is complete and the click has not run yet.
    EXPECT_EQ(frm.Form.Caption(), startTitle);
    Cimage fresh;
    ASSERT_TRUE(fresh.LoadPictureFromStdPicture(frm.PicS.Picture()));
    EXPECT_EQ(Bytes(*frm.Img), Bytes(fresh));

    // Now it runs, on the new picture.
    for (int i = 0; i < 50 && frm.Form.Caption() == startTitle; ++i)
        QTest::qWait(20);
    EXPECT_NE(frm.Form.Caption(), startTitle);
    fresh.UnsharpMask(50.0f, 50, 0);
    EXPECT_EQ(Bytes(*frm.Img), Bytes(fresh));
}
