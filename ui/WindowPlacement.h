// Where windows go on the screens: a new window on the screen given (the one holding the
// pointer), a remembered frame as it was, or moved onto a screen when it would be off them.
// Toolkit-free: the toolkit supplies the screens' usable rectangles and reads the result.
#pragma once

#include <optional>
#include <vector>

// A window frame in screen pixels, y growing downward: x and y are the outer top-left
// corner (title bar included), width and height the size of the window's contents.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowFrame&) const = default;
};

// What the window's decorations add to its contents' width and height.
struct FrameExtent {
    int width = 0;
    int height = 0;
};

// The decorations' thickness on each side of the contents, as the window manager reports it.
struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const FrameMargins&) const = default;
    bool known() const { return left || top || right || bottom; }
    FrameExtent extent() const { return {left + right, top + bottom}; }
};

namespace WindowPlacement {

// Each further new window goes this far right and down of the previous one.
inline constexpr int CascadeRight = 20;
inline constexpr int CascadeDown = 25;

// A new window with contents of this size on the screen: at its top-left corner, moved
// cascade times right and down, starting again at the corner when that would leave the
// screen; shrunk to the screen when larger.
WindowFrame newFrame(int width, int height, const WindowFrame& screen, unsigned cascade,
                     FrameExtent decorations = {});

// A remembered frame: unchanged when it lies wholly on one of the screens; otherwise moved
// onto the screen it overlaps most, or the nearest one when it overlaps none, and shrunk to
// that screen when larger. Unchanged when there are no screens.
WindowFrame restoredFrame(const WindowFrame& frame, const std::vector<WindowFrame>& screens,
                          FrameExtent decorations = {});

// The frame of a window whose contents take up `contents` (their corner and size).
WindowFrame frameAround(const WindowFrame& contents, const FrameMargins& margins);
// Where the contents go for the frame to be at its place.
WindowFrame contentsOf(const WindowFrame& frame, const FrameMargins& margins);

// A window is placed before its frame exists, so by decorations guessed (or none). Once the
// window manager reports the margins, this is where the window belongs: the frame asked
// for when it lies wholly on a screen with them, else brought onto one. Empty when the
// window already stands there, its contents at `contents`.
std::optional<WindowFrame> settledFrame(const WindowFrame& asked, const WindowFrame& contents,
                                        const FrameMargins& margins, const std::vector<WindowFrame>& screens);

} // namespace WindowPlacement
