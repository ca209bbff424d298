/*
 * Wraps Qt widgets in small controls whose events are plain callbacks: a window, a zoomable
 * picture box, a scroll bar, labels and buttons. Each control's constructor makes its widget,
 * hands it to Adopt() and reports back through function members that may be empty. The picture box
 * paints from a surface that callers draw on; a paint runs it, or the picture shown instead,
 * through Composed() for the mask and then Reduced() for small zooms, both cached under the
 * image's key. After drawing on the surface, Refresh() must follow so that stale copies are
 * dropped.
 */
#include "platform/Controls.h"

#include "codecs/Convert.h"
#include "platform/Drawing.h"

#include <QApplication>
#include <QWindow>
#include <QDeadlineTimer>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace platform {

Control::~Control() = default;

// Only records the widget and names it; whoever calls it has already settled the widget's Qt
// parent, and so who deletes it.
void Control::Adopt(QWidget* widget, const QString& name)
{
    widget_ = widget;
    widget_->setObjectName(name);
}

void SetTabOrder(std::initializer_list<const Control*> order)
{
    // Qt takes the order in pairs, so a, b, c becomes (a, b) and then (b, c), in that sequence.
    // The first control has no predecessor, and a list of one changes nothing.
    const Control* previous = nullptr;
    for (const Control* c : order) {
        if (previous)
            QWidget::setTabOrder(previous->Widget(), c->Widget());
        previous = c;
    }
}

// What a command that ran out of memory says, in the window's language.
static QString& OutOfMemoryText()
{
    // Made at the first use and returned by reference, so that SetOutOfMemoryText() replaces the
    // very string Dispatch() reads.
    static QString text = QStringLiteral("Not enough memory; the action was not completed.");
    return text;
}

void SetOutOfMemoryText(const QString& text) { OutOfMemoryText() = text; }

// No exception may cross Qt's event loop; a command that runs out of memory
// stops where it is and says so.
void Dispatch(QWidget* owner, const std::function<void()>& handler)
{
    // Calling an empty std::function would throw std::bad_function_call, so a command without a
    // handler is simply nothing to do.
    if (!handler)
        return;
    // Running out of memory is the one failure caught here; other exceptions pass through. The
    // owner is used again after the handler has failed, so it must still exist then.
    try {
        handler();
    } catch (const std::bad_alloc&) {
        QMessageBox::warning(owner->window(), owner->window()->windowTitle(), OutOfMemoryText());
    }
}

// The first local file of a drop, or empty.
QString DroppedFile(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return QString();
    // Other links are passed over: a web address followed by a local file gives the file's path.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return url.toLocalFile();
    return QString();
}

// ---- Form

