// The demonstration window, headless: start state, sliders, sharpen and
// restore, opening files through the dialog seam, panning, closing.
#include "AddressSpace.h"
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/FileDialog.h"
#include "platform/TickCount.h"
#include "window/FrmTest.h"
#include "window/Keys.h"
#include "window/Panning.h"
#include "files/Metadata.h"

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

namespace {

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::vector<std::uint8_t> Bytes(const Cimage& img)
{
    return {img.ImageData().begin(), img.ImageData().end()};
}

// The sample picture as the window imports it, then sharpened `times` times.
std::vector<std::uint8_t> Expected(const platform::StdPicture& picture, int times, float radius, int amount,
                                   int threshold)
{
    Cimage img;
    EXPECT_TRUE(img.LoadPictureFromStdPicture(picture));
    for (int i = 0; i < times; ++i)
        img.UnsharpMask(radius, amount, threshold);
    return Bytes(img);
}

// What the picture box shows, as buffer bytes (B, G, R, row padding zero).
std::vector<std::uint8_t> Shown(const platform::PictureBox& box, const Cimage& like)
{
    std::vector<std::uint8_t> out(like.ImageData().size(), 0);
    const QImage& s = box.Surface();
    for (int y = 0; y < like.Height(); ++y)
        for (int x = 0; x < like.Width(); ++x) {
            const QRgb p = s.pixel(x, y);
            std::uint8_t* o = out.data() + y * like.Stride() + 3 * x;
            o[0] = std::uint8_t(qBlue(p));
            o[1] = std::uint8_t(qGreen(p));
            o[2] = std::uint8_t(qRed(p));
        }
    return out;
}

std::vector<std::uint8_t> PixelsOnly(std::vector<std::uint8_t> bytes, const Cimage& like)
{
    for (int y = 0; y < like.Height(); ++y)
        std::memset(bytes.data() + y * like.Stride() + 3 * like.Width(), 0, like.Stride() - 3 * like.Width());
    return bytes;
}

void SendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class Window : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        platform::SetOpenFileChooser([this](const platform::OpenFileRequest& r) {
            requests.push_back(r);
            if (whileChoosing)
                whileChoosing();
            return chosen;
        });
        frm = std::make_unique<FrmTest>();
        frm->ReportError = [this](const QString& title, const QString& text, const QString& detail) {
            errors.push_back(title + "\n" + text);
            details.push_back(detail);
        };
        frm->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->Form.Widget()));
    }
    void TearDown() override
    {
        platform::SetOpenFileChooser({});
        platform::SetTickSource({});
        frm.reset();
    }
    QString Picture(const char* name, int w, int h)
    {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
        const QString path = dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(image.save(path));
        return path;
    }
    void Open(const QString& path)
    {
        chosen = path;
        frm->CmdOpen_Click();
    }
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
    std::vector<QString> details;
    std::function<void()> whileChoosing;
};

}  // namespace

