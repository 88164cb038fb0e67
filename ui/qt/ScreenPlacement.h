// The screens as WindowPlacement sees them, and windows placed by it: a window's frame is
// its outer top-left corner (title bar included) and the size of its contents, so a frame
// read and set again puts the window back exactly where it was.
// A window placed before the window manager has framed it keeps the frame asked for until
// the manager reports its margins; then the window is put so that its frame stands there
// (or, should the real frame not fit, wholly on a screen).
#pragma once

#include "ui/WindowPlacement.h"

#include <vector>

class QWidget;

namespace ScreenPlacement {

// The usable areas of the screens, the one holding the pointer first.
std::vector<WindowFrame> screens();
// What the window manager adds around the window; taken from a window already framed when
// this one has not been yet, none when no window has been.
FrameExtent decorations(const QWidget* window);

WindowFrame frame(const QWidget* window);
void setFrame(QWidget* window, const WindowFrame& frame);

// A new window at its present size on the pointer's screen, cascade steps down from its
// corner.
void placeNew(QWidget* window, unsigned cascade = 0);
// A remembered frame, brought onto the screens when off them.
void restore(QWidget* window, const WindowFrame& remembered);

} // namespace ScreenPlacement
