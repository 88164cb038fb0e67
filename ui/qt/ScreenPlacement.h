// The screens as WindowPlacement sees them, and windows placed by it: a window's frame is
// its outer top-left corner (pos()) and the size of its contents, so a frame read and set
// again puts the window back exactly where it was.
#pragma once

#include "ui/WindowPlacement.h"

#include <vector>

class QWidget;

namespace ScreenPlacement {

// The usable areas of the screens, the one holding the pointer first.
std::vector<WindowFrame> screens();
// What the window manager adds around the window; taken from a window already shown when
// this one has not been yet.
FrameExtent decorations(const QWidget* window);

WindowFrame frame(const QWidget* window);
void setFrame(QWidget* window, const WindowFrame& frame);

// A new window at its present size on the pointer's screen, cascade steps down from its
// corner.
void placeNew(QWidget* window, unsigned cascade = 0);
// A remembered frame, brought onto the screens when off them.
void restore(QWidget* window, const WindowFrame& remembered);

} // namespace ScreenPlacement