// Shows which control has the keyboard focus where the style shows none
// (scroll bars, picture boxes): a ring inside the control's visible part,
// above everything, deaf to the mouse.
class FocusRing final : public QWidget {
public:
    // A child of the form, so it is deleted with it and clipped to its interior. It stays hidden
    // until a marked control gets the focus.
    explicit FocusRing(QWidget* form) : QWidget(form)
    {
        setObjectName(QStringLiteral("FocusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { Follow(now); });
    }
    // Marks a widget as one that wants the ring when it has the focus.
    static void Want(QWidget* w) { w->setProperty("usmFocusRing", true); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Highlight), kWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        // A pen is centred on the line it draws, so the rectangle moves in by half its width. With
        // 2 pixels that is 1, and the stroke covers the outer two pixels on each side without
        // being cut off by the widget's edge.
        const double half = kWidth / 2.0;
        painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The ring is a sibling laid over the control, not part of it, so it has to be placed
        // again when the control moves or changes size. The event itself always goes on to the
        // control.
        if (watched == target_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            Place();
        return false;
    }

private:
    void Follow(QWidget* now)
    {
        // The filter leaves the old control before another is chosen; otherwise its later moves
        // would still arrive here. A control deleted meanwhile has turned the QPointer null.
        if (target_)
            target_->removeEventFilter(this);
        // There is no target when the focus left the program (null), went to another window, or
        // went to a control not marked by Want().
        target_ = now && now->window() == parentWidget() && now->property("usmFocusRing").toBool() ? now : nullptr;
        if (!target_) {
            hide();
            return;
        }
        target_->installEventFilter(this);
        Place();
    }
    void Place()
    {
        // The part of the control its parents leave visible.
        QRect visible = target_->rect();
        // Each step shifts the rectangle into the parent's coordinates and clips it there, up to
        // the form. A control 100 wide at x = -30 in a parent 60 wide goes from 0 .. 99 to -30 ..
        // 69 and ends as 0 .. 59.
        for (QWidget* w = target_; w->parentWidget() && w != parentWidget(); w = w->parentWidget())
            visible = (visible.translated(w->pos())) & w->parentWidget()->rect();
        if (visible.isEmpty()) {
            hide();
            return;
        }
        // Around the control, not on it: a picture keeps its edge pixels.
        setGeometry(visible.adjusted(-kWidth, -kWidth, kWidth, kWidth) & parentWidget()->rect());
        // Controls created after the ring are stacked above it, so it is brought to the top each
        // time it is placed.
        raise();
        show();
        update();
    }
    static constexpr int kWidth = 2;
    QPointer<QWidget> target_;
};

class FormWidget final : public QWidget {
public:
    explicit FormWidget(Form* form)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
          form_(form)
    {
        // No pointer is kept: the form owns the ring as its Qt parent, and the ring follows the
        // application's focus signal by itself.
        new FocusRing(this);
        setAcceptDrops(true);
        // The compare key reaches the form whichever control has the focus,
        // and goes no further: no control reacts to it.
        qApp->installEventFilter(this);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Unload runs while the window still exists, and it cannot stop the closing: the event is
        // accepted afterwards in any case.
        if (form_->Unload)
            form_->Unload();
        event->accept();
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sits on the application and sees the events of every object in it, so all but
        // key events leave at once.
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // A key event also passes through the native window object, which is no QWidget; the cast
        // gives null there, so one press is not reported twice. Keys meant for other windows, such
        // as a message box, pass through untouched.
        if (key->key() != Qt::Key_Backslash || !widget || widget->window() != this)
            return false;
        // A held key repeats; the repeats are swallowed too but not reported, so the handler hears
        // true once at the press and false once at the release.
        if (!key->isAutoRepeat() && form_->CompareKey)
            form_->CompareKey(event->type() == QEvent::KeyPress);
        return true;
    }
    // A dropped file is opened, never moved: the source is told Copy.
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        // Returning without accepting refuses the drag, for instance when it carries no local file
        // or its source offers only a move.
        if (DroppedFile(event->mimeData()).isEmpty() || !(event->possibleActions() & Qt::CopyAction))
            return;
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        if (DroppedFile(event->mimeData()).isEmpty() || !(event->possibleActions() & Qt::CopyAction))
            return;
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override
    {
        const QString path = DroppedFile(event->mimeData());
        if (path.isEmpty() || !form_->FileDropped || !(event->possibleActions() & Qt::CopyAction))
            return;
        // The source gets its answer before the handler runs, so Copy stands even if opening the
        // file runs out of memory.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        Dispatch(this, [this, path] { form_->FileDropped(path); });
    }

private:
    Form* form_;
};

Form::Form(const QString& name, int clientWidth, int clientHeight)
{
    // The window has no Qt parent, so the destructor below deletes it, and with it the child
    // widgets, timers and shortcuts. The widget only stores the pointer to this form, which is
    // still being constructed.
    Adopt(new FormWidget(this), name);
    Widget()->resize(clientWidth, clientHeight);
    // Smaller, the controls would be cut off: the layout is fixed.
    Widget()->setMinimumSize(clientWidth, clientHeight);
}

Form::~Form() { delete Widget(); }

QString Form::Caption() const { return Widget()->windowTitle(); }
void Form::SetCaption(const QString& caption) { Widget()->setWindowTitle(caption); }
void Form::SetIcon(const QString& path) { Widget()->setWindowIcon(QIcon(path)); }

void Form::Show()
{
    const bool first = !shown_;
    shown_ = true;
    // Only the first call centres the window. Later calls, and a system that reports no screen,
    // leave the pointer null and just show it.
    QScreen* screen = first ? QGuiApplication::primaryScreen() : nullptr;
    const QRect area = screen ? screen->availableGeometry() : QRect();
    if (screen)
        Widget()->move(area.center() - QPoint(Widget()->width() / 2, Widget()->height() / 2));
    Widget()->show();
    if (!screen)
        return;
    // A window manager adds its frame (a title bar above all) only once the
    // window is shown, and tells its size a moment later. The frame, not the
    // interior, is then centred, once: a window the user has moved meanwhile
    // stays where it is.
    auto* timer = new QTimer(Widget());
    // The position is remembered so that the timer can tell a window still where it was put from
    // one that has been moved since.
    const QPoint placed = Widget()->pos();
    // The lambda's own copies of its captures are const, so the count lives behind a pointer where
    // each tick can raise it.
    auto tries = std::make_shared<int>(0);
    // The timer is a child of the window, which the form deletes in its destructor, so no tick can
    // reach a form that is gone.
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, area, placed, tries] {
        QWidget* w = Widget();
        const QRect frame = w->frameGeometry();
        // Until the frame is known, the frame's size equals the window's own.
        const bool known = frame.size() != w->size();
        if (known && w->pos() == placed) {
            const QPoint corner = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
            w->move(corner);  // a top-level window's position is its frame's
        }
        // A window that never gets a frame would be polled for ever; 50 tries at 20 ms end it
        // after about a second.
        if (known || ++*tries >= 50)
            timer->deleteLater();
    });
    timer->start(20);
}