TEST_F(Window, StartsWithTheSampleCentredAndTheStartValues)
{
    EXPECT_EQ(frm->Form.Caption(), QStringLiteral("带色彩恢复的多尺度Retinex"));
    EXPECT_EQ(Label(0), QStringLiteral("半径"));
    EXPECT_EQ(Label(1), "50");
    EXPECT_EQ(Label(2), "50");
    EXPECT_EQ(Label(3), QStringLiteral("数量"));
    EXPECT_EQ(Label(4), "0");
    EXPECT_EQ(Label(5), QStringLiteral("阈值"));
    EXPECT_EQ(frm->Container.ScaleWidth(), 1083.0f);
    EXPECT_EQ(frm->Container.ScaleHeight(), 541.0f);
    EXPECT_EQ(frm->Pic.Left(), 285.5f);
    EXPECT_EQ(frm->Pic.Top(), 78.5f);
    EXPECT_EQ(frm->Pic.ScaleWidth(), 512.0f);
    EXPECT_EQ(frm->Pic.ScaleHeight(), 384.0f);
    ASSERT_TRUE(frm->Img);
    EXPECT_EQ(frm->Img->Width(), 512);
    EXPECT_EQ(frm->Img->Height(), 384);
    EXPECT_EQ(frm->Pic.Picture(), frm->PicS.Picture());
    // The buffer holds exactly what the box shows.
    EXPECT_EQ(PixelsOnly(Bytes(*frm->Img), *frm->Img), Shown(frm->Pic, *frm->Img));
    EXPECT_FALSE(Find("PicS")->isVisible());
    EXPECT_EQ(frm->Form.Widget()->windowFlags() & Qt::WindowMaximizeButtonHint, 0);
    EXPECT_TRUE(frm->Form.Widget()->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(frm->Form.Widget()->windowIcon().isNull());
}

TEST_F(Window, ControlsStandWhereTheyBelongAndStayOnResize)
{
    const struct {
        const char* name;
        QRect geometry;
    } controls[] = {
        {"Container", {8, 8, 1087, 545}},   {"PicS", {272, 600, 40, 48}},      {"CmdOpen", {8, 560, 129, 25}},
        {"CmdReset", {136, 560, 121, 25}},  {"CmdMSRCR", {8, 592, 249, 25}},   {"Picture1", {280, 560, 777, 73}},
        {"MaxScale", {56, 0, 281, 25}},     {"ScaleAmount", {448, 0, 265, 25}}, {"Dynamic", {56, 40, 281, 25}},
        {"Pic", {285, 78, 512, 384}},
    };
    const QPoint labels[6] = {{0, 8}, {344, 8}, {720, 8}, {384, 8}, {344, 48}, {0, 48}};
    for (QSize size : {QSize(1104, 634), QSize(600, 400), QSize(1500, 900)}) {
        frm->Form.Widget()->resize(size);
        QApplication::processEvents();
        for (const auto& c : controls)
            EXPECT_EQ(Find(c.name)->geometry(), c.geometry) << c.name << " at " << size.width();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(frm->LblInfo[i]->Widget()->pos(), labels[i]) << i;
    }
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdMSRCR"))->text(), QStringLiteral("ZOQ锐化"));
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdOpen"))->text(), QStringLiteral("选择图像"));
    EXPECT_EQ(static_cast<QPushButton*>(Find("CmdReset"))->text(), QStringLiteral("恢复图像"));
}

TEST_F(Window, FocusMovesInTheWindowsOrder)
{
    const std::vector<QString> order{"Container", "Pic",         "CmdOpen", "CmdMSRCR", "Picture1",
                                     "MaxScale",  "ScaleAmount", "Dynamic", "CmdReset"};
    Find("Container")->setFocus();
    std::vector<QString> seen{QApplication::focusWidget()->objectName()};
    for (std::size_t i = 1; i < order.size() + 1; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen.push_back(QApplication::focusWidget()->objectName());
    }
    std::vector<QString> expected = order;
    expected.push_back("Container");  // and round again
    EXPECT_EQ(seen, expected);
    for (const char* button : {"CmdOpen", "CmdReset", "CmdMSRCR"})
        EXPECT_FALSE(static_cast<QPushButton*>(Find(button))->isDefault());
}

TEST_F(Window, SliderLabelsFollowTheThumbKeysAndTrough)
{
    auto* bar = static_cast<QScrollBar*>(Find("MaxScale"));
    int changes = 0, scrolls = 0;
    frm->MaxScale.Change = [&] { ++changes; frm->MaxScale_Change(); };
    frm->MaxScale.Scroll = [&] { ++scrolls; frm->MaxScale_Scroll(); };

    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = Qt::Horizontal;
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.subControls = QStyle::SC_All;
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
    QPointF at = thumb.center();
    SendMouse(bar, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    std::vector<int> values;
    for (int step = 0; step < 60 && bar->value() < 512; ++step) {
        at.rx() += 5;
        SendMouse(bar, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(Label(1), QString::number(bar->value()));
        values.push_back(bar->value());
    }
    EXPECT_EQ(bar->value(), 512);
    EXPECT_GT(scrolls, 10);
    EXPECT_EQ(changes, 0);
    SendMouse(bar, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Label(1), "512");

    // Arrow keys and page keys step by one.
    auto* amount = static_cast<QScrollBar*>(Find("ScaleAmount"));
    amount->setFocus();
    QTest::keyClick(amount, Qt::Key_Right);
    EXPECT_EQ(Label(2), "51");
    QTest::keyClick(amount, Qt::Key_PageDown);
    EXPECT_EQ(Label(2), "52");
    QTest::keyClick(amount, Qt::Key_Left);
    QTest::keyClick(amount, Qt::Key_PageUp);
    EXPECT_EQ(Label(2), "50");
    QTest::keyClick(amount, Qt::Key_End);
    EXPECT_EQ(Label(2), "500");
    auto* threshold = static_cast<QScrollBar*>(Find("Dynamic"));
    threshold->setFocus();
    QTest::keyClick(threshold, Qt::Key_Home);
    QTest::keyClick(threshold, Qt::Key_Right);
    EXPECT_EQ(Label(4), "1");
    EXPECT_EQ(frm->Dynamic.Value(), 1);
}

TEST_F(Window, SharpeningTwiceCompoundsWithTheSliderValues)
{
    frm->MaxScale.SetValue(1);
    frm->ScaleAmount.SetValue(500);
    frm->Dynamic.SetValue(0);
    Click("CmdMSRCR");
    EXPECT_EQ(Bytes(*frm->Img), Expected(frm->PicS.Picture(), 1, 1.0f, 500, 0));
    Click("CmdMSRCR");
    const std::vector<std::uint8_t> twice = Expected(frm->PicS.Picture(), 2, 1.0f, 500, 0);
    EXPECT_EQ(Bytes(*frm->Img), twice);
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(twice, *frm->Img));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^计算用时[0-9]+ms$")).match(frm->Form.Caption()).hasMatch())
        << frm->Form.Caption().toStdString();
    // The pristine picture is untouched.
    EXPECT_EQ(frm->PicS.Picture()->Image(), LoadSample()->Image());
}

TEST_F(Window, TitleShowsTheReportedMilliseconds)
{
    for (auto [start, end, title] : {std::tuple{1000u, 2234u, "计算用时1234ms"}, std::tuple{77u, 77u, "计算用时0ms"},
                                     std::tuple{0xFFFFFF00u, 0x10u, "计算用时272ms"}}) {
        bool first = true;
        platform::SetTickSource([&] { return std::exchange(first, false) ? start : end; });
        Click("CmdMSRCR");
        EXPECT_EQ(frm->Form.Caption(), QString::fromUtf8(title));
    }
}

TEST_F(Window, RestoreBringsBackThePristinePictureWhereItWasDragged)
{
    Open(Picture("wide.png", 2000, 1000));
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {600, 300}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {500, 280}, Qt::NoButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseButtonRelease, {500, 280}, Qt::LeftButton, Qt::NoButton);
    const float left = frm->Pic.Left(), top = frm->Pic.Top();
    EXPECT_EQ(left, -558.5f);
    EXPECT_EQ(top, -249.5f);
    const std::vector<std::uint8_t> pristine = Bytes(*frm->Img);
    Click("CmdMSRCR");
    const QString title = frm->Form.Caption();
    ASSERT_NE(Bytes(*frm->Img), pristine);
    Click("CmdReset");
    EXPECT_EQ(Bytes(*frm->Img), pristine);
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(pristine, *frm->Img));
    EXPECT_EQ(frm->Pic.Picture(), frm->PicS.Picture());
    EXPECT_EQ(frm->Pic.Left(), left);
    EXPECT_EQ(frm->Pic.Top(), top);
    EXPECT_EQ(frm->Form.Caption(), title);
}

