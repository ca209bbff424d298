// What the tests of the window share: files and pictures, the window under test with its dialogs replaced, finding its controls.
#pragma once
#include "AddressSpace.h"
#include "files/Metadata.h"
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/FileDialog.h"
#include "platform/TickCount.h"
#include "window/FrmTest.h"
#include "window/Keys.h"
#include "window/Panning.h"

#include "platform/Translations.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QAbstractItemView>
#include <QHeaderView>
#include <QTreeView>
#include <QMap>
#include <QLocale>
#include <QFileInfo>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QUrl>
#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>


// An unreadable or missing file and an empty file both give an empty array, so a caller that must
// tell them apart has to check that the file exists.
inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline std::vector<std::uint8_t> Bytes(const Cimage& img)
{
    return {img.ImageData().begin(), img.ImageData().end()};
}

// The sample picture as the window imports it, then sharpened `times` times.
inline std::vector<std::uint8_t> Expected(const platform::StdPicture& picture, int times, float radius, int amount,
                                   int threshold)
{
    Cimage img;
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void. On
    // a failed load the loop below still runs.
    EXPECT_TRUE(img.LoadPictureFromStdPicture(picture));
    // Each pass sharpens the result of the one before. With `times` 0 the plain import comes back.
    for (int i = 0; i < times; ++i)
        img.UnsharpMask(radius, amount, threshold);
    return Bytes(img);
}

// Each pixel the picture box shows where `like`'s pixels are: at(offset in
// a buffer like it, blue, green, red).
template <class At>
void EachShown(const platform::PictureBox& box, const Cimage& like, At at)
{
    // Picture and surface share their top left corner and scale, so the surface must be at least
    // as wide and high as `like`.
    const QImage& s = box.Surface();
    for (int y = 0; y < like.Height(); ++y)
        for (int x = 0; x < like.Width(); ++x) {
            const QRgb p = s.pixel(x, y);
            // With a stride of 16, pixel (2, 1) is at 16 + 6 = 22. Widening before the
            // multiplication keeps big pictures from overflowing int.
            at(std::size_t(y) * std::size_t(like.Stride()) + 3 * std::size_t(x), std::uint8_t(qBlue(p)),
               std::uint8_t(qGreen(p)), std::uint8_t(qRed(p)));
        }
}

// What the picture box shows, as buffer bytes (B, G, R, row padding zero).
inline std::vector<std::uint8_t> Shown(const platform::PictureBox& box, const Cimage& like)
{
    std::vector<std::uint8_t> out(like.ImageData().size(), 0);
    EachShown(box, like, [&](std::size_t at, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        out[at] = b;
        out[at + 1] = g;
        out[at + 2] = r;
    });
    return out;
}

// Digests (FNV-1a) of the buffer and of what is shown, to compare pictures
// where memory for a copy cannot be had.
inline std::uint64_t Digest(std::uint64_t h, std::uint8_t byte) { return (h ^ byte) * 1099511628211ULL; }
// Row padding is hashed too, and even a zero byte changes the digest. It can therefore be compared
// with ShownDigest only when the stride is exactly 3 * width.
inline std::uint64_t BufferDigest(const Cimage& img)
{
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint8_t b : img.ImageData())
        h = Digest(h, b);
    return h;
}
inline std::uint64_t ShownDigest(const platform::PictureBox& box, const Cimage& like)
{
    std::uint64_t h = 14695981039346656037ULL;
    EachShown(box, like, [&](std::size_t, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        // Blue, green, red is the byte order of the buffer; another order would give another
        // digest for the same picture.
        h = Digest(Digest(Digest(h, b), g), r);
    });
    return h;
}

// Clears the row padding in its own copy, so that a buffer can be compared with Shown. At width 5
// and stride 16, byte 15 of each row is cleared.
inline std::vector<std::uint8_t> PixelsOnly(std::vector<std::uint8_t> bytes, const Cimage& like)
{
    for (int y = 0; y < like.Height(); ++y)
        std::memset(bytes.data() + y * like.Stride() + 3 * like.Width(), 0, like.Stride() - 3 * like.Width());
    return bytes;
}

inline void SendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // `button` is the one that changed, `buttons` those held during the event. sendEvent delivers
    // before it returns, so the event can live on the stack.
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// The names a file dialog lists, once its folder is read.
inline QStringList Listed(QFileDialog* dialog)
{
    // The dialog's file model reads folders in the background; this wait keeps the event loop
    // running so that the rows can arrive.
    QTest::qWait(300);
    QStringList names;
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    if (!view)
        return names;
    // The model holds more of the file system than the folder shown, so only the rows below the
    // view's root are read.
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    return names;
}

class Window : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        platform::SetOpenFileChooser([this](const platform::OpenFileRequest& r) {
            requests.push_back(r);
            // Runs before `chosen` is read, so the hook can still change the answer, or look at
            // the program while the dialog would be open.
            if (whileChoosing)
                whileChoosing();
            return chosen;
        });
        frm = std::make_unique<FrmTest>();
        // Set before Show, so that errors raised while showing are recorded too.
        frm->ReportError = [this](const QString& title, const QString& text, const QString& detail) {
            errors.push_back(title + "\n" + text);
            details.push_back(detail);
        };
        frm->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->Form.Widget()));
    }
    // The chooser and ReportError hold `this`. The window is destroyed here because the lists
    // declared after `frm` would otherwise be destroyed before it.
    void TearDown() override
    {
        platform::SetOpenFileChooser({});
        platform::SetTickSource({});
        frm.reset();
    }
    QString Picture(const char* name, int w, int h)
    {
        QImage image(w, h, QImage::Format_RGB32);
        // Colours vary with position and wrap at 256: pixel (40, 10) has red 280 & 255 = 24, green
        // 50 and blue 150.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
        const QString path = dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(image.save(path));
        return path;
    }
    void Open(const QString& path)
    {
        // Must come before the click, as the chooser returns it. It stays set for later clicks.
        chosen = path;
        frm->CmdOpen_Click();
    }
    // Null if no child has that object name; Click needs a name that exists.
    QWidget* Find(const char* name) const
    {
        return frm->Form.Widget()->findChild<QWidget*>(QString::fromLatin1(name));
    }
    QString Label(int i) const { return frm->LblInfo[i]->Caption(); }
    void Click(const char* button) { QTest::mouseClick(Find(button), Qt::LeftButton); }

    QTemporaryDir dir;
    std::unique_ptr<FrmTest> frm;
    QString chosen;
    std::vector<platform::OpenFileRequest> requests;
    std::vector<QString> errors;
    // One entry for each in `errors`, at the same index.
    std::vector<QString> details;
    std::function<void()> whileChoosing;
};