void Form::Close() { Widget()->close(); }

void Form::SetShortcuts(const QList<Shortcut>& shortcuts)
{
    QWidget* window = Widget();
    // The new list replaces the old one. findChildren() returns a list of its own, so deleting
    // while walking it is fine; shortcuts belonging to widgets inside the window are not direct
    // children and stay.
    for (QShortcut* old : window->findChildren<QShortcut*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    for (const Shortcut& s : shortcuts)
        for (const QKeySequence& keys : s.keys) {
            auto* shortcut = new QShortcut(keys, window);
            shortcut->setContext(Qt::WindowShortcut);
            // The handler is copied into the connection, so the caller's list need not outlive
            // this call.
            QObject::connect(shortcut, &QShortcut::activated, window,
                             [window, triggered = s.triggered] { Dispatch(window, triggered); });
        }
}

// ---- Picture box

// The interior of a picture box: shows its surface and reports the mouse.
class PictureBoxWidget final : public QWidget {
public:
    PictureBoxWidget(PictureBox* box, QWidget* parent) : QWidget(parent), box_(box)
    {
        setMouseTracking(true);  // moves with no button reach the handler too
        setAutoFillBackground(true);
    }

protected:
    bool event(QEvent* e) override
    {
        // Qt handles the event first, so the callback runs once the tip has been put up, and not
        // at all when the text is empty.
        const bool handled = QWidget::event(e);
        if (e->type() == QEvent::ToolTip && !toolTip().isEmpty() && box_->ToolTipShown)
            box_->ToolTipShown();
        return handled;
    }
    void paintEvent(QPaintEvent* event) override
    {
        // The picture shown instead takes precedence; the surface stays intact beneath it.
        const QImage& stored = box_->instead_ ? box_->instead_->Image() : box_->surface_;
        if (stored.isNull())
            return;
        const QImage& full = box_->Composed(stored);
        // Below 1 from a reduced copy, smoothly; above, each pixel a square.
        const QImage& shown = box_->zoom_ < 1 ? box_->Reduced(full) : full;
        // Taken from the reduced copy's real width, as halving seldom lands on the size shown. A
        // picture 1000 wide at zoom 0.3 is shown 300 wide from a copy of 500, so the scale left is
        // 0.6.
        const double scale = box_->zoom_ < 1 ? double(width()) / std::max(1, shown.width()) : box_->zoom_;
        // In bands, like every large draw here (see Drawing.h).
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, box_->zoom_ < 1);
        const QRect area = event->rect() & rect();
        // Behind transparency, light and mid grey squares of 8 screen pixels
        // at every zoom, as image tools show nothing.
        const bool checked = full.hasAlphaChannel();
        // QRect's bottom is its last row, hence the + 1 in the band's height: rows 0 .. 99 make
        // bands of 64 and 36.
        for (int y = area.top(); y <= area.bottom(); y += 64) {
            const QRect band(area.left(), y, area.width(), std::min(64, area.bottom() + 1 - y));
            if (checked)
                painter.fillRect(band, Checkerboard());
            // Pixels map one to one, so they are copied without resampling. This also happens
            // below zoom 1 when halving hits the size exactly, as 1000 to 500 at zoom 0.5.
            if (scale == 1) {
                painter.drawImage(band.topLeft(), shown, band);
                continue;
            }
            // Back from screen pixels to the image's: at zoom 4 the band starting at y = 64 reads
            // 16 rows from row 16 on. Fractions are kept, so neighbouring bands meet without a
            // seam.
            const QRectF source(band.x() / scale, band.y() / scale, band.width() / scale, band.height() / scale);
            painter.drawImage(QRectF(band), shown, source);
        }
        // While another picture is shown instead (the picture as loaded),
        // a small mark in the corner of what is in view says so.
        if (box_->instead_) {
            const QRect mark = box_->MarkRect();
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 170));
            painter.drawRoundedRect(mark, 3, 3);
            painter.setPen(Qt::white);
            painter.drawText(mark, Qt::AlignCenter, QString::fromUtf16(PictureBox::kInsteadMark));
        }
    }
    static const QBrush& Checkerboard()
    {
        // Built once and shared by every box. The tile is two squares wide and high, the least
        // that repeats; the pattern starts at the widget's corner, so it runs on from band to
        // band.
        static const QBrush brush = [] {
            QImage tile(16, 16, QImage::Format_RGB32);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    tile.setPixel(x, y, ((x / 8) + (y / 8)) % 2 ? qRgb(204, 204, 204) : qRgb(255, 255, 255));
            return QBrush(tile);
        }();
        return brush;
    }
    void wheelEvent(QWheelEvent* e) override
    {
        // Without a handler the base class leaves the event unaccepted, and it goes on to the
        // parent widget.
        if (!box_->Wheel) {
            QWidget::wheelEvent(e);
            return;
        }
        box_->Wheel(e->angleDelta().y(), Shift(e->modifiers()), float(e->position().x()), float(e->position().y()));
        e->accept();
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        // A press reports the one button that went down; a move, below, reports all that are held,
        // which is 0 when there are none.
        if (box_->MouseDown)
            box_->MouseDown(Bits(e->button()), Shift(e->modifiers()), float(e->position().x()), float(e->position().y()));
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (box_->MouseMove)
            box_->MouseMove(Bits(e->buttons()), Shift(e->modifiers()), float(e->position().x()), float(e->position().y()));
    }

