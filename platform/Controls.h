// The window's controls on Qt widgets: a form, picture boxes with a
// persistent drawing surface, horizontal scroll bars, labels and command
// buttons, with events delivered to plain callbacks. Nothing is laid out
// automatically: every control keeps the position and size it is given.
#pragma once

#include "platform/Gdi.h"
#include "platform/Picture.h"

#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

class QWidget;

namespace platform {

// Mouse button bits and modifier bits as the handlers receive them.
constexpr int kLeftButton = 1;
constexpr int kRightButton = 2;
constexpr int kMiddleButton = 4;
constexpr int kShiftMask = 1;
constexpr int kCtrlMask = 2;
constexpr int kAltMask = 4;

using MouseEvent = std::function<void(int Button, int Shift, float X, float Y)>;
using Event = std::function<void()>;

class Control {
public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Where child controls go: the interior, inside any border.
    virtual QWidget* Interior() const { return widget_; }
    QWidget* Widget() const { return widget_; }

protected:
    Control() = default;
    void Adopt(QWidget* widget, const QString& name);

private:
    QWidget* widget_ = nullptr;
};

// What the window says when an action of the user's runs out of memory
// (the action stops where it is): a text in the window's own language.
void SetOutOfMemoryText(const QString& text);

// Keyboard focus moves through the controls in this order.
void SetTabOrder(std::initializer_list<const Control*> order);

// A key of the whole window, as a menu action has one: the sequences that
// trigger it, and what it does.
struct Shortcut {
    QList<QKeySequence> keys;
    Event triggered;
};

class Form final : public Control {
public:
    // A top-level window with the given interior size, a sizable border and
    // a title bar with system menu, minimize and close boxes, no maximize box.
    Form(const QString& name, int clientWidth, int clientHeight);
    ~Form() override;

    QString Caption() const;
    void SetCaption(const QString& caption);
    void SetIcon(const QString& path);
    // Shows the window, centred on the screen the first time.
    void Show();
    // Paints the shown window now, once the window system shows it (waiting
    // a second at most): before a long piece of work.
    void PaintNow();
    void Close();

    // The window's keys, wherever the focus is in it; replaces those set before.
    void SetShortcuts(const QList<Shortcut>& shortcuts);

    Event Unload;  // the user closed the window
    std::function<void(const QString& path)> FileDropped;  // a file dropped on the window
    // The before/after key (backslash) went down (true) or up (false),
    // wherever the focus is; auto-repeat is not reported.
    std::function<void(bool down)> CompareKey;

private:
    bool shown_ = false;
};

enum class Border { None, Sunken };

class PictureBox final : public Control {
public:
    PictureBox(Control& parent, const QString& name, int x, int y, int width, int height, Border border);

    StdPicture Picture() const { return picture_; }
    // Shows the picture, resets the persistent surface to it, and resizes the
    // box to it when AutoSize is on.
    void SetPicture(StdPicture picture);
    void SetAutoSize(bool on) { autoSize_ = on; }
    void SetAutoRedraw(bool on) { autoRedraw_ = on; }
    void SetVisible(bool visible);
    void SetTabStop(bool on);
    void SetToolTip(const QString& text);

    // A context that draws onto the persistent surface; shown at the next repaint.
    HDC hDC();
    void Refresh();

    float ScaleWidth() const;
    float ScaleHeight() const;
    float Left() const { return left_; }
    float Top() const { return top_; }
    void SetLeft(float left) { Move(left, top_); }
    void SetTop(float top) { Move(left_, top); }
    // Keeps the exact position; the screen shows it at the whole pixel below.
    void Move(float left, float top);

    MouseEvent MouseDown;
    MouseEvent MouseMove;
    // The wheel turned over the box: steps (120 a notch, up positive), the
    // keys held, where the pointer is in the box's pixels.
    std::function<void(int delta, int Shift, float X, float Y)> Wheel;
    // After the box's tooltip has been shown.
    std::function<void()> ToolTipShown;

    // Shows the surface scaled (a view: the surface keeps its pixels):
    // smoothly when smaller, with visible pixels when larger. With AutoSize
    // the box takes the scaled size.
    void SetZoom(double zoom);
    double Zoom() const { return zoom_; }
    // Alpha bytes (Format_Alpha8) of the surface's size: where they are
    // below 255 the surface is shown over a checkerboard, as transparent.
    // The surface itself keeps its pixels. Null: opaque.
    void SetMask(QImage alpha);

    // What is shown: the persistent surface (or the picture itself).
    const QImage& Surface() const { return surface_; }
    // Shows another picture at the box's place for a while, leaving the
    // surface, the picture and everything else as they are; null ends it.
    // Meanwhile a small mark (kInsteadMark, "original") sits at MarkRect(),
    // in the corner of what is in view.
    void ShowInstead(StdPicture picture);
    const StdPicture& ShownInstead() const { return instead_; }
    static constexpr const char16_t* kInsteadMark = u"原图";
    QRect MarkRect() const;

    QWidget* Interior() const override;

private:
    friend class PictureBoxWidget;
    void ResetSurface();
    void Resize();
    // What is shown, reduced for a zoom below 1: made again when it changes.
    const QImage& Reduced(const QImage& shown);
    // What is shown, with the mask as its alpha (premultiplied): drawn over
    // a checkerboard of the screen's pixels.
    const QImage& Composed(const QImage& shown);

    StdPicture picture_;
    StdPicture instead_;
    QImage surface_;
    DeviceContext surfaceDc_{&surface_};
    QWidget* interior_ = nullptr;
    bool autoSize_ = false;
    bool autoRedraw_ = false;
    float left_ = 0;
    float top_ = 0;
    double zoom_ = 1;
    QSize base_;  // the surface's size: the box's at zoom 1
    QImage reduced_;
    qint64 reducedOf_ = 0;
    double reducedZoom_ = 0;
    QImage mask_;
    QImage composed_;
    qint64 composedOf_ = 0;
};

class HScrollBar final : public Control {
public:
    HScrollBar(Control& parent, const QString& name, int x, int y, int width, int height);

    std::int16_t Min() const;
    std::int16_t Max() const;
    std::int16_t Value() const;
    void SetRange(std::int16_t min, std::int16_t max);
    void SetValue(std::int16_t value);
    void SetSmallChange(std::int16_t step);
    void SetLargeChange(std::int16_t step);

    Event Change;  // by an arrow, a key, a click in the trough, or at the end of a thumb drag
    Event Scroll;  // while the thumb is dragged
};

class Label final : public Control {
public:
    Label(Control& parent, const QString& name, int x, int y, const QString& caption);
    QString Caption() const;
    // Sets the text; the label sizes itself to it.
    void SetCaption(const QString& caption);
};

class CommandButton final : public Control {
public:
    CommandButton(Control& parent, const QString& name, int x, int y, int width, int height, const QString& caption);
    Event Click;
};

// Whether the window system can be reached, judged from the environment
// before Qt would abort for want of it; *why says what is missing.
bool DisplayAvailable(QString* why);

// Lets waiting paint and window messages through once; user input stays
// queued, so no other command can run in the middle of this one.
void DoEvents();

// A modal warning box owned by the control's window; `details`, if any,
// behind the box's details button.
void ShowWarning(const Control& owner, const QString& title, const QString& text, const QString& details = {});

// A wait cursor for as long as it lives.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace platform
