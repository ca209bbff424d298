// The window and files: opening through the dialog, a drop and the command
// line, saving, what cannot be opened or saved, the dialogs in Chinese.
#include "WindowSupport.h"

#include <tuple>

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
// Run again in a process of its own, under an address-space limit just
// above what it already uses.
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

    if (testpic::RunAgain()) {
        int failed = 0;
        auto check = [&failed](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "not as it was: %s\n", what);
                failed = 1;
            }
        };
        const Cimage* buffer = frm->Img.get();
        const auto state = [&] {
            // Digests: under the limit there is no room for copies.
            return std::make_tuple(frm->Img.get(), BufferDigest(*frm->Img), frm->Pic.Picture(), frm->PicS.Picture(),
                                   frm->Pic.Left(), frm->Pic.Top(), frm->Form.Caption(),
                                   ShownDigest(frm->Pic, *frm->Img));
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
    const int status = testpic::RunThisTestAgain();
    ASSERT_TRUE(WIFEXITED(status)) << "the test run again ended with status " << status;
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
    ASSERT_EQ(asked[0].filters.size(), 4);
    EXPECT_EQ(asked[0].filters[0].patterns, QStringList{"*.png"});
    EXPECT_EQ(asked[0].filters[1].patterns, QStringList({"*.jpg", "*.jpeg"}));
    EXPECT_EQ(asked[0].filters[2].patterns, QStringList{"*.bmp"});
    EXPECT_EQ(asked[0].filters[3].patterns, QStringList({"*.tiff", "*.tif"}));
    EXPECT_EQ(asked[0].initialPath, dir.filePath("photo-sharpened.png"));  // beside the opened file
    ASSERT_EQ(unsharp(photo, dir.filePath("once.png")), 0);
    ASSERT_EQ(unsharp(dir.filePath("once.png"), dir.filePath("by-command.png")), 0);
    EXPECT_EQ(ReadFile(dir.filePath("twice.png")), ReadFile(dir.filePath("by-command.png")));
    // BMP likewise; a name without the filter's extension gets it.
    save(dir.filePath("twice"), 2);
    ASSERT_EQ(unsharp(dir.filePath("once.png"), dir.filePath("by-command.bmp")), 0);
    EXPECT_EQ(ReadFile(dir.filePath("twice.bmp")), ReadFile(dir.filePath("by-command.bmp")));
    // A typed .tif decides the type whatever the filter: a TIFF, as unsharp writes it.
    save(dir.filePath("twice.tif"), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("twice.tif.png")));
    ASSERT_EQ(unsharp(dir.filePath("once.png"), dir.filePath("by-command.tif")), 0);
    EXPECT_EQ(ReadFile(dir.filePath("twice.tif")), ReadFile(dir.filePath("by-command.tif")));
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
    EXPECT_EQ(types, QStringList({"PNG (*.png)", "JPEG (*.jpg *.jpeg)", "BMP (*.bmp)", "TIFF (*.tiff *.tif)"}));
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
        {"w.tiff", 0, "w.tiff", QByteArray("II*\0", 4)},
        {"v.tif", 2, "v.tif", QByteArray("II*\0", 4)},
    };
    for (const auto& c : cases) {
        answer = {dir.filePath(c.typed), c.type};
        frm->Form_Save();
        QFile f(dir.filePath(c.written));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.typed << ": not written as " << c.written;
        EXPECT_EQ(f.read(c.magic.size()), c.magic) << c.typed;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("x.jpg.png")));
    EXPECT_FALSE(QFile::exists(dir.filePath("v.tif.png")));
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

// Opening a picture of another size never shows it anywhere but its
// centred place: every frame painted while it opens has it there.
TEST_F(Window, AnOpenedPictureIsOnlyEverShownInItsPlace)
{
    Open(Picture("first.png", 300, 200));
    frm->Form.Widget()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm->Form.Widget()));
    struct Watch : QObject {
        FrmTest* frm;
        std::vector<QPointF> places;
        explicit Watch(FrmTest* f) : frm(f) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint && frm->Pic.Picture() && frm->Pic.Picture()->Image().width() == 700)
                places.emplace_back(frm->Pic.Left(), frm->Pic.Top());
            return false;
        }
    } watch(frm.get());
    frm->Pic.Interior()->installEventFilter(&watch);
    Open(Picture("second.png", 700, 450));
    QApplication::processEvents();
    frm->Pic.Interior()->removeEventFilter(&watch);
    ASSERT_FALSE(watch.places.empty());
    const QPointF place(frm->Pic.Left(), frm->Pic.Top());
    EXPECT_EQ(place, QPointF((frm->Container.ScaleWidth() - 700) / 2, (frm->Container.ScaleHeight() - 450) / 2));
    for (const QPointF& p : watch.places)
        EXPECT_EQ(p, place);
}

// The save dialog starts in the folder of the last save of the run, the
// opened file's folder before any.
TEST_F(Window, TheSaveDialogStartsWhereTheLastSaveWent)
{
    Open(Picture("photo.png", 120, 90));
    ASSERT_TRUE(QDir(dir.path()).mkdir("kept"));
    std::vector<QString> asked;
    platform::SetSaveFileChooser([&](const platform::SaveFileRequest& r) {
        asked.push_back(r.initialPath);
        return platform::SaveFileChoice{dir.filePath(asked.size() == 1 ? "kept/first.png" : "kept/second.png"), 0};
    });
    frm->Form_Save();
    frm->Form_Save();
    platform::SetSaveFileChooser({});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], dir.filePath("photo-sharpened.png"));
    EXPECT_EQ(asked[1], dir.filePath("kept/photo-sharpened.png"));
    EXPECT_TRUE(errors.empty());
}

// The keys' tooltip shows over the picture once, then only on the frame's
// margin, where it covers nothing of the photo.
TEST_F(Window, TheKeysTooltipCoversThePhotoOnce)
{
    QWidget* pic = frm->Pic.Interior();
    const QString keys = pic->toolTip();
    ASSERT_FALSE(keys.isEmpty());
    EXPECT_EQ(frm->Container.Interior()->toolTip(), keys);
    QHelpEvent ask(QEvent::ToolTip, QPoint(5, 5), pic->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(pic, &ask);
    EXPECT_TRUE(pic->toolTip().isEmpty());
    EXPECT_EQ(frm->Container.Interior()->toolTip(), keys);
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
    // The squares keep their 8 screen pixels at 400 % and at 1/2, where they
    // would otherwise read as picture.
    QWidget* form = frm->Form.Widget();
    for (const auto& [key, presses, zoom] : {std::tuple{Qt::Key_Equal, 3, 4.0}, std::tuple{Qt::Key_Minus, 5, 0.5}}) {
        for (int i = 0; i < presses; ++i)
            QTest::keyClick(form, key, Qt::ControlModifier);
        ASSERT_EQ(frm->Pic.Zoom(), zoom);
        const QImage zoomed = pic->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(zoomed.pixel(2, 2), qRgb(255, 255, 255)) << zoom;
        EXPECT_EQ(zoomed.pixel(10, 2), qRgb(204, 204, 204)) << zoom;
        EXPECT_EQ(zoomed.pixel(10, 10), qRgb(255, 255, 255)) << zoom;
    }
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