private:
    static int Bits(Qt::MouseButtons b)
    {
        return (b & Qt::LeftButton ? kLeftButton : 0) | (b & Qt::RightButton ? kRightButton : 0) |
               (b & Qt::MiddleButton ? kMiddleButton : 0);
    }
    static int Shift(Qt::KeyboardModifiers m)
    {
        return (m & Qt::ShiftModifier ? kShiftMask : 0) | (m & Qt::ControlModifier ? kCtrlMask : 0) |
               (m & Qt::AltModifier ? kAltMask : 0);
    }
    PictureBox* box_;
};

PictureBox::PictureBox(Control& parent, const QString& name, int x, int y, int width, int height, Border border)
{
    // Two nested widgets: the outer frame carries the border, focus and position, the inner one
    // the picture and the mouse, so mouse coordinates start inside the border.
    auto* frame = new QFrame(parent.Interior());
    Adopt(frame, name);
    frame->setFocusPolicy(Qt::StrongFocus);
    FocusRing::Want(frame);
    frame->setFrameStyle(border == Border::Sunken ? (QFrame::Panel | QFrame::Sunken) : QFrame::NoFrame);
    frame->setLineWidth(border == Border::Sunken ? 2 : 0);
    frame->setGeometry(x, y, width, height);
    interior_ = new PictureBoxWidget(this, frame);
    // Read after the border and the geometry are set, since it depends on both: a sunken frame of
    // 200 x 100 leaves an interior of 196 x 96.
    interior_->setGeometry(frame->contentsRect());
    left_ = float(x);
    top_ = float(y);
    frame->show();
}

QWidget* PictureBox::Interior() const { return interior_; }

void PictureBox::SetPicture(StdPicture picture)
{
    picture_ = std::move(picture);
    // The size at zoom 1, needed by the two calls that follow. Without automatic sizing, or
    // without a picture, it is worked back from the interior: 400 x 300 at zoom 2 gives 200 x 150.
    base_ = autoSize_ && picture_ ? picture_->Image().size() : interior_->size() / zoom_;
    Resize();
    ResetSurface();
    interior_->update();
}

