// The open command under a real X server: input that arrives while a file is
// being opened waits until the open is done, so a sharpen click never works
// on the previous picture while the new one is already shown.
#include "image/Cimage.h"
#include "platform/FileDialog.h"
#include "window/FrmTest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QTimer>
#include <QTreeView>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// Ctrl+S from the keyboard, the save dialog's own file name field typed
// into, Enter: the picture is written there.
TEST(WindowX11, CtrlSWithATypedPathSavesThePicture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("typed.png");
    FrmTest frm;
    std::vector<QString> errors;
    frm.ReportError = [&](const QString& title, const QString& text, const QString&) { errors.push_back(title + text); };
    frm.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.Form.Widget()));
    frm.Form.Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm.Form.Widget()));
    // Real keys through the X server; the typing waits until the dialog is up.
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "--clearmodifiers", "ctrl+s"}), 0);
    // The dialog runs its own event loop inside the wait below: if it is
    // never answered, it is closed after a while, so that the test fails
    // instead of waiting for ever.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    guard.start(30000);
    // xdotool matches the Chinese title only in a UTF-8 locale, whatever
    // the one the suite runs in; its search is bounded too.
    QProcess typist;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C.UTF-8");
    typist.setProcessEnvironment(environment);
    typist.start("sh", {"-c", QStringLiteral("timeout 20 xdotool search --sync --onlyvisible --name '保存图像' >/dev/null "
                                             "|| exit 1; sleep 0.5; xdotool key ctrl+a; xdotool type --delay 15 '%1'; "
                                             "sleep 0.3; xdotool key Return").arg(target)});
    for (int i = 0; i < 1000 && !QFile::exists(target); ++i)
        QTest::qWait(20);
    guard.stop();
    typist.waitForFinished(10000);
    ASSERT_TRUE(QFile::exists(target)) << "nothing was saved";
    EXPECT_TRUE(errors.empty());
    const QImage saved(target);
    EXPECT_EQ(saved.size(), QSize(frm.Img->Width(), frm.Img->Height()));
    const std::uint8_t* p = frm.Img->Pointer();
    EXPECT_EQ(saved.pixel(0, 0), qRgb(p[2], p[1], p[0]));
}

// Under a window manager, the window's frame (title bar included) is what
// stands in the middle of the screen.
TEST(WindowX11, TheFrameIsCentredUnderAWindowManager)
{
    QProcess manager;
    manager.start("openbox", {});
    if (!manager.waitForStarted(5000))
        GTEST_SKIP() << "openbox is not installed";
    QTest::qWait(700);
    {
        FrmTest frm;
        frm.Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.Form.Widget()));
        QTest::qWait(800);
        const QString id = QString::number(frm.Form.Widget()->winId());
        QProcess xprop;
        xprop.start("xprop", {"-id", id, "_NET_FRAME_EXTENTS"});
        ASSERT_TRUE(xprop.waitForFinished(5000));
        const QString extents = QString::fromLatin1(xprop.readAllStandardOutput());
        const QStringList parts = extents.section('=', 1).split(',', Qt::SkipEmptyParts);
        ASSERT_EQ(parts.size(), 4) << extents.toStdString() << ": no frame from the window manager";
        const int left = parts[0].trimmed().toInt(), right = parts[1].trimmed().toInt();
        const int top = parts[2].trimmed().toInt(), bottom = parts[3].trimmed().toInt();
        EXPECT_GT(top, 0);
        // The interior's place on the screen, as the X server has it.
        QProcess info;
        info.start("xwininfo", {"-id", id});
        ASSERT_TRUE(info.waitForFinished(5000));
        const QString text = QString::fromLatin1(info.readAllStandardOutput());
        const auto field = [&](const char* name) {
            const qsizetype at = text.indexOf(QLatin1String(name));
            return text.mid(at + qsizetype(std::strlen(name))).section('\n', 0, 0).trimmed().toInt();
        };
        const int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
        const int w = field("Width:"), h = field("Height:");
        const QRect frame(x - left, y - top, w + left + right, h + top + bottom);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1) << frame.x() << "," << frame.y();
        EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1) << frame.x() << "," << frame.y();
    }
    manager.terminate();
    manager.waitForFinished(3000);
}

