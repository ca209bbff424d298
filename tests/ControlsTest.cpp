// The controls of our Qt layer, headless: the events' button and modifier
// bits, coordinates as floats, exact positions, interiors and clipping, and
// Change against Scroll.
#include "platform/Controls.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One mouse event as a handler received it. The coordinates stay floats, so a quarter or half
// pixel lost on the way would show in the comparisons.
struct Seen {
    int button, shift;
    float x, y;
};

// Delivers a mouse event synchronously: sendEvent returns only after the widget has handled it, so
// the event can live on the stack and the caller can check the recorded values at once. `button`
// is the one that changed and `buttons` are those held after the change, so a move passes NoButton
// with the held set.
void Send(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
          Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, modifiers);
    QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(Controls, MouseEventsCarryButtonBitsModifiersAndFloatCoordinates)
{
    platform::Form form("form", 300, 200);
    platform::PictureBox box(form, "box", 10, 10, 200, 150, platform::Border::None);
    std::vector<Seen> downs, moves;
    box.MouseDown = [&](int b, int s, float x, float y) { downs.push_back({b, s, x, y}); };
    box.MouseMove = [&](int b, int s, float x, float y) { moves.push_back({b, s, x, y}); };
    QWidget* w = box.Interior();

    Send(w, QEvent::MouseButtonPress, {12.25, 7.5}, Qt::LeftButton, Qt::LeftButton);
    // Left is already held when right goes down. The handler must get 2, the new button alone, and
    // not the held set 1 | 2.
    Send(w, QEvent::MouseButtonPress, {1, 2}, Qt::RightButton, Qt::LeftButton | Qt::RightButton, Qt::ShiftModifier);
    Send(w, QEvent::MouseButtonPress, {3, 4}, Qt::MiddleButton, Qt::MiddleButton,
         Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(downs.size(), 3u);
    EXPECT_EQ(downs[0].button, 1);  // the button that went down
    EXPECT_EQ(downs[0].x, 12.25f);
    EXPECT_EQ(downs[0].y, 7.5f);
    EXPECT_EQ(downs[1].button, 2);
    EXPECT_EQ(downs[1].shift, 1);
    EXPECT_EQ(downs[2].button, 4);
    EXPECT_EQ(downs[2].shift, 2 | 4);

    Send(w, QEvent::MouseMove, {50.5, 60.75}, Qt::NoButton, Qt::LeftButton | Qt::MiddleButton);
    Send(w, QEvent::MouseMove, {1, 1}, Qt::NoButton, Qt::NoButton);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].button, 1 | 4);  // the buttons held
    EXPECT_EQ(moves[0].x, 50.5f);
    EXPECT_EQ(moves[0].y, 60.75f);
    EXPECT_EQ(moves[1].button, 0);
}

TEST(Controls, PositionsStayExactWhileTheScreenShowsWholePixels)
{
    platform::Form form("form", 400, 300);
    platform::PictureBox frame(form, "frame", 8, 8, 200, 100, platform::Border::Sunken);
    platform::PictureBox child(frame, "child", 0, 0, 50, 40, platform::Border::None);
    // The interior excludes the border, and the child lives inside it, so
    // whatever it puts outside the interior is clipped away.
    EXPECT_EQ(frame.ScaleWidth(), 196.0f);
    // The sunken border takes two pixels on each side: 200 - 4 = 196 across and 100 - 4 = 96 down,
    // which is also why the interior starts at (2, 2).
    EXPECT_EQ(frame.ScaleHeight(), 96.0f);
    EXPECT_EQ(child.Widget()->parentWidget(), frame.Interior());
    EXPECT_EQ(frame.Interior()->geometry(), QRect(2, 2, 196, 96));
    // Whole pixels come from rounding down, not toward zero: -458.5 lands on -459 and -0.25 on -1,
    // where a plain cast would give -458 and 0. Left and Top still return the fractional value
    // that was set.
    for (auto [left, top, x, y] : {std::tuple{285.5f, 78.5f, 285, 78}, std::tuple{-458.5f, -0.25f, -459, -1},
                                   std::tuple{3.0f, 4.0f, 3, 4}}) {
        child.Move(left, top);
        EXPECT_EQ(child.Left(), left);
        EXPECT_EQ(child.Top(), top);
        EXPECT_EQ(child.Widget()->pos(), QPoint(x, y));
    }
    // Setting one coordinate must keep the other, here the top of 4 left by the last Move of the
    // loop.
    child.SetLeft(-1.5f);
    EXPECT_EQ(child.Left(), -1.5f);
    EXPECT_EQ(child.Top(), 4.0f);
}

TEST(Controls, ScrollWhileTheThumbIsDraggedChangeOtherwise)
{
    platform::Form form("form", 400, 100);
    platform::HScrollBar bar(form, "bar", 0, 0, 300, 20);
    bar.SetRange(-5, 10);
    int changes = 0, scrolls = 0;
    bar.Change = [&] { ++changes; };
    bar.Scroll = [&] { ++scrolls; };
    bar.SetValue(3);
    EXPECT_EQ(changes, 1);
    auto* q = static_cast<QScrollBar*>(bar.Widget());
    // Stands in for the user holding the thumb. While it is down, each new position counts as a
    // scroll and `changes` stays at 1, left there by SetValue.
    q->setSliderDown(true);
    q->setSliderPosition(6);
    q->setSliderPosition(7);
    EXPECT_EQ(scrolls, 2);
    EXPECT_EQ(changes, 1);
    q->setSliderDown(false);  // the end of the drag is a change
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(bar.Value(), 7);
    EXPECT_EQ(bar.Min(), -5);
    EXPECT_EQ(bar.Max(), 10);
    bar.SetSmallChange(2);
    bar.SetLargeChange(4);
    q->setFocus();
    // Keys move the value outside a drag, so each step is a change and not a scroll: 7 - 2 = 5 by
    // the small step, then 5 + 4 = 9 by the large one, taking `changes` from 2 to 4.
    QTest::keyClick(q, Qt::Key_Left);
    EXPECT_EQ(bar.Value(), 5);
    QTest::keyClick(q, Qt::Key_PageDown);
    EXPECT_EQ(bar.Value(), 9);
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(scrolls, 2);
}

TEST(Controls, LabelsSizeThemselvesAndButtonsClick)
{
    platform::Form form("form", 400, 100);
    platform::Label label(form, "label", 5, 6, "50");
    const int narrow = label.Widget()->width();
    label.SetCaption("512");
    // The label must grow with its caption by itself, while its top left corner stays at (5, 6).
    EXPECT_GT(label.Widget()->width(), narrow);
    EXPECT_EQ(label.Caption(), "512");
    EXPECT_EQ(label.Widget()->pos(), QPoint(5, 6));
    platform::CommandButton button(form, "button", 0, 30, 80, 25, "go");
    int clicks = 0;
    button.Click = [&] { ++clicks; };
    form.Show();
    QTest::mouseClick(button.Widget(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}