void PictureBox::Resize()
{
    if (!autoSize_ || base_.isEmpty())
        return;
    auto* frame = static_cast<QFrame*>(Widget());
    const int border = 2 * frame->frameWidth();
    // At least one pixel each way, however small the zoom. A width of 101 at 0.25 rounds to 25,
    // and a border of 2 makes the frame 29 wide.
    const QSize shown(std::max(1, int(std::lround(base_.width() * zoom_))),
                      std::max(1, int(std::lround(base_.height() * zoom_))));
    frame->resize(shown + QSize(border, border));
    interior_->setGeometry(frame->contentsRect());
}

void PictureBox::SetZoom(double zoom)
{
    if (zoom <= 0 || zoom == zoom_)
        return;
    // A box that never had a picture set takes its present size as the base, before the new zoom
    // can change it.
    if (base_.isEmpty())
        base_ = interior_->size();
    zoom_ = zoom;
    Resize();
    interior_->update();
}

void PictureBox::SetMask(QImage alpha)
{
    mask_ = std::move(alpha);
    // The cached copies are keyed by the picture alone, so a new mask over the same picture would
    // otherwise go on showing the old one.
    composed_ = QImage();
    reduced_ = QImage();
    interior_->update();
}

const QImage& PictureBox::Composed(const QImage& shown)
{
    // A mask of another size cannot be matched pixel to pixel, so the picture is shown opaque. The
    // reference returned is then the argument itself, otherwise the cached member.
    if (mask_.isNull() || mask_.size() != shown.size())
        return shown;
    if (composedOf_ == shown.cacheKey() && !composed_.isNull())
        return composed_;
    // The colours with the mask as their alpha, premultiplied, drawn over
    // the checkerboard in the screen's pixels.
    const QImage colours = files::ConvertImage(shown, QImage::Format_RGB32);
    QImage out(shown.size(), QImage::Format_ARGB32_Premultiplied);
    if (colours.isNull() || out.isNull())
        return shown;  // without memory, as if opaque
    // bits() may detach the image's data, so it is called once, before the bands run; each band
    // then writes only rows of its own.
    uchar* const bits = out.bits();
    const qsizetype pitch = out.bytesPerLine();
    const int rows = files::RowsPerBand(out.width());
    // The division rounds up so that the last, shorter band is not lost: 100 rows at 32 to a band
    // make 4 bands, the last being rows 96 .. 99.
    files::EveryBand((out.height() + rows - 1) / rows, [&](std::int64_t b) {
        for (int y = int(b) * rows; y < std::min(out.height(), int(b + 1) * rows); ++y) {
            const auto* c = reinterpret_cast<const QRgb*>(colours.constScanLine(y));
            const uchar* a = mask_.constScanLine(y);
            auto* o = reinterpret_cast<QRgb*>(bits + y * pitch);
            for (int x = 0; x < out.width(); ++x) {
                const int alpha = a[x];
                // Rounded division by 255: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
                // keeps the value, 0 gives 0, and no result exceeds alpha, as the premultiplied
                // format requires.
                const auto times = [&](int v) { return (v * alpha + 127) / 255; };
                o[x] = qRgba(times(qRed(c[x])), times(qGreen(c[x])), times(qBlue(c[x])), alpha);
            }
        }
        return true;
    });
    composed_ = std::move(out);
    composedOf_ = shown.cacheKey();
    return composed_;
}

const QImage& PictureBox::Reduced(const QImage& shown)
{
    // Many paints ask for the same picture at the same zoom, so the copy is made again only when
    // one of the two changes.
    if (reducedOf_ == shown.cacheKey() && reducedZoom_ == zoom_ && !reduced_.isNull())
        return reduced_;
    // Halved by averaging 2 x 2 pixels while still twice the size shown, so
    // that the last smooth step reads every pixel.
    QImage half = shown;
    const QSize target(std::max(1, int(shown.width() * zoom_)), std::max(1, int(shown.height() * zoom_)));
    // 1000 x 800 at zoom 0.2 has a target of 200 x 160: it is halved to 500 x 400 and 250 x 200,
    // then stops, as 250 is below 400. The paint's own scaling covers the rest.
    while (half.width() >= 2 * target.width() && half.height() >= 2 * target.height()) {
        QImage next = HalvedImage(half);
        if (next.isNull())
            break;  // without memory, the last that could be had
        half = std::move(next);
    }
    // When nothing was halved, as at zoom 0.6, this merely shares the pixels of the picture passed
    // in.
    reduced_ = half;
    reducedOf_ = shown.cacheKey();
    reducedZoom_ = zoom_;
    return reduced_;
}

