/*
 * Works out window positions with plain rectangle arithmetic and keeps no state. Frames are first
 * widened to boxes that include the decorations, so tests against a screen use the full outer
 * size. A new window is fitted at the corner and then stepped by the cascade; a remembered one is
 * tested against the screens and fitted to the best of them if none holds it. The settling step
 * reuses that path with the margins actually reported.
 */
#include "ui/WindowPlacement.h"

#include <algorithm>
#include <climits>

namespace {

// The whole window, decorations included.
struct Box {
    // The right and bottom edges are exclusive: x 100 with an outer width of 800 gives right 900.
    long left, top, right, bottom;
};

Box outerBox(const WindowFrame& frame, FrameExtent decorations)
{
    return {frame.x, frame.y, static_cast<long>(frame.x) + frame.width + decorations.width,
            static_cast<long>(frame.y) + frame.height + decorations.height};
}

Box screenBox(const WindowFrame& screen)
{
    return {screen.x, screen.y, static_cast<long>(screen.x) + screen.width,
            static_cast<long>(screen.y) + screen.height};
}

bool contains(const Box& outer, const Box& inner)
{
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Both sides must be positive before multiplying, since two negative sides of disjoint boxes would
// give a positive area.
long overlap(const Box& a, const Box& b)
{
    long width = std::min(a.right, b.right) - std::max(a.left, b.left);
    long height = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return width > 0 && height > 0 ? width * height : 0;
}

// Squared distance between the two rectangles, 0 when they touch or overlap.
long distance(const Box& a, const Box& b)
{
    // The gap along one axis, 0 when the spans meet: a ending at 1920 and b starting at 2000 give
    // 80.
    long dx = std::max({0L, b.left - a.right, a.left - b.right});
    long dy = std::max({0L, b.top - a.bottom, a.top - b.bottom});
    return dx * dx + dy * dy;
}

// The frame shrunk to the screen and moved the least that puts it wholly on it.
WindowFrame fitted(WindowFrame frame, const WindowFrame& screen, FrameExtent decorations)
{
    frame.width = std::max(1, std::min(frame.width, screen.width - decorations.width));
    frame.height = std::max(1, std::min(frame.height, screen.height - decorations.height));
    // The largest x that still fits, so it has to be computed after the width was shrunk.
    int right = screen.x + screen.width - frame.width - decorations.width;
    int bottom = screen.y + screen.height - frame.height - decorations.height;
    // The screen's own edge is applied last and wins, keeping the title bar's corner visible when
    // the decorations alone exceed the screen.
    frame.x = std::max(screen.x, std::min(frame.x, right));
    frame.y = std::max(screen.y, std::min(frame.y, bottom));
    return frame;
}

} // namespace

namespace WindowPlacement {

WindowFrame newFrame(int width, int height, const WindowFrame& screen, unsigned cascade, FrameExtent decorations)
{
    WindowFrame frame = fitted({screen.x, screen.y, width, height}, screen, decorations);
    int roomRight = screen.width - frame.width - decorations.width;
    int roomDown = screen.height - frame.height - decorations.height;
    // How many steps fit before the window would leave the screen.
    int fit = std::max(0, std::min(roomRight / CascadeRight, roomDown / CascadeDown));
    // On a 1920x1080 screen an undecorated 800x600 window has room for min(1120 / 20, 480 / 25) =
    // 19 steps, so 20 positions; cascade 20 is back at the corner. The added 1 also keeps the
    // modulo from dividing by zero.
    unsigned steps = static_cast<unsigned>(fit) + 1;
    unsigned step = cascade % steps;
    frame.x += CascadeRight * static_cast<int>(step);
    frame.y += CascadeDown * static_cast<int>(step);
    return frame;
}

WindowFrame restoredFrame(const WindowFrame& frame, const std::vector<WindowFrame>& screens, FrameExtent decorations)
{
    if (screens.empty())
        return frame;
    Box window = outerBox(frame, decorations);
    const WindowFrame* best = nullptr;
    long bestOverlap = 0;
    long bestDistance = LONG_MAX;
    for (const auto& screen : screens) {
        Box box = screenBox(screen);
        if (contains(box, window))
            return frame;
        long shared = overlap(box, window);
        long apart = distance(box, window);
        // Distance counts only while no screen overlaps the window. The first screen passes one of
        // the two tests, so best is set after the loop; ties keep the earlier screen.
        if (shared > bestOverlap || (bestOverlap == 0 && shared == 0 && apart < bestDistance)) {
            best = &screen;
            bestOverlap = shared;
            bestDistance = apart;
        }
    }
    return fitted(frame, *best, decorations);
}

// Only the corner moves, because a frame's width and height are already those of the contents.
WindowFrame frameAround(const WindowFrame& contents, const FrameMargins& margins)
{
    return {contents.x - margins.left, contents.y - margins.top, contents.width, contents.height};
}

WindowFrame contentsOf(const WindowFrame& frame, const FrameMargins& margins)
{
    return {frame.x + margins.left, frame.y + margins.top, frame.width, frame.height};
}

std::optional<WindowFrame> settledFrame(const WindowFrame& asked, const WindowFrame& contents,
                                        const FrameMargins& margins, const std::vector<WindowFrame>& screens)
{
    WindowFrame wanted = restoredFrame(asked, screens, margins.extent());
    // The comparison includes the size: with margins left 4 and top 30, contents at (104, 130)
    // match a wanted frame at (100, 100) only if width and height agree too.
    if (frameAround(contents, margins) == wanted)
        return std::nullopt;
    return wanted;
}

} // namespace WindowPlacement
