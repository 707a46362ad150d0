#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FocusedDesktop.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"

namespace parlune {
namespace {

using testing::FocusedWindow;
using testing::processEventsUntil;
using testing::WindowManager;
using testing::XFocusProbe;
using testing::XTestKeyboard;
using testing::XTestPointer;
using testing::XApplication;

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_ui_panel_tests"));

class CountingPanel : public FloatingPanel {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    FloatingPanel::mousePressEvent(event);
  }
};

// A panel shown over a window that holds the focus, as the HUD is shown over the application
// being dictated into.
class PanelOverFocusedWindow : public testing::FocusedDesktopTest {
 protected:
  void start(bool withWindowManager) { startDesktop(withWindowManager, {100, 100, 300, 200}); }

  // 120 × 60 over the middle of the target; returns once it is on screen.
  void show(FloatingPanel& panel) {
    panel.resize(120, 60);
    panel.setPosition(190, 170);
    panel.show();
    ASSERT_TRUE(probe->waitViewable(panel.winId()));
    ASSERT_TRUE(processEventsUntil([&] { return panel.isExposed(); }));
    ASSERT_TRUE(probe->waitInputRegionOnFrame(panel.winId()));
    std::tie(panelX, panelY) = probe->rootPosition(panel.winId());
    const auto [targetX, targetY] = probe->rootPosition(target->window());
    ASSERT_TRUE(panelX >= targetX && panelY >= targetY && panelX + 120 <= targetX + 300 && panelY + 60 <= targetY + 200)
        << "the panel lies over the target";
  }

  // Clicks at (x, y) once the server sends the pointer there to `expected`: a window manager
  // settles a new window and copies a changed input region to its frame some time later.
  void clickOn(Window expected, int x, int y) {
    ASSERT_TRUE(processEventsUntil([&] {
      // A move off and back makes the server look again at what lies under the pointer.
      pointer->moveTo(x + 1, y);
      pointer->moveTo(x, y);
      return probe->windowUnderPointer() == expected;
    })) << "the point " << x << "," << y << " never reached the expected window";
    pointer->click(x, y);
  }

  int panelX = 0, panelY = 0;
};

enum class Desktop { bare, openbox };

class FloatingPanelTest : public PanelOverFocusedWindow, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override { start(GetParam() == Desktop::openbox); }
};

TEST_P(FloatingPanelTest, ShowingAndClickingItLeavesTheFocusWhereItWas) {
  CountingPanel panel;
  ASSERT_NO_FATAL_FAILURE(show(panel));
  ASSERT_TRUE(typedKeyArrives(XK_a));
  expectFocusUntouched();

  // The download card takes clicks on its buttons, still without taking the keyboard.
  ASSERT_NO_FATAL_FAILURE(clickOn(panel.winId(), panelX + 60, panelY + 30));
  ASSERT_TRUE(processEventsUntil([&] { return panel.presses == 1; }));
  ASSERT_TRUE(typedKeyArrives(XK_b));
  expectFocusUntouched();
  EXPECT_TRUE(target->clicks().empty());
}

TEST_P(FloatingPanelTest, ClicksOutsideTheInputRegionReachTheWindowBelow) {
  CountingPanel panel;
  ASSERT_NO_FATAL_FAILURE(show(panel));
  panel.setInputRegion(QRegion(0, 0, 60, 60));  // the left half
  ASSERT_TRUE(probe->waitInputRegionOnFrame(panel.winId()));

  ASSERT_NO_FATAL_FAILURE(clickOn(target->window(), panelX + 90, panelY + 30));
  ASSERT_TRUE(target->waitForClicks(1));
  EXPECT_EQ(target->clicks()[0].x, panelX + 90);
  EXPECT_EQ(target->clicks()[0].y, panelY + 30);

  // Still above the target, which a window manager raises on that click.
  ASSERT_NO_FATAL_FAILURE(clickOn(panel.winId(), panelX + 30, panelY + 30));
  ASSERT_TRUE(processEventsUntil([&] { return panel.presses == 1; }));
  EXPECT_EQ(target->clicks().size(), 1u);
  ASSERT_TRUE(typedKeyArrives(XK_c));
  expectFocusUntouched();
}

TEST_P(FloatingPanelTest, AnEmptyRegionLetsEveryClickThrough) {
  CountingPanel panel;
  panel.setInputRegion(QRegion());  // before the native window exists, as the HUD does
  ASSERT_NO_FATAL_FAILURE(show(panel));

  ASSERT_NO_FATAL_FAILURE(clickOn(target->window(), panelX + 60, panelY + 30));
  ASSERT_TRUE(target->waitForClicks(1));

  panel.clearInputRegion();
  ASSERT_TRUE(probe->waitInputRegionOnFrame(panel.winId()));
  ASSERT_NO_FATAL_FAILURE(clickOn(panel.winId(), panelX + 60, panelY + 30));
  ASSERT_TRUE(processEventsUntil([&] { return panel.presses == 1; }));
  EXPECT_EQ(target->clicks().size(), 1u);
  expectFocusUntouched();
}

INSTANTIATE_TEST_SUITE_P(Desktops, FloatingPanelTest, ::testing::Values(Desktop::bare, Desktop::openbox),
                         [](const auto& info) { return info.param == Desktop::bare ? "Bare" : "Openbox"; });

class FloatingPanelUnderOpenbox : public PanelOverFocusedWindow {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(FloatingPanelUnderOpenbox, StaysOnEveryDesktopAboveOthersAndOffTheTaskbar) {
  CountingPanel panel;
  ASSERT_NO_FATAL_FAILURE(show(panel));
  const Window window = panel.winId();
  // What the window manager itself now says about the panel.
  const auto states = probe->atomNames(window, "_NET_WM_STATE");
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
  EXPECT_EQ(probe->cardinal(window, "_NET_WM_DESKTOP"), 0xFFFFFFFFul);

  wm->switchToDesktop(1);
  ASSERT_TRUE(processEventsUntil([&] { return !probe->isViewable(target->window()); }));
  EXPECT_TRUE(probe->isViewable(window));
  // Nothing else on this desktop can take the focus, and the panel must not either.
  EXPECT_NE(probe->inputFocus(), window);
  EXPECT_NE(probe->activeWindow(), window);
}

TEST(FloatingPanel, IsSeeThroughWhereNothingIsDrawn) {
  ASSERT_FALSE(XApplication::display.empty()) << "no X server";
  testing::TempDir dir;
  std::ofstream(dir / "Dot.qml") << "import QtQuick\n"
                                    "Item { width: 100; height: 60\n"
                                    "  Rectangle { x: 40; y: 20; width: 20; height: 20; color: '#ff0000' } }\n";
  FloatingPanel panel;
  panel.setSource(QUrl::fromLocalFile(QString::fromStdString((dir / "Dot.qml").string())));
  ASSERT_EQ(panel.status(), QQuickView::Ready);
  panel.show();
  const QImage image = panel.grabWindow();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(qAlpha(image.pixel(5, 5)), 0);
  EXPECT_EQ(image.pixel(50, 30), qRgb(255, 0, 0));
}

}  // namespace
}  // namespace parlune