void PictureBox::ResetSurface()
{
    // The surface has the interior's size, its background colour and the
    // picture at the top-left corner.
    surface_ = QImage(base_.isEmpty() ? interior_->size() : base_, QImage::Format_RGB32);
    // Without memory the surface stays null: painting then shows just the background, and hDC()
    // tries again.
    if (surface_.isNull())
        return;
    surface_.fill(interior_->palette().color(QPalette::Window));
    if (picture_)
        DrawImage(surface_, QRectF(QPointF(0, 0), picture_->Image().size()), picture_->Image(),
                  QRectF(picture_->Image().rect()));
}

QRect PictureBox::MarkRect() const
{
    // The visible region is what the parents leave in view, so the mark stays in sight when a
    // large picture is scrolled.
    const QRect visible = interior_->visibleRegion().boundingRect();
    const QPoint corner = visible.isEmpty() ? QPoint(0, 0) : visible.topLeft();
    const QFontMetrics metrics(interior_->font());
    const QSize size = metrics.size(0, QString::fromUtf16(kInsteadMark)) + QSize(10, 4);
    return QRect(corner + QPoint(6, 6), size);
}

void PictureBox::ShowInstead(StdPicture picture)
{
    // A null picture goes back to the surface, which needs no redrawing as it was never changed.
    instead_ = std::move(picture);
    reduced_ = QImage();
    composed_ = QImage();
    interior_->update();
}

void PictureBox::SetVisible(bool visible) { Widget()->setVisible(visible); }

void PictureBox::SetTabStop(bool on) { Widget()->setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus); }

void PictureBox::SetToolTip(const QString& text) { interior_->setToolTip(text); }

HDC PictureBox::hDC()
{
    // The surface is made on demand, so the caller can draw even before a picture was set. The
    // pointer is to a member and lasts as long as the box.
    if (surface_.isNull())
        ResetSurface();
    return &surfaceDc_;
}

void PictureBox::Refresh()
{
    reduced_ = QImage();  // the surface was drawn on
    composed_ = QImage();
    // Paints before returning rather than queuing it, so the drawing is visible even while the
    // caller stays busy.
    interior_->repaint();
}

float PictureBox::ScaleWidth() const { return float(interior_->width()); }
float PictureBox::ScaleHeight() const { return float(interior_->height()); }

void PictureBox::Move(float left, float top)
{
    left_ = left;
    top_ = top;
    // floor() rather than a cast, so that positions left of zero round the same way as others:
    // -0.5 becomes -1, not 0. The exact fractions are kept in the members.
    Widget()->move(int(std::floor(left)), int(std::floor(top)));
}

// ---- Scroll bar

// Desktop keys for a horizontal bar: Left/Up and Page Up lower the value,
// Right/Down and Page Down raise it, Home and End go to the ends.
class ScrollBarWidget final : public QScrollBar {
public:
    ScrollBarWidget(HScrollBar* bar, QWidget* parent) : QScrollBar(Qt::Horizontal, parent), bar_(bar)
    {
        setFocusPolicy(Qt::StrongFocus);
        connect(this, &QAbstractSlider::valueChanged, this, [this] {
            // While the slider is dragged, each new value goes to Scroll; any other change, from
            // keys, clicks on the bar or SetValue(), goes to Change.
            Event& handler = isSliderDown() ? bar_->Scroll : bar_->Change;
            if (handler)
                handler();
        });
        connect(this, &QAbstractSlider::sliderPressed, this, [this] { pressedValue_ = value(); });
        connect(this, &QAbstractSlider::sliderReleased, this, [this] {
            // A drag ends with one Change if it led anywhere: from 10 to 14 gives Scroll on the
            // way and Change at the release, while a return to 10 gives no Change.
            if (value() != pressedValue_ && bar_->Change)
                bar_->Change();
        });
    }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up: triggerAction(SliderSingleStepSub); break;
        case Qt::Key_Right:
        case Qt::Key_Down: triggerAction(SliderSingleStepAdd); break;
        case Qt::Key_PageUp: triggerAction(SliderPageStepSub); break;
        case Qt::Key_PageDown: triggerAction(SliderPageStepAdd); break;
        case Qt::Key_Home: triggerAction(SliderToMinimum); break;
        case Qt::Key_End: triggerAction(SliderToMaximum); break;
        // Returns before the accept below, so that the base class decides about keys it does not
        // use either.
        default: QScrollBar::keyPressEvent(e); return;
        }
        e->accept();
    }

