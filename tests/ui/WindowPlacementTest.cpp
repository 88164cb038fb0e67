/*
 * Checks the arithmetic that keeps windows on a screen, with two fixed screens and no real window.
 * A frame's position is its outer corner, decorations included, while its width and height are
 * those of the contents. The first tests restore and cascade frames with a given decoration size,
 * the next corrects a placement once the real margins are known, and the last chains the functions
 * over several starts.
 */
#include "ui/WindowPlacement.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it stands in the namespace of WindowFrame
// and not in the unnamed one below.
static void PrintTo(const WindowFrame& frame, std::ostream* out)
{
    *out << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
}

namespace {

// Two screens side by side, the right one lower and with a panel on top of its usable area.
const WindowFrame Left{0, 0, 1920, 1080};
const WindowFrame Right{1920, 200, 1280, 900};
// Added to the size of the contents: 600 by 400 takes up 604 by 430, and the largest contents on
// the left screen are 1916 by 1050.
const FrameExtent Decorations{4, 30};

TEST(WindowPlacementTest, RememberedFramesStayWhereTheyWereOrComeBackOntoAScreen)
{
    struct Case {
        const char* what;
        WindowFrame saved;
        WindowFrame placed;
    };
    // From x 1800, a width of 600 has 120 on the left screen and 480 on the right, so the frame
    // moves to 1920. From 1500 the left screen has more of it, and it moves back to 1920 - 604 =
    // 1316. Below both screens the horizontal share still decides: the right one ends at 1100,
    // which gives y 1100 - 430 = 670.
    const Case cases[] = {
        {"wholly on the left screen", {100, 80, 600, 400}, {100, 80, 600, 400}},
        {"wholly on the right screen", {2000, 300, 600, 400}, {2000, 300, 600, 400}},
        {"touching both edges of a screen", {0, 0, 1916, 1050}, {0, 0, 1916, 1050}},
        {"title bar above the top", {100, -20, 600, 400}, {100, 0, 600, 400}},
        {"decorations past the bottom", {100, 660, 600, 400}, {100, 650, 600, 400}},
        {"across both, mostly right", {1800, 300, 600, 400}, {1920, 300, 600, 400}},
        {"across both, mostly left", {1500, 300, 600, 400}, {1316, 300, 600, 400}},
        {"below the left screen where the right one goes on", {1700, 1200, 600, 400}, {1920, 670, 600, 400}},
        {"far off to the left", {-5000, 500, 600, 400}, {0, 500, 600, 400}},
        {"far off to the right and up", {9000, -900, 600, 400}, {2596, 200, 600, 400}},
        {"larger than every screen", {-50, -50, 4000, 3000}, {0, 0, 1916, 1050}},
    };
    std::vector<WindowFrame> screens{Left, Right};
    for (const Case& c : cases)
        EXPECT_EQ(WindowPlacement::restoredFrame(c.saved, screens, Decorations), c.placed) << c.what;
    // Without screens there is nothing to fit the frame to, so it comes back unchanged.
    EXPECT_EQ(WindowPlacement::restoredFrame({-5000, 500, 600, 400}, {}, Decorations),
              (WindowFrame{-5000, 500, 600, 400}));
}

TEST(WindowPlacementTest, NewWindowsCascadeOnTheirScreenAndStayOnIt)
{
    struct Case {
        const char* what;
        int width, height;
        WindowFrame screen;
        unsigned cascade;
        WindowFrame placed;
    };
    // A step is 20 across and 25 down. Contents 1020 high take 1050 of the 1080, which leaves room
    // for one step, so the cascade has two places: 2 is at the corner again and 3 is one step on.
    const Case cases[] = {
        {"first at the corner", 600, 400, Right, 0, {1920, 200, 600, 400}},
        {"third one down", 600, 400, Right, 2, {1960, 250, 600, 400}},
        {"too tall for more than two steps", 600, 1020, Left, 2, {0, 0, 600, 1020}},
        {"too tall for more than two steps, next", 600, 1020, Left, 3, {20, 25, 600, 1020}},
        {"larger than the screen", 3000, 2000, Left, 0, {0, 0, 1916, 1050}},
        {"larger than the screen, later", 3000, 2000, Left, 5, {0, 0, 1916, 1050}},
    };
    for (const Case& c : cases) {
        WindowFrame placed = WindowPlacement::newFrame(c.width, c.height, c.screen, c.cascade, Decorations);
        EXPECT_EQ(placed, c.placed) << c.what;
        // A new frame that is kept and restored must not move, so both functions have to agree on
        // what fits.
        EXPECT_EQ(WindowPlacement::restoredFrame(placed, {c.screen}, Decorations), placed) << c.what;
    }
}

// What a window manager draws: a thin border and a title bar above.
const FrameMargins Framed{1, 20, 1, 5};

// A window placed before its frame existed, then the margins reported, while its contents
// stand where the platform put them.
TEST(WindowPlacementTest, AWindowPlacedBeforeItsFrameGetsItsFrameWhereItWasAsked)
{
    struct Case {
        const char* what;
        WindowFrame asked;
        WindowFrame contents;
        // Empty when the window already stands right and needs no move.
        std::optional<WindowFrame> settled;
    };
    // The margins add 20 above and 5 below. Contents at 0,0 therefore have their title bar at -20
    // and must move. A height of 1080 is cut to 1080 - 25 = 1055, and a frame at 680 moves up to
    // 1080 - 425 = 655.
    const Case cases[] = {
        {"contents put at the frame's corner: the title bar is off the top", {0, 0, 600, 400}, {0, 0, 600, 400},
         WindowFrame{0, 0, 600, 400}},
        {"contents inside the frame asked for", {0, 0, 600, 400}, {1, 20, 600, 400}, std::nullopt},
        {"a remembered frame keeps its place, not 20 lower", {40, 500, 600, 400}, {40, 500, 600, 400},
         WindowFrame{40, 500, 600, 400}},
        {"a remembered frame already standing there", {40, 500, 600, 400}, {41, 520, 600, 400}, std::nullopt},
        {"as tall as the screen: the real frame does not fit", {0, 0, 600, 1080}, {1, 20, 600, 1080},
         WindowFrame{0, 0, 600, 1055}},
        {"asked for at the bottom edge without decorations", {100, 680, 600, 400}, {101, 700, 600, 400},
         WindowFrame{100, 655, 600, 400}},
        {"on the lower screen, under its top edge", {2000, 200, 600, 400}, {2000, 200, 600, 400},
         WindowFrame{2000, 200, 600, 400}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowPlacement::settledFrame(c.asked, c.contents, Framed, {Left, Right}), c.settled) << c.what;
}

// Each start restores the frame kept at the last one, before the window manager has framed
// the window; the platform puts the contents where the frame asks and the frame is read
// back from them and kept again.
TEST(WindowPlacementTest, AKeptFrameStaysPutFromStartToStart)
{
    const WindowFrame kept[] = {{0, 0, 600, 400}, {40, 500, 600, 400}, {1316, 650, 600, 400}, {2596, 200, 600, 400}};
    for (const WindowFrame& first : kept) {
        WindowFrame frame = first;
        // Several rounds, because an error of one title bar at each start would add up.
        for (int start = 0; start < 3; ++start) {
            // The real margins are not known yet at this point, so the default decorations apply.
            WindowFrame asked = WindowPlacement::restoredFrame(frame, {Left, Right});
            WindowFrame contents = WindowPlacement::contentsOf(asked, Framed);
            if (auto settled = WindowPlacement::settledFrame(asked, contents, Framed, {Left, Right}))
                contents = WindowPlacement::contentsOf(*settled, Framed);
            // Undoes contentsOf; if the two disagreed, the kept frame would drift.
            frame = WindowPlacement::frameAround(contents, Framed);
        }
        EXPECT_EQ(frame, first) << first.x << "," << first.y;
    }
}

} // namespace