TEST_F(Window, OpenAsksForTheImageFilesAndCentresThePicture)
{
    struct Case {
        int w, h;
        float left, top;
    };
    const std::vector<Case> cases{
        {83, 41, 500, 250},       // equal margins
        {84, 42, 499.5, 249.5},   // an odd difference ends in .5
        {2000, 1000, -458.5, -229.5},
        {1083, 541, 0, 0},
    };
    for (const Case& c : cases) {
        Open(Picture("p.bmp", c.w, c.h));
        EXPECT_EQ(frm->Pic.Left(), c.left) << c.w;
        EXPECT_EQ(frm->Pic.Top(), c.top) << c.w;
        EXPECT_EQ(frm->Img->Width(), c.w);
        EXPECT_EQ(frm->Img->Height(), c.h);
        EXPECT_EQ(frm->Pic.ScaleWidth(), float(c.w));
        EXPECT_NE(frm->Pic.Picture(), frm->PicS.Picture());  // two separate pictures
        EXPECT_EQ(frm->Pic.Picture()->Image(), frm->PicS.Picture()->Image());
        EXPECT_EQ(PixelsOnly(Bytes(*frm->Img), *frm->Img), Shown(frm->Pic, *frm->Img));
    }
    ASSERT_FALSE(requests.empty());
    const platform::OpenFileRequest& r = requests.front();
    EXPECT_EQ(r.title, QStringLiteral("选择图像"));
    EXPECT_TRUE(r.initialFolder.isEmpty());  // no file opened yet
    ASSERT_EQ(r.filters.size(), 3);
    EXPECT_EQ(r.filters[0].description, "All Suppported Images ");
    EXPECT_EQ(r.filters[0].patterns, QStringList({"*.bmp", "*.jpg"}));
    EXPECT_EQ(r.filters[1].description, "BMP Images");
    EXPECT_EQ(r.filters[1].patterns, QStringList({"*.bmp"}));
    EXPECT_EQ(r.filters[2].description, "JPG Images");
    EXPECT_EQ(r.filters[2].patterns, QStringList({"*.jpg"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(Window, OpeningTheShownFileAgainLosesTheSharpening)
{
    const QString path = Picture("again.png", 300, 200);
    Open(path);
    const std::vector<std::uint8_t> fresh = Bytes(*frm->Img);
    Click("CmdMSRCR");
    const QString title = frm->Form.Caption();
    Open(QStringLiteral("  ") + path + QStringLiteral("  "));  // the dialog's blanks are trimmed
    EXPECT_EQ(Bytes(*frm->Img), fresh);
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(fresh, *frm->Img));
    EXPECT_EQ(frm->Form.Caption(), title);  // the title keeps the last time
    EXPECT_EQ(frm->MaxScale.Value(), 50);
}

TEST_F(Window, CancelOrAFileThatCannotBeOpenedChangesNothing)
{
    Open(Picture("big.png", 1500, 900));
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {700, 400}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {690, 395}, Qt::NoButton, Qt::LeftButton);
    Click("CmdMSRCR");
    frm->MaxScale.SetValue(7);

    QFile bad(dir.filePath("broken.jpg"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("\xFF\xD8\xFF\xE0 not really a jpeg");
    bad.close();
    const auto before = std::make_tuple(frm->Pic.Left(), frm->Pic.Top(), frm->Pic.Picture(), frm->PicS.Picture(),
                                        Bytes(*frm->Img), frm->Form.Caption(), frm->MaxScale.Value(), Label(1));
    const QImage shown = frm->Pic.Surface();
    const std::size_t errorsBefore = errors.size();
    // A pipe picked in the dialog: refused at once, never waited on.
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("pipe.jpg")).constData(), 0600), 0);
    for (const QString& path : {QString(), dir.filePath("broken.jpg"), dir.filePath("nothing-here.bmp"), dir.path(),
                                dir.filePath(QString(260, QLatin1Char('x')) + ".bmp"), dir.filePath("pipe.jpg")}) {
        Open(path);
        EXPECT_EQ(std::make_tuple(frm->Pic.Left(), frm->Pic.Top(), frm->Pic.Picture(), frm->PicS.Picture(),
                                  Bytes(*frm->Img), frm->Form.Caption(), frm->MaxScale.Value(), Label(1)),
                  before)
            << path.toStdString();
        EXPECT_EQ(frm->Pic.Surface(), shown);
    }
    // Cancel says nothing; the five bad files say why (a path of over 254
    // characters is opened like any other: here its name is too long).
    ASSERT_EQ(errors.size(), errorsBefore + 5);
    EXPECT_TRUE(errors[errorsBefore].contains("broken.jpg")) << errors[errorsBefore].toStdString();
    EXPECT_TRUE(errors[errorsBefore].startsWith(QStringLiteral("选择图像\n无法打开图像文件")));
    EXPECT_TRUE(errors[errorsBefore + 1].contains(QStringLiteral("文件不存在")));
    EXPECT_TRUE(errors[errorsBefore + 2].contains(QStringLiteral("文件夹")));
    EXPECT_TRUE(errors[errorsBefore + 3].contains(QStringLiteral("文件名太长"))) << errors[errorsBefore + 3].toStdString();
    EXPECT_TRUE(errors[errorsBefore + 4].contains(QStringLiteral("不是普通文件"))) << errors[errorsBefore + 4].toStdString();
    // A name with a newline is shown escaped, on the line the name has.
    Open(dir.filePath("two\nlines.bmp"));
    ASSERT_EQ(errors.size(), errorsBefore + 6);
    EXPECT_TRUE(errors.back().contains(QStringLiteral("two\\nlines.bmp"))) << errors.back().toStdString();
    EXPECT_FALSE(errors.back().contains(QStringLiteral("two\nlines"))) << errors.back().toStdString();
}

// When memory runs out, a restore or a sharpening says so and leaves
// everything as it was: the buffer, the picture shown, its place, the title.
// Run in a child process under an address-space limit just above what it
// already uses.
TEST_F(Window, MemoryThatRunsOutLeavesTheWindowAsItWas)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    Open(Picture("large.png", 3000, 2000));
    Click("CmdMSRCR");
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {700, 400}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {650, 380}, Qt::NoButton, Qt::LeftButton);
    ASSERT_TRUE(errors.empty());

    const pid_t child = fork();
    if (child == 0) {
        int failed = 0;
        auto check = [&failed](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "not as it was: %s\n", what);
                failed = 1;
            }
        };
        const Cimage* buffer = frm->Img.get();
        const auto state = [&] {
            return std::make_tuple(frm->Img.get(), Bytes(*frm->Img), frm->Pic.Picture(), frm->PicS.Picture(),
                                   frm->Pic.Left(), frm->Pic.Top(), frm->Form.Caption(),
                                   Shown(frm->Pic, *frm->Img));
        };
        const auto before = state();
        // Every thread the sharpening asks for needs work memory of its own.
        filters::SetThreadCount(64);
        testpic::LimitAddressSpace(rlim_t(8) << 20);

        Click("CmdReset");
        check(errors.size() == 1 && errors[0].startsWith(QStringLiteral("恢复图像\n内存不足")), "restore's message");
        check(state() == before, "restore");
        Click("CmdMSRCR");
        check(errors.size() == 2 && errors[1].startsWith(QStringLiteral("ZOQ锐化\n内存不足")), "sharpen's message");
        check(state() == before, "sharpen");
        check(frm->Img.get() == buffer, "the same buffer");
        if (failed)
            for (const QString& e : errors)
                std::fprintf(stderr, "reported: %s\n", e.toUtf8().constData());
        _exit(failed);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ctrl+S: the save dialog, then the picture as it is now, written the way