private:
    HScrollBar* bar_;
    int pressedValue_ = 0;
};

HScrollBar::HScrollBar(Control& parent, const QString& name, int x, int y, int width, int height)
{
    auto* bar = new ScrollBarWidget(this, parent.Interior());
    Adopt(bar, name);
    FocusRing::Want(bar);
    bar->setGeometry(x, y, width, height);
    // 32767 is the largest 16-bit value, so the getters' casts lose nothing.
    bar->setRange(0, 32767);
    bar->setValue(0);
    bar->show();
}

static QScrollBar* Bar(const Control& c) { return static_cast<QScrollBar*>(c.Widget()); }

std::int16_t HScrollBar::Min() const { return std::int16_t(Bar(*this)->minimum()); }
std::int16_t HScrollBar::Max() const { return std::int16_t(Bar(*this)->maximum()); }
std::int16_t HScrollBar::Value() const { return std::int16_t(Bar(*this)->value()); }
// Qt pulls a value outside the new range to its nearer end, which reports a Change like any other.
void HScrollBar::SetRange(std::int16_t min, std::int16_t max) { Bar(*this)->setRange(min, max); }
void HScrollBar::SetValue(std::int16_t value) { Bar(*this)->setValue(value); }
void HScrollBar::SetSmallChange(std::int16_t step) { Bar(*this)->setSingleStep(step); }
void HScrollBar::SetLargeChange(std::int16_t step) { Bar(*this)->setPageStep(step); }

// ---- Label and button

Label::Label(Control& parent, const QString& name, int x, int y, const QString& caption)
{
    auto* label = new QLabel(caption, parent.Interior());
    Adopt(label, name);
    label->move(x, y);
    label->adjustSize();
    label->show();
}

QString Label::Caption() const { return static_cast<QLabel*>(Widget())->text(); }

void Label::SetCaption(const QString& caption)
{
    auto* label = static_cast<QLabel*>(Widget());
    label->setText(caption);
    // The label has no layout to size it; without this a longer caption would be cut off at the
    // old width.
    label->adjustSize();
}

// Enter presses a focused button as Space does.
class ButtonWidget final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        // The keypad's Enter comes with the keypad modifier.
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
            (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            e->accept();
            // Goes through the clicked signal, so the keyboard takes the same guarded path through
            // Dispatch() as the mouse. Enter with Ctrl, Shift or Alt does not count.
            click();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

CommandButton::CommandButton(Control& parent, const QString& name, int x, int y, int width, int height,
                             const QString& caption)
{
    auto* button = new ButtonWidget(caption, parent.Interior());
    Adopt(button, name);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setGeometry(x, y, width, height);
    // Click is read when the button is pressed, not now, so a handler assigned after construction
    // is used.
    QObject::connect(button, &QPushButton::clicked, button, [this, button] { Dispatch(button, Click); });
    button->show();
}

// ---- Services

void DoEvents() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

void Form::PaintNow()
{
    QWidget* w = Widget();
    QDeadlineTimer deadline(1000);
    // What is painted before the window is exposed would not be seen. The wait ends after a second
    // at most, for a window that is never exposed, and user input is held back meanwhile so no
    // command starts inside this call.
    while (!(w->windowHandle() && w->windowHandle()->isExposed()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
    w->repaint();
    // Lets the window system's pending events through, again without user input, before the caller
    // goes on to long work.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void ShowWarning(const Control& owner, const QString& title, const QString& text, const QString& details)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, owner.Widget()->window());
    if (!details.isEmpty())
        box.setDetailedText(details);
    // Modal to the owner's window; returns only when the box is closed.
    box.exec();
}

// Qt stacks override cursors, so nested objects pair up, and the destructor restores the previous
// one also when an exception ends the scope.
BusyCursor::BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
BusyCursor::~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }

}  // namespace platform
