#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

WindowFrame fromRect(const QRect& rect)
{
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

QRect toRect(const WindowFrame& frame)
{
    return {frame.x, frame.y, frame.width, frame.height};
}

// The margins the platform reports for the window; none until it has a native window
// (and, under X, until the window manager has framed it).
FrameMargins marginsOf(const QWidget* window)
{
    QWindow* handle = window->windowHandle();
    if (!handle || !handle->handle())
        return {};
    QMargins margins = handle->frameMargins();
    return {margins.left(), margins.top(), margins.right(), margins.bottom()};
}

// Holds the frame asked for a window not framed yet, and moves the window there once the
// platform reports the frame: at the first expose, move or resize that comes with margins.
class FrameSettler : public QObject {
public:
    FrameSettler(QWidget* window, const WindowFrame& asked) : QObject(window), window_(window), asked_(asked)
    {
        setObjectName(QStringLiteral("FrameSettler"));
        window->installEventFilter(this);
        watchHandle();
    }

    static FrameSettler* of(const QWidget* window)
    {
        return window->findChild<FrameSettler*>(QStringLiteral("FrameSettler"), Qt::FindDirectChildrenOnly);
    }

    void ask(const WindowFrame& asked) { asked_ = asked; }
    // The corner asked for, at the size the window has now (it may have been resized since).
    WindowFrame asked() const { return {asked_.x, asked_.y, window_->width(), window_->height()}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (settled_)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            if (watched == window_) {
                watchHandle();
                settle();
            }
            break;
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
            if (watched == handle_)
                settle();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void watchHandle()
    {
        QWindow* handle = window_->windowHandle();
        if (!handle || handle == handle_)
            return;
        if (handle_)
            handle_->removeEventFilter(this);
        handle_ = handle;
        handle->installEventFilter(this);
    }

    void settle()
    {
        FrameMargins margins = marginsOf(window_);
        if (!window_->isVisible() || !margins.known())
            return;
        settled_ = true;
        setObjectName(QString());
        window_->removeEventFilter(this);
        if (handle_)
            handle_->removeEventFilter(this);
        // A maximized or full-screen window has the place its state gives it.
        if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) {
            deleteLater();
            return;
        }
        if (auto wanted = WindowPlacement::settledFrame(asked(), fromRect(window_->geometry()), margins,
                                                         ScreenPlacement::screens()))
            window_->setGeometry(toRect(WindowPlacement::contentsOf(*wanted, margins)));
        deleteLater();
    }

    QWidget* window_;
    QPointer<QWindow> handle_;
    WindowFrame asked_;
    bool settled_ = false;
};

FrameSettler* pendingSettler(const QWidget* window)
{
    FrameSettler* settler = FrameSettler::of(window);
    return settler && !marginsOf(window).known() ? settler : nullptr;
}

} // namespace

namespace ScreenPlacement {

std::vector<WindowFrame> screens()
{
    std::vector<WindowFrame> found;
    QScreen* pointer = QGuiApplication::screenAt(QCursor::pos());
    if (!pointer)
        pointer = QGuiApplication::primaryScreen();
    if (pointer)
        found.push_back(fromRect(pointer->availableGeometry()));
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != pointer)
            found.push_back(fromRect(screen->availableGeometry()));
    return found;
}

FrameExtent decorations(const QWidget* window)
{
    if (window) {
        if (FrameMargins margins = marginsOf(window); margins.known())
            return margins.extent();
    }
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || !other->isWindow())
            continue;
        if (FrameMargins margins = marginsOf(other); margins.known())
            return margins.extent();
    }
    return {};
}

WindowFrame frame(const QWidget* window)
{
    FrameMargins margins = marginsOf(window);
    if (window->isVisible() && margins.known())
        return WindowPlacement::frameAround(fromRect(window->geometry()), margins);
    // Not framed yet: where it is going.
    if (FrameSettler* settler = pendingSettler(window))
        return settler->asked();
    return {window->x(), window->y(), window->width(), window->height()};
}

void setFrame(QWidget* window, const WindowFrame& frame)
{
    if (frame.width <= 0 || frame.height <= 0)
        return;
    FrameMargins margins = marginsOf(window);
    if (window->isVisible() && margins.known()) {
        window->setGeometry(toRect(WindowPlacement::contentsOf(frame, margins)));
        return;
    }
    // Before its native window exists, a window's position is its frame's; after, until the
    // frame is known, Qt takes it for the contents' and the settler puts it right.
    window->resize(frame.width, frame.height);
    window->move(frame.x, frame.y);
    if (FrameSettler* settler = FrameSettler::of(window))
        settler->ask(frame);
    else
        new FrameSettler(window, frame);
}

void placeNew(QWidget* window, unsigned cascade)
{
    auto all = screens();
    if (all.empty())
        return;
    setFrame(window, WindowPlacement::newFrame(window->width(), window->height(), all.front(), cascade,
                                               decorations(window)));
}

void restore(QWidget* window, const WindowFrame& remembered)
{
    setFrame(window, WindowPlacement::restoredFrame(remembered, screens(), decorations(window)));
}

} // namespace ScreenPlacement
