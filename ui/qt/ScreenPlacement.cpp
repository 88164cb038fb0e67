#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

WindowFrame fromRect(const QRect& rect)
{
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

FrameExtent extentOf(const QWidget* window)
{
    QSize outer = window->frameGeometry().size();
    QSize inner = window->geometry().size();
    return {outer.width() - inner.width(), outer.height() - inner.height()};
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
    if (window && window->isVisible())
        return extentOf(window);
    // Some platforms know the margins once the native window exists, before it is shown.
    if (window && window->windowHandle()) {
        QMargins margins = window->windowHandle()->frameMargins();
        if (!margins.isNull())
            return {margins.left() + margins.right(), margins.top() + margins.bottom()};
    }
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || !other->isWindow())
            continue;
        FrameExtent extent = extentOf(other);
        if (extent.width > 0 || extent.height > 0)
            return extent;
    }
    return {};
}

WindowFrame frame(const QWidget* window)
{
    return {window->x(), window->y(), window->width(), window->height()};
}

void setFrame(QWidget* window, const WindowFrame& frame)
{
    if (frame.width <= 0 || frame.height <= 0)
        return;
    window->resize(frame.width, frame.height);
    window->move(frame.x, frame.y);
}

void placeNew(QWidget* window, unsigned cascade)
{
    window->winId();
    auto all = screens();
    if (all.empty())
        return;
    setFrame(window, WindowPlacement::newFrame(window->width(), window->height(), all.front(), cascade,
                                               decorations(window)));
}

void restore(QWidget* window, const WindowFrame& remembered)
{
    window->winId();
    setFrame(window, WindowPlacement::restoredFrame(remembered, screens(), decorations(window)));
}

} // namespace ScreenPlacement
