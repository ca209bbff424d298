// The window's view of the picture: dragging it, comparing with the picture
// as loaded, zoom, undo and redo.
#include "WindowSupport.h"

#include <cmath>
#include <tuple>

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
    // The picture as loaded, but for a small mark in the corner in view
    // that says so.
    const QImage held = frm->Pic.Interior()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage loaded = frm->PicS.Picture()->Image().convertToFormat(QImage::Format_RGB32);
    const QRect mark = frm->Pic.MarkRect();
    EXPECT_TRUE(QRect(0, 0, 400, 300).contains(mark)) << mark.x() << "," << mark.y();
    int outside = 0, inside = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            (mark.contains(x, y) ? inside : outside) += held.pixel(x, y) != loaded.pixel(x, y);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, mark.width() * mark.height() / 2);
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
// shows it at 100 %, Ctrl++ / Ctrl+= and Ctrl+- step from 1/16 to 16 (above
// 1 by whole numbers), Ctrl+wheel zooms about the pointer; enlarged, each
// pixel is a square;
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
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(form, Qt::Key_Minus, Qt::ControlModifier);
        steps.push_back(frm->Pic.Zoom());
    }
    EXPECT_EQ(steps, std::vector<double>({2, 3, 4, 3, 2}));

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

// Ctrl+0 fits pictures of every size whole: a panorama far wider than 16
// frames, and a small picture enlarged by a whole number, every pixel the
// same size. Ctrl+wheel zooms on the grey margin around the picture too.
TEST_F(Window, EveryPictureFitsWholeAndTheMarginZooms)
{
    QWidget* form = nullptr;
    for (const auto& [name, w, h] : {std::tuple{"panorama.png", 24000, 80}, std::tuple{"small.png", 90, 60}}) {
        Open(Picture(name, w, h));
        form = frm->Form.Widget();
        const float cw = frm->Container.ScaleWidth(), ch = frm->Container.ScaleHeight();
        QTest::keyClick(form, Qt::Key_0, Qt::ControlModifier);
        const double fit = std::min(cw / double(w), ch / double(h));
        EXPECT_DOUBLE_EQ(frm->Pic.Zoom(), fit > 1 ? std::floor(fit) : fit) << name;
        EXPECT_LE(frm->Pic.ScaleWidth(), cw) << name;
        EXPECT_LE(frm->Pic.ScaleHeight(), ch) << name;
        EXPECT_GE(frm->Pic.ScaleWidth(), std::floor(double(w) * frm->Pic.Zoom())) << name;  // no column lost
        EXPECT_GE(frm->Pic.Left(), 0.0f) << name;
        EXPECT_GE(frm->Pic.Top(), 0.0f) << name;
    }
    // The small picture: each pixel a square of the whole-number scale.
    const int z = int(frm->Pic.Zoom());
    ASSERT_GT(z, 1);
    QWidget* pic = frm->Pic.Interior();
    const QImage shown = pic->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage& surface = frm->Pic.Surface();
    int wrong = 0;
    for (int y = 0; y < 60 * z; ++y)
        for (int x = 0; x < 90 * z; ++x)
            wrong += shown.pixel(x, y) != surface.pixel(x / z, y / z);
    EXPECT_EQ(wrong, 0);

    // Ctrl+wheel with the pointer on the margin, left of the picture.
    const QPointF margin(frm->Pic.Left() / 2, frm->Pic.Top() + frm->Pic.ScaleHeight() / 2);
    ASSERT_GT(frm->Pic.Left(), 2.0f);
    QWidget* frame = frm->Container.Interior();
    QWheelEvent out(margin, frame->mapToGlobal(margin), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(frame, &out);
    double below = 1;
    for (const double step : {2.0, 3.0, 4.0, 6.0, 8.0, 12.0})
        if (step < z)
            below = step;
    EXPECT_EQ(frm->Pic.Zoom(), below) << "from " << z;
    EXPECT_TRUE(errors.empty());
}

