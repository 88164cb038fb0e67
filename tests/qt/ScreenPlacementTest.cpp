#include "ui/qt/ScreenPlacement.h"

#include "QtTestSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

QRect usableArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Shows the window and waits until the platform has given it its frame.
void showAndSettle(QWidget& window)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
}

class ScreenPlacementTest : public ::testing::Test {
protected:
    std::unique_ptr<QApplication> app = testsupport::ensureApplication();
};

// Each window here is the first one shown, so nothing tells its frame before it has one.
TEST_F(ScreenPlacementTest, TheFirstWindowOpensWithItsWholeFrameOnTheScreen)
{
    struct Case {
        const char* what;
        QSize size;
        bool nativeFirst; // the window's native window exists before it is placed
    };
    const Case cases[] = {
        {"small", {300, 200}, false},
        {"small, native window made first", {300, 200}, true},
        {"as large as the screen", usableArea().size(), false},
        {"larger than the screen, native window made first", usableArea().size() * 2, true},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.resize(c.size);
        if (c.nativeFirst)
            window.winId();
        ScreenPlacement::placeNew(&window);
        showAndSettle(window);
        EXPECT_TRUE(usableArea().contains(window.frameGeometry())) << c.what;
        EXPECT_EQ(window.frameGeometry().topLeft(), usableArea().topLeft()) << c.what;
        EXPECT_EQ(ScreenPlacement::frame(&window), WindowPlacement::restoredFrame(ScreenPlacement::frame(&window),
                                                                                  ScreenPlacement::screens(),
                                                                                  ScreenPlacement::decorations(&window)))
            << c.what;
    }
}

// A frame read from a window and restored into the next one at every start stays put.
TEST_F(ScreenPlacementTest, ARestoredFrameLandsWhereItWasAtEveryStart)
{
    QRect area = usableArea();
    WindowFrame saved{area.left() + 40, area.top() + 30, 320, 240};
    for (int start = 0; start < 3; ++start) {
        QWidget window;
        ScreenPlacement::restore(&window, saved);
        showAndSettle(window);
        EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(saved.x, saved.y)) << start;
        EXPECT_EQ(ScreenPlacement::frame(&window), saved) << start;
        saved = ScreenPlacement::frame(&window);
    }

    // One kept with its title bar above the screen comes down just far enough.
    QWidget high;
    ScreenPlacement::restore(&high, {area.left() + 40, area.top() - 15, 320, 240});
    showAndSettle(high);
    EXPECT_TRUE(area.contains(high.frameGeometry()));
    EXPECT_EQ(high.frameGeometry().topLeft(), QPoint(area.left() + 40, area.top()));
    EXPECT_EQ(high.size(), QSize(320, 240));
}

} // namespace