// unsharp writes it: the same bytes for the same presses from the same file.
TEST_F(Window, SaveKeepsThePictureAsItIsNow)
{
    const QString photo = Picture("photo.png", 300, 200);
    Open(photo);
    std::vector<platform::SaveFileRequest> asked;
    platform::SaveFileChoice answer;
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest& r) {
        asked.push_back(r);
        return answer;
    });
    struct Unset {
        ~Unset() { platform::SetSaveFileChooser({}); }
    } unset;
    auto save = [&](const QString& path, int filter) {
        answer = {path, filter};
        frm->Form.Widget()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
        QTest::keyClick(frm->Form.Widget(), Qt::Key_S, Qt::ControlModifier);
    };
    auto unsharp = [](const QString& in, const QString& out) {
        return QProcess::execute(QStringLiteral(UNSHARP_EXE), {in, out});
    };

    Click("CmdMSRCR");
    Click("CmdMSRCR");
    const QString title = frm->Form.Caption();
    const std::vector<std::uint8_t> buffer = Bytes(*frm->Img);
    save(dir.filePath("twice.png"), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("保存图像"));
    ASSERT_EQ(asked[0].filters.size(), 3);
    EXPECT_EQ(asked[0].filters[0].patterns, QStringList{"*.png"});
    EXPECT_EQ(asked[0].filters[1].patterns, QStringList({"*.jpg", "*.jpeg"}));
    EXPECT_EQ(asked[0].filters[2].patterns, QStringList{"*.bmp"});
    EXPECT_EQ(asked[0].initialPath, dir.filePath("photo-sharpened.png"));  // beside the opened file
    ASSERT_EQ(unsharp(photo, dir.filePath("once.png")), 0);
    ASSERT_EQ(unsharp(dir.filePath("once.png"), dir.filePath("by-command.png")), 0);
    EXPECT_EQ(ReadFile(dir.filePath("twice.png")), ReadFile(dir.filePath("by-command.png")));
    // BMP likewise; a name without the filter's extension gets it.
    save(dir.filePath("twice"), 2);
    ASSERT_EQ(unsharp(dir.filePath("once.png"), dir.filePath("by-command.bmp")), 0);
    EXPECT_EQ(ReadFile(dir.filePath("twice.bmp")), ReadFile(dir.filePath("by-command.bmp")));
    // Saving changes nothing in the window.
    EXPECT_EQ(Bytes(*frm->Img), buffer);
    EXPECT_EQ(frm->Form.Caption(), title);
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();

    // After a restore, the picture as loaded is saved.
    Click("CmdReset");
    save(dir.filePath("restored.png"), 0);
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE), {"--amount", "0", photo, dir.filePath("plain.png")}), 0);
    EXPECT_EQ(ReadFile(dir.filePath("restored.png")), ReadFile(dir.filePath("plain.png")));

    // A save that fails says why in Chinese, with the command's message as
    // details, and changes nothing.
    save(dir.filePath("no-such-folder/x.png"), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("保存图像\n无法保存图像文件"))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("文件夹不存在"))) << errors[0].toStdString();
    EXPECT_TRUE(details[0].contains("cannot write (No such file or directory)")) << details[0].toStdString();
    // Cancel: nothing at all.
    save(QString(), 0);
    EXPECT_EQ(errors.size(), 1u);
}

// A file dropped on the window opens exactly as through the open button.
TEST_F(Window, ADroppedFileOpensAsThroughTheDialog)
{
    auto drop = [this](const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QWidget* form = frm->Form.Widget();
        const QPoint at(500, 300);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form, &enter);
        QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form, &event);
    };
    drop(Picture("dropped.png", 640, 300));
    ASSERT_EQ(frm->Img->Width(), 640);
    EXPECT_EQ(frm->Img->Height(), 300);
    EXPECT_EQ(frm->OpenedFile, dir.filePath("dropped.png"));
    Cimage fresh;
    ASSERT_TRUE(fresh.LoadPictureFromStdPicture(frm->PicS.Picture()));
    EXPECT_EQ(Bytes(*frm->Img), Bytes(fresh));
    EXPECT_EQ(frm->Pic.Left(), (1083.0f - 640) / 2);
    // A bad file dropped: the open command's message, nothing changed.
    const std::vector<std::uint8_t> before = Bytes(*frm->Img);
    drop(dir.filePath("not-there.jpg"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("选择图像\n无法打开图像文件"))) << errors[0].toStdString();
    EXPECT_EQ(Bytes(*frm->Img), before);
}