// The open dialog, as it first appears: its file list's columns (name,
// size, type, date) are wide enough for what they show.
TEST(WindowX11, TheOpenDialogShowsItsColumnsInFull)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    ASSERT_TRUE(picture.save(dir.filePath("a-picture-with-a-rather-long-name.bmp")));
    ASSERT_TRUE(picture.save(dir.filePath("short.jpg")));
    FrmTest frm;
    frm.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.Form.Widget()));
    bool looked = false;
    QTimer::singleShot(1000, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(dir.path());
        QTest::qWait(500);
        auto* list = dialog->findChild<QTreeView*>();
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->isVisible());
        int total = 0;
        const QModelIndex root = list->rootIndex();
        ASSERT_GE(list->model()->rowCount(root), 2);
        for (int column = 0; column < list->header()->count(); ++column) {
            if (list->header()->isSectionHidden(column))
                continue;
            for (int row = 0; row < list->model()->rowCount(root); ++row) {
                const QModelIndex index = list->model()->index(row, column, root);
                EXPECT_GE(list->header()->sectionSize(column), list->sizeHintForIndex(index).width())
                    << "column " << column << ": " << index.data().toString().toStdString();
            }
            total += list->header()->sectionSize(column);
        }
        EXPECT_LE(total, list->viewport()->width());
        looked = true;
        dialog->reject();
    });
    frm.CmdOpen_Click();
    EXPECT_TRUE(looked);
}

// Entering a folder not shown before, by a double click as a user does:
// the columns are sized to what it holds.
TEST(WindowX11, TheDialogsColumnsFitEveryFolderEntered)
{
    QTemporaryDir first;
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(first.filePath("a.jpg")));
    ASSERT_TRUE(QDir(first.path()).mkdir("inner"));
    for (const char* name : {"coffee.jpg", "coffee-sharp.jpg", "rocket-launch-on-a-clear-morning.jpg"})
        ASSERT_TRUE(image.save(first.filePath(QStringLiteral("inner/") + QLatin1String(name))));
    FrmTest frm;
    frm.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.Form.Widget()));
    int narrow = -1, rows = -1;
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(first.path());
        QTest::qWait(500);
        auto* list = dialog->findChild<QTreeView*>();
        ASSERT_NE(list, nullptr);
        QModelIndex inner;
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
            if (list->model()->index(row, 0, list->rootIndex()).data().toString() == "inner")
                inner = list->model()->index(row, 0, list->rootIndex());
        ASSERT_TRUE(inner.isValid());
        const QPoint at = list->visualRect(inner).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::qWait(500);
        const QModelIndex root = list->rootIndex();
        rows = list->model()->rowCount(root);
        narrow = 0;
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = list->model()->index(row, 0, root);
            narrow += list->header()->sectionSize(0) < list->sizeHintForIndex(index).width();
        }
        dialog->reject();
    });
    frm.CmdOpen_Click();
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(narrow, 0) << "names cut short in a folder entered";
}

// Without any locale (LANG unset: a minimal install, a service), the title
// reaches the window system as text: its old name (WM_NAME) decodes to it,
// as its new one does.
TEST(WindowX11, TheTitleIsRightWithoutALocale)
{
    QProcess demo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
        environment.remove(name);
    demo.setProcessEnvironment(environment);
    demo.start(QStringLiteral(UNSHARP_DEMO_EXE), QStringList());
    ASSERT_TRUE(demo.waitForStarted(5000));
    QProcess search;
    search.start("sh", {"-c", QStringLiteral("timeout 20 xdotool search --sync --onlyvisible --pid %1 | head -1")
                                  .arg(demo.processId())});
    ASSERT_TRUE(search.waitForFinished(25000));
    const QString id = QString::fromLatin1(search.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(id.isEmpty()) << "the window never showed";
    QProcess xprop;
    QProcessEnvironment utf8 = QProcessEnvironment::systemEnvironment();
    utf8.insert("LC_ALL", "C.UTF-8");
    xprop.setProcessEnvironment(utf8);
    xprop.start("xprop", {"-id", id, "WM_NAME"});
    ASSERT_TRUE(xprop.waitForFinished(5000));
    const QString name = QString::fromUtf8(xprop.readAllStandardOutput());
    demo.terminate();
    demo.waitForFinished(5000);
    EXPECT_TRUE(name.contains(QStringLiteral("带色彩恢复的多尺度Retinex"))) << name.toStdString();
}
