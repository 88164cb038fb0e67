#include "ui/WindowPlacement.h"

#include <gtest/gtest.h>

namespace {

// Two screens side by side, the right one lower and with a panel on top of its usable area.
const WindowFrame Left{0, 0, 1920, 1080};
const WindowFrame Right{1920, 200, 1280, 900};
const FrameExtent Decorations{4, 30};

TEST(WindowPlacementTest, RememberedFramesStayWhereTheyWereOrComeBackOntoAScreen)
{
    struct Case {
        const char* what;
        WindowFrame saved;
        WindowFrame placed;
    };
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
        EXPECT_EQ(WindowPlacement::restoredFrame(placed, {c.screen}, Decorations), placed) << c.what;
    }
}

} // namespace