// Holding the backslash key shows the picture as loaded; letting go shows
// the current one. Nothing else changes.
TEST_F(Window, CompareKeyShowsThePictureAsLoadedWhileHeld)
{
    Open(Picture("compare.png", 400, 300));
    Click("CmdMSRCR");
    QWidget* slider = Find("ScaleAmount");
    slider->setFocus();
    const auto state = [&] {
        return std::make_tuple(Bytes(*frm->Img), frm->Form.Caption(), frm->Pic.Left(), frm->Pic.Top(),
                               frm->ScaleAmount.Value(), QApplication::focusWidget(), frm->Pic.Picture());
    };
    const auto before = state();
    const QImage sharpened = frm->Pic.Interior()->grab().toImage();
    QTest::keyPress(slider, Qt::Key_Backslash);
    EXPECT_EQ(frm->Pic.ShownInstead(), frm->PicS.Picture());
    const QImage held = frm->Pic.Interior()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(held.copy(0, 0, 400, 300), frm->PicS.Picture()->Image().convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(state(), before);
    // The key's auto-repeat changes nothing either.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"), true);
    QApplication::sendEvent(slider, &repeat);
    EXPECT_EQ(state(), before);
    QTest::keyRelease(slider, Qt::Key_Backslash);
    EXPECT_EQ(frm->Pic.ShownInstead(), nullptr);
    EXPECT_EQ(frm->Pic.Interior()->grab().toImage(), sharpened);
    EXPECT_EQ(state(), before);
    // The right button keeps its meaning: none.
    const float startX = frm->StartX;
    SendMouse(frm->Pic.Interior(), QEvent::MouseButtonPress, {50, 60}, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(frm->StartX, startX);
    EXPECT_EQ(state(), before);
}

// Every Tab stop shows that it has the focus; Enter presses a focused
// button as Space does.
TEST_F(Window, EveryTabStopShowsItsFocusAndEnterPressesButtons)
{
    QWidget* ring = frm->Form.Widget()->findChild<QWidget*>("FocusRing");
    ASSERT_NE(ring, nullptr);
    frm->Form.Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
    const char* order[] = {"Container", "Pic", "CmdOpen", "CmdMSRCR", "Picture1", "MaxScale", "ScaleAmount",
                           "Dynamic", "CmdReset"};
    std::map<std::string, QImage> unfocused;
    for (const char* name : order)
        unfocused[name] = Find(name)->grab().toImage();
    Find("CmdReset")->setFocus();
    // Walked with the Tab key, as a user does.
    for (const char* name : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* w = Find(name);
        ASSERT_EQ(QApplication::focusWidget(), w) << name;
        if (qobject_cast<QPushButton*>(w)) {
            // A button's own look shows its focus.
            EXPECT_FALSE(ring->isVisible()) << name;
            EXPECT_NE(w->grab().toImage(), unfocused[name]) << name;
            continue;
        }
        // Elsewhere the ring, over the part of the control that is in view.
        ASSERT_TRUE(ring->isVisible()) << name;
        QRect shown(w->mapTo(frm->Form.Widget(), QPoint(0, 0)), w->size());
        if (w->parentWidget() == frm->Container.Interior())
            shown &= QRect(frm->Container.Interior()->mapTo(frm->Form.Widget(), QPoint(0, 0)),
                           frm->Container.Interior()->size());
        // Around it, not on it.
        EXPECT_EQ(ring->geometry(), shown.adjusted(-2, -2, 2, 2) & frm->Form.Widget()->rect()) << name;
        const QImage look = frm->Form.Widget()->grab(ring->geometry()).toImage();
        EXPECT_EQ(look.pixelColor(0, 0), ring->palette().color(QPalette::Highlight)) << name;
    }
    const QString title = frm->Form.Caption();
    Find("CmdMSRCR")->setFocus();
    QTest::keyClick(Find("CmdMSRCR"), Qt::Key_Return);
    EXPECT_NE(frm->Form.Caption(), title);
    const std::vector<std::uint8_t> sharpened = Bytes(*frm->Img);
    Find("CmdReset")->setFocus();
    QTest::keyClick(Find("CmdReset"), Qt::Key_Enter);
    EXPECT_NE(Bytes(*frm->Img), sharpened);
}

// Qt's own texts are Chinese too: a message box's button reads 确定.
TEST(WindowTexts, MessageBoxButtonsReadChinese)
{
    ASSERT_TRUE(platform::InstallChineseTranslations()) << "Qt's Chinese translations are not installed";
    QMessageBox box(QMessageBox::Warning, QStringLiteral("标题"), QStringLiteral("文字"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}

// The program answers --help and --version without a display, and says in
// one line that it needs one instead of aborting.
TEST(WindowProgram, RunsWithoutADisplayAsFarAsItCan)
{
    auto run = [](const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(UNSHARP_DEMO_EXE), args);
        p.waitForFinished(20000);
        return std::make_tuple(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                               QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()));
    };
    const auto [helpStatus, help, helpErr] = run({"--help"});
    EXPECT_EQ(helpStatus, 0);
    EXPECT_TRUE(help.contains("unsharp-demo [FILE]")) << help.toStdString();
    for (const char* key : {"Ctrl+S", "Ctrl+Z", "Ctrl+Y", "Ctrl+0", "Ctrl+1", "Ctrl++", "Ctrl+wheel", "\\ (held)"})
        EXPECT_TRUE(help.contains(QLatin1String(key))) << key;
    const auto [versionStatus, version, versionErr] = run({"--version"});
    EXPECT_EQ(versionStatus, 0);
    EXPECT_TRUE(version.startsWith("unsharp-demo ")) << version.toStdString();
    const auto [status, out, err] = run({});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.contains("no display")) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
}

TEST(Panning, StepArithmeticTable)
{
    struct Case {
        float at, proposed, viewport, picture;
        std::optional<float> result;
    };
    const std::vector<Case> cases{
        {-458.5f, 141.5f, 1083, 2000, 0.0f},       // a gap at the near edge: clamped
        {0, -916, 1083, 2000, -916.0f},            // within the range: taken
        {-916, -918, 1083, 2000, std::nullopt},    // past the far edge: refused, one short
        {-916, -917, 1083, 2000, -917.0f},
        {285.5f, 100, 1083, 512, std::nullopt},    // narrower than the viewport: never moves
        {0, -1, 1083, 1083, std::nullopt},         // exactly as wide: stays at 0
        {0, 5, 1083, 1083, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window::PanStep(c.at, c.proposed, c.viewport, c.picture), c.result) << c.at << " " << c.proposed;
}

TEST_F(Window, DraggingFollowsTheClampedAndRefusedLimits)
{
    Open(Picture("pan.png", 2000, 1000));
    ASSERT_EQ(frm->Pic.Left(), -458.5f);
    ASSERT_EQ(frm->Pic.Top(), -229.5f);
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {500, 300}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(frm->StartX, 500.0f);
    // A right press alone leaves the grab point.
    SendMouse(pic, QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(frm->StartX, 500.0f);
    // Left and right together: nothing moves.
    SendMouse(pic, QEvent::MouseMove, {400, 250}, Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(frm->Pic.Left(), -458.5f);
    // Proposes 141.5: clamped to the edge.
    SendMouse(pic, QEvent::MouseMove, {1100, 300}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(frm->NewLeft, 141.5f);
    EXPECT_EQ(frm->Pic.Left(), 0.0f);
    EXPECT_EQ(Find("Pic")->x(), 0);
    // Proposes -916: taken; then -918: refused, while its vertical part is done.
    SendMouse(pic, QEvent::MouseMove, {-416, 300}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(frm->Pic.Left(), -916.0f);
    SendMouse(pic, QEvent::MouseMove, {498, 290}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(frm->NewLeft, -918.0f);
    EXPECT_EQ(frm->Pic.Left(), -916.0f);
    EXPECT_EQ(frm->Pic.Top(), -239.5f);
    // No button: nothing.
    SendMouse(pic, QEvent::MouseMove, {0, 0}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(frm->Pic.Left(), -916.0f);
}

TEST_F(Window, TheSampleDoesNotMoveWhenDragged)
{
    QWidget* pic = frm->Pic.Interior();
    SendMouse(pic, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {20, 30}, Qt::NoButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(frm->Pic.Left(), 285.5f);
    EXPECT_EQ(frm->Pic.Top(), 78.5f);
}

TEST_F(Window, ClosingReleasesTheBufferOnce)
{
    const int bitmaps = platform::LiveBitmapCount();
    const int contexts = platform::LiveMemoryContextCount();
    frm->Form.Close();
    EXPECT_EQ(frm->Img, nullptr);
    EXPECT_EQ(platform::LiveBitmapCount(), bitmaps - 1);
    EXPECT_EQ(platform::LiveMemoryContextCount(), contexts - 1);
    frm->Form_Unload();  // a second release does nothing
    EXPECT_EQ(platform::LiveBitmapCount(), bitmaps - 1);
    Click("CmdMSRCR");   // and nothing crashes after it
}

// The names a file dialog lists, once its folder is read.
QStringList Listed(QFileDialog* dialog)
{
    QTest::qWait(300);
    QStringList names;
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    if (!view)
        return names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    return names;
}

// The save dialog itself: the types as they read, the offered name's
// extension following the type chosen, and the file written in that type.
TEST_F(Window, TheSaveDialogNamesFilesByTheirType)
{
    Open(Picture("coffee.png", 120, 80));
    ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(dir.filePath("UPPER.PNG")));
    QStringList types, names;
    QStringList listed;
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        types = dialog->nameFilters();
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* type = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(type, nullptr);
        names << edit->text();
        for (int step : {1, 1, -2}) {  // JPEG, BMP, back to PNG, chosen by key as a user does
            QTest::keyClick(type, step > 0 ? Qt::Key_Down : Qt::Key_Up);
            if (step < 0)
                QTest::keyClick(type, Qt::Key_Up);
            names << edit->text();
        }
        QTest::keyClick(type, Qt::Key_Down);  // JPEG
        // What the list shows under JPEG: none of the PNGs; under PNG (later) the capital one too.
        listed = Listed(dialog);
        QTest::keyClick(edit, Qt::Key_Return);  // 保存
    });
    frm->Form_Save();
    EXPECT_EQ(types, QStringList({"PNG (*.png)", "JPEG (*.jpg *.jpeg)", "BMP (*.bmp)"}));
    EXPECT_EQ(names, QStringList({"coffee-sharpened.png", "coffee-sharpened.jpg", "coffee-sharpened.bmp",
                                  "coffee-sharpened.png"}));
    EXPECT_FALSE(listed.contains("UPPER.PNG")) << listed.join(' ').toStdString();
    QFile written(dir.filePath("coffee-sharpened.jpg"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << "not written under the name offered";
    EXPECT_TRUE(written.read(2) == QByteArray("\xFF\xD8", 2));
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();

    // Under PNG the list shows a PNG whatever the case of its name.
    listed.clear();
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        listed = Listed(dialog);
        dialog->reject();
    });
    frm->Form_Save();
    EXPECT_TRUE(listed.contains("UPPER.PNG")) << listed.join(' ').toStdString();
}

// A typed name with one of the types' extensions is written in that type
// under exactly that name, whatever type is selected; one without gets the
// selected type's.
TEST_F(Window, ATypedExtensionDecidesTheType)
{
    Open(Picture("photo.png", 90, 60));
    platform::SaveFileChoice answer;
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) { return answer; });
    struct Unset {
        ~Unset() { platform::SetSaveFileChooser({}); }
    } unset;
    const struct {
        const char* typed;
        int type;
        const char* written;
        QByteArray magic;
    } cases[] = {
        {"x.jpg", 0, "x.jpg", QByteArray("\xFF\xD8", 2)},
        {"y.PNG", 2, "y.PNG", QByteArray("\x89PNG", 4)},
        {"z.bmp", 1, "z.bmp", QByteArray("BM")},
        {"plain", 1, "plain.jpg", QByteArray("\xFF\xD8", 2)},
        {"w.tiff", 0, "w.tiff.png", QByteArray("\x89PNG", 4)},
    };
    for (const auto& c : cases) {
        answer = {dir.filePath(c.typed), c.type};
        frm->Form_Save();
        QFile f(dir.filePath(c.written));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.typed << ": not written as " << c.written;
        EXPECT_EQ(f.read(c.magic.size()), c.magic) << c.typed;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("x.jpg.png")));
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// The open dialog starts where the last file was opened or saved; a path
// of more than 254 characters opens like any other.
TEST_F(Window, TheOpenDialogRemembersTheFolderAndTakesLongPaths)
{
    QString deep = dir.path();
    while (deep.size() < 280)
        deep += QStringLiteral("/a-folder-with-a-long-name");
    ASSERT_TRUE(QDir().mkpath(deep));
    QImage image(70, 50, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString far = deep + QStringLiteral("/far.png");
    ASSERT_TRUE(image.save(far));
    ASSERT_GT(far.size(), 254);
    Open(far);
    EXPECT_EQ(frm->Img->Width(), 70) << "a long path was not opened";
    EXPECT_EQ(frm->OpenedFile, far);
    Open(QString());  // cancel
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].initialFolder, deep);

    QTemporaryDir other;
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{other.filePath("saved.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    Open(QString());
    EXPECT_EQ(requests.back().initialFolder, other.path());
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// The keypad's Enter presses a focused button as Return and Space do.
TEST_F(Window, KeypadEnterPressesTheFocusedButton)
{
    QWidget* button = Find("CmdMSRCR");
    button->setFocus();
    const QString before = frm->Form.Caption();
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_NE(frm->Form.Caption(), before);
    EXPECT_TRUE(frm->Form.Caption().startsWith(QStringLiteral("计算用时")));
}

// The focus ring lies around the picture, not on it: every pixel of the
// picture still shows.
TEST_F(Window, TheFocusRingLeavesThePictureWhole)
{
    Open(Picture("small.png", 200, 120));
    frm->Form.Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
    QWidget* pic = Find("Pic");
    pic->setFocus();
    QApplication::processEvents();
    auto* ring = frm->Form.Widget()->findChild<QWidget*>(QStringLiteral("FocusRing"));
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(ring->isVisible());
    const QImage screen = frm->Form.Widget()->grab().toImage();
    const QPoint at = pic->mapTo(frm->Form.Widget(), QPoint(0, 0));
    const QImage& surface = frm->Pic.Surface();
    int covered = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x)
            covered += screen.pixel(at.x() + x, at.y() + y) != surface.pixel(x, y);
    EXPECT_EQ(covered, 0);
    const QRect around = QRect(at, QSize(200, 120)).adjusted(-2, -2, 2, 2);
    EXPECT_TRUE(ring->geometry().contains(around)) << ring->geometry().x() << "," << ring->geometry().y();
}

// The window is never smaller than its layout.
TEST_F(Window, TheLeastSizeIsTheLayouts)
{
    QWidget* form = frm->Form.Widget();
    EXPECT_EQ(form->minimumSize(), QSize(1104, 634));
    form->resize(600, 300);
    EXPECT_EQ(form->size(), QSize(1104, 634));
}

// A dropped file is taken as a copy, whatever the source proposes.
TEST_F(Window, ADropIsACopy)
{
    const QString path = Picture("moved.png", 50, 40);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QWidget* form = frm->Form.Widget();
    QDragEnterEvent enter(QPoint(500, 300), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPoint(500, 300), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(form, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_EQ(frm->OpenedFile, path);
    EXPECT_TRUE(QFile::exists(path));
}


// A file named at start is opened once the window is on the screen, not
// before it is painted (a large one takes a while).
TEST(WindowStart, TheWindowIsPaintedBeforeTheFileIsOpened)
{
    QTemporaryDir dir;
    QFile bad(dir.filePath("bad.jpg"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture at all");
    bad.close();
    FrmTest frm;
    struct Painted : QObject {
        bool seen = false;
        bool eventFilter(QObject*, QEvent* e) override
        {
            seen = seen || e->type() == QEvent::Paint;
            return false;
        }
    } painted;
    frm.Form.Widget()->installEventFilter(&painted);
    bool paintedFirst = false, reported = false;
    frm.ReportError = [&](const QString&, const QString&, const QString&) {
        reported = true;
        paintedFirst = painted.seen;
    };
    frm.Show();
    frm.OpenWhenShown(bad.fileName());
    EXPECT_TRUE(reported);
    EXPECT_TRUE(paintedFirst);
    frm.Form.Widget()->removeEventFilter(&painted);
}

// A JPEG stored on its side, as cameras write it: EXIF orientation 6 (the
// stored picture is to be turned a quarter clockwise).
QString SidewaysJpeg(const QString& path, int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 9) & 255, (y * 4) & 255, ((x * y) / 3) & 255));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "jpeg", 95));
    // APP1: "Exif", a little-endian TIFF header, one IFD entry (0x0112, SHORT, 1, 6).
    const QByteArray exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
    QByteArray app1("\xFF\xE1", 2);
    app1 += char((exif.size() + 2) >> 8);
    app1 += char((exif.size() + 2) & 0xFF);
    app1 += exif;
    jpeg.insert(2, app1);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(jpeg);
    return path;
}

// A photo stored on its side is shown, sharpened and saved upright; the
// save equals `unsharp --auto-orient`'s, and says orientation 1.
TEST_F(Window, APhotoOnItsSideIsShownAndSavedUpright)
{
    const QString photo = SidewaysJpeg(dir.filePath("sideways.jpg"), 60, 40);
    Open(photo);
    EXPECT_EQ(frm->Img->Width(), 40);
    EXPECT_EQ(frm->Img->Height(), 60);
    EXPECT_EQ(frm->PicS.Picture()->Image().size(), QSize(40, 60));
    Click("CmdMSRCR");
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{dir.filePath("upright.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE),
                                {"--auto-orient", photo, dir.filePath("by-command.png")}),
              0);
    QFile a(dir.filePath("upright.png")), b(dir.filePath("by-command.png"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    const QByteArray saved = a.readAll();
    EXPECT_EQ(saved, b.readAll());
    EXPECT_EQ(files::ReadOrientation(saved), 1);
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// Ctrl+Z takes back the last sharpening or restore, Ctrl+Shift+Z and Ctrl+Y
// bring it back; at most eight steps are kept; a new press forgets what was
// undone; opening a file starts afresh. After Ctrl+Z the picture, the screen
// and a save equal one press fewer.
TEST_F(Window, UndoAndRedo)
{
    const QString photo = Picture("steps.png", 160, 120);
    Open(photo);
    const platform::StdPicture pristine = frm->PicS.Picture();
    frm->Form.Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
    QWidget* form = frm->Form.Widget();
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers m) { QTest::keyClick(form, k, m); };
    const auto presses = [&](int n) { return Expected(pristine, n, 50, 50, 0); };
    for (int i = 0; i < 3; ++i)
        Click("CmdMSRCR");
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(2));
    EXPECT_EQ(Shown(frm->Pic, *frm->Img), PixelsOnly(presses(2), *frm->Img));
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{dir.filePath("after-undo.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE), {photo, dir.filePath("once.png")}), 0);
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE), {dir.filePath("once.png"), dir.filePath("twice.png")}), 0);
    EXPECT_EQ(ReadFile(dir.filePath("after-undo.png")), ReadFile(dir.filePath("twice.png")));
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(0));
    key(Qt::Key_Z, Qt::ControlModifier);  // nothing more to take back
    EXPECT_EQ(Bytes(*frm->Img), presses(0));
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(1));
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(2));
    // A restore is a step too; a new step forgets what was undone.
    Click("CmdReset");
    EXPECT_EQ(Bytes(*frm->Img), presses(0));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(2));
    Click("CmdMSRCR");
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(3));
    // Eight steps at most.
    Click("CmdReset");
    for (int i = 0; i < 10; ++i)
        Click("CmdMSRCR");
    for (int i = 0; i < 12; ++i)
        key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), presses(2));
    // A file opened starts afresh.
    Open(Picture("other.png", 90, 70));
    const std::vector<std::uint8_t> opened = Bytes(*frm->Img);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(*frm->Img), opened);
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// Zoom is a view: Ctrl+0 fits the whole picture into the frame, Ctrl+1
// shows it at 100 %, Ctrl++ / Ctrl+= and Ctrl+- step from 1/16 to 16,
// Ctrl+wheel zooms about the pointer; enlarged, each pixel is a square;
// dragging pans at every scale; the buffer, the sharpening and a save are
// those at 100 %.
TEST_F(Window, ZoomIsAViewOfTheWholePicture)
{
    const QString photo = Picture("wide.png", 2000, 1000);
    Open(photo);
    const platform::StdPicture pristine = frm->PicS.Picture();
    frm->Form.Widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Form.Widget()));
    QWidget* form = frm->Form.Widget();
    const float cw = frm->Container.ScaleWidth(), ch = frm->Container.ScaleHeight();
    EXPECT_EQ(frm->Pic.Zoom(), 1.0);  // a picture opens at 100 %

    QTest::keyClick(form, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(frm->Pic.Zoom(), std::min(cw / 2000.0, ch / 1000.0));
    EXPECT_LE(frm->Pic.ScaleWidth(), cw);
    EXPECT_LE(frm->Pic.ScaleHeight(), ch);
    EXPECT_NEAR(frm->Pic.Left(), (cw - frm->Pic.ScaleWidth()) / 2, 0.5);  // whole, centred
    EXPECT_NEAR(frm->Pic.Top(), (ch - frm->Pic.ScaleHeight()) / 2, 0.5);

    // Sharpened while fitted: the buffer, the title and a save are those at 100 %.
    Click("CmdMSRCR");
    EXPECT_EQ(Bytes(*frm->Img), Expected(pristine, 1, 50, 50, 0));
    EXPECT_TRUE(frm->Form.Caption().startsWith(QStringLiteral("计算用时")));
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{dir.filePath("fitted.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE), {photo, dir.filePath("once.png")}), 0);
    EXPECT_EQ(ReadFile(dir.filePath("fitted.png")), ReadFile(dir.filePath("once.png")));

    QTest::keyClick(form, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(frm->Pic.Zoom(), 1.0);
    EXPECT_EQ(frm->Pic.ScaleWidth(), 2000);
    std::vector<double> steps;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(form, i == 1 ? Qt::Key_Plus : Qt::Key_Equal, Qt::ControlModifier);
        steps.push_back(frm->Pic.Zoom());
    }
    QTest::keyClick(form, Qt::Key_Minus, Qt::ControlModifier);
    steps.push_back(frm->Pic.Zoom());
    EXPECT_EQ(steps, std::vector<double>({1.5, 2, 3, 2}));

    // At 2x each pixel of the picture is a 2 x 2 square on the screen.
    QWidget* pic = Find("Pic")->findChild<QWidget*>();
    ASSERT_NE(pic, nullptr);
    const QPoint corner(-int(std::floor(frm->Pic.Left())), -int(std::floor(frm->Pic.Top())));  // in view
    const QImage shown = pic->grab(QRect(corner, QSize(40, 40))).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage& surface = frm->Pic.Surface();
    int wrong = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            wrong += shown.pixel(x, y) != surface.pixel((corner.x() + x) / 2, (corner.y() + y) / 2);
    EXPECT_EQ(wrong, 0);

    // Dragging pans at 2x as at 100 %, no gap at either edge.
    const float left = frm->Pic.Left();
    SendMouse(pic, QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(pic, QEvent::MouseMove, {250, 280}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(frm->Pic.Left(), left - 50);

    // Ctrl+wheel: the picture point under the pointer stays under it.
    const QPointF at(120, 90);  // in Pic's pixels
    const double px = at.x() / frm->Pic.Zoom() , py = at.y() / frm->Pic.Zoom();
    const QPointF inFrame(frm->Pic.Left() + at.x(), frm->Pic.Top() + at.y());
    QWheelEvent wheel(at, pic->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(pic, &wheel);
    EXPECT_EQ(frm->Pic.Zoom(), 3.0);
    EXPECT_NEAR(frm->Pic.Left() + px * 3, inFrame.x(), 1.0);
    EXPECT_NEAR(frm->Pic.Top() + py * 3, inFrame.y(), 1.0);

    // From 1/16 to 16.
    for (int i = 0; i < 30; ++i)
        QTest::keyClick(form, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_EQ(frm->Pic.Zoom(), 16.0);
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(form, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(frm->Pic.Zoom(), 1.0 / 16);
    EXPECT_EQ(Bytes(*frm->Img), Expected(pristine, 1, 50, 50, 0));  // the buffer never changed
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// The picture's tooltip names the keys a user would not find otherwise.
TEST_F(Window, ThePictureNamesItsKeys)
{
    const QString tip = Find("Pic")->findChild<QWidget*>()->toolTip();
    for (const char* key : {"Ctrl+S", "Ctrl+Z", "Ctrl+Y", "Ctrl+0", "Ctrl+1", "Ctrl++", "\\"})
        EXPECT_TRUE(tip.contains(QLatin1String(key))) << key << " in " << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("拖到窗口"))) << tip.toStdString();
}

// The manual page has an entry for every key of the window's table.
TEST(WindowKeys, TheManualPageNamesEveryKey)
{
    QFile page(QStringLiteral(MANUAL_PAGE));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(page.readAll());
    text = text.mid(text.indexOf(".SH KEYS"));
    text = text.left(text.indexOf(".SH", 4)).replace("\\-", "-").replace("\\e", "\\");
    for (const WindowKey& k : WindowKeys())
        for (const QString& key : QString::fromUtf8(k.shown).split(QStringLiteral(", ")))
            EXPECT_TRUE(text.contains(key.section(QStringLiteral(" ("), 0, 0))) << key.toStdString();
}

// A picture with transparency: its colours sharpened as stored, its alpha
// kept aside and written back by Ctrl+S (the PNG equals unsharp's), shown
// over a checkerboard where it is transparent.
TEST_F(Window, TransparencyIsKeptAndShown)
{
    QImage round(120, 90, QImage::Format_ARGB32);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x) {
            const int d2 = (x - 60) * (x - 60) + (y - 45) * (y - 45);
            const int alpha = d2 < 30 * 30 ? 255 : d2 < 40 * 40 ? 128 : 0;
            round.setPixel(x, y, qRgba((x * 5) & 255, (y * 3) & 255, 90, alpha));
        }
    const QString photo = dir.filePath("round.png");
    ASSERT_TRUE(round.save(photo));
    Open(photo);
    ASSERT_FALSE(frm->Alpha.isNull());
    // The colours as stored, transparent ones too.
    EXPECT_EQ(frm->Img->Pointer()[0], 90);  // blue of (0, 0), which is transparent
    Click("CmdMSRCR");
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{dir.filePath("saved.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    ASSERT_EQ(QProcess::execute(QStringLiteral(UNSHARP_EXE), {"--auto-orient", photo, dir.filePath("by-command.png")}),
              0);
    EXPECT_EQ(ReadFile(dir.filePath("saved.png")), ReadFile(dir.filePath("by-command.png")));
    EXPECT_TRUE(QImage(dir.filePath("saved.png")).hasAlphaChannel());
    // On the screen: the opaque middle shows the buffer, a transparent corner
    // the checkerboard's light and mid grey.
    QWidget* pic = Find("Pic")->findChild<QWidget*>();
    const QImage screen = pic->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const std::uint8_t* middle = frm->Img->Pointer() + 45 * frm->Img->Stride() + 3 * 60;
    EXPECT_EQ(screen.pixel(60, 45), qRgb(middle[2], middle[1], middle[0]));
    EXPECT_EQ(screen.pixel(2, 2), qRgb(255, 255, 255));
    EXPECT_EQ(screen.pixel(10, 2), qRgb(204, 204, 204));
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
}

// The dialogs' list in Chinese whatever the locale: a folder is 文件夹, a
// JPEG a JPEG 图像, dates in the Chinese short format.
TEST_F(Window, TheDialogsListInChinese)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("inner"));
    ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(folder.filePath("a.jpg")));
    platform::SetOpenFileChooser({});  // the real dialog
    QMap<QString, QStringList> rows;
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(folder.path());
        Listed(dialog);
        auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            for (int column = 0; column < 4; ++column)
                rows[view->model()->index(row, 0, root).data().toString()]
                    << view->model()->index(row, column, root).data().toString();
        dialog->reject();
    });
    frm->CmdOpen_Click();
    ASSERT_TRUE(rows.contains("inner") && rows.contains("a.jpg")) << rows.keys().join(' ').toStdString();
    EXPECT_EQ(rows["inner"][2], QStringLiteral("文件夹"));
    EXPECT_EQ(rows["a.jpg"][2], QStringLiteral("JPEG 图像"));
    const QString date = QLocale(QLocale::Chinese, QLocale::China)
                             .toString(QFileInfo(folder.filePath("a.jpg")).lastModified(), QLocale::ShortFormat);
    EXPECT_EQ(rows["a.jpg"][3], date);
}

// The reasons in the message box name what is at fault, with the numbers:
// a folder that refuses a save, a picture too large for the limit.
TEST_F(Window, TheReasonsSayWhatAndHowMuch)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write into any folder";
    QTemporaryDir locked;
    ASSERT_EQ(chmod(QFile::encodeName(locked.path()).constData(), 0500), 0);
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest&) {
        return platform::SaveFileChoice{locked.filePath("x.png"), 0};
    });
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    chmod(QFile::encodeName(locked.path()).constData(), 0700);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("没有在该文件夹中写入的权限"))) << errors[0].toStdString();
}

TEST(WindowTexts, TooLargeSaysTheSizeAndTheLimitInChinese)
{
    files::Failure big = files::Failure::Reading(files::Failure::Kind::TooLarge, "20000 x 15000 pixels, more");
    big.size = QSize(20000, 15000);
    big.limit = 256;
    const FailureText text = FailureTextFor("huge.bmp", big);
    EXPECT_TRUE(text.text.contains(QStringLiteral("20000 × 15000 像素"))) << text.text.toStdString();
    EXPECT_TRUE(text.text.contains(QStringLiteral("256 百万像素"))) << text.text.toStdString();
    big.limitIsSide = true;
    big.limit = 1000000;
    EXPECT_TRUE(FailureTextFor("huge.png", big).text.contains(QStringLiteral("每边最多 1000000 像素")));
    // Permission refused: by the folder on a save, by the file on an open.
    EXPECT_TRUE(FailureTextFor("x.png", files::Failure::SystemError(files::Failure::Step::Write, EACCES))
                    .text.contains(QStringLiteral("没有在该文件夹中写入的权限")));
    EXPECT_TRUE(FailureTextFor("x.png", files::Failure::SystemError(files::Failure::Step::Read, EACCES))
                    .text.contains(QStringLiteral("没有读取该文件的权限")));
    files::Failure file = files::Failure::Reading(files::Failure::Kind::TooLarge, "a file of");
    file.limit = 256;
    EXPECT_TRUE(FailureTextFor("huge.jpg", file).text.contains(QStringLiteral("文件太大"))) << file.detail.toStdString();
}
