#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <X11/keysym.h>

#include <memory>
#include <string>
#include <vector>

#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"
#include "tests/support/XApplication.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;
using PK = HUDModel::Phase::Kind;

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new testing::XApplication("parlune_hud_panel_tests"));

// The HUD as the application runs it (real panel, screens, pointer and timers), presented over a
// focused window under openbox, as it is over the application being dictated into.
TEST(HUDPanelOnX11, ShowingLeavesTheFocusAndClicksReachTheWindowBelow) {
  const std::string& display = testing::XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  WindowManager wm(display);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Below where the bottom capsule goes.
  FocusedWindow target(display, {screen.center().x() - 250, screen.bottom() - 300, 500, 280});
  XFocusProbe probe(display);
  XTestKeyboard keyboard(display);
  XTestPointer pointer(display);
  ASSERT_EQ(probe.inputFocus(), target.window());
  const auto activeBefore = probe.activeWindow();
  ASSERT_EQ(activeBefore, target.window());
  pointer.moveTo(screen.center().x(), screen.center().y());

  QtScreenProvider screens;
  FloatingHUDPanel* panel = nullptr;
  RecordingHUD hud(HUDPosition::bottom, QtScheduler::main(), &screens, [&](HUDModel& model) {
    auto made = std::make_unique<FloatingHUDPanel>(model, QtScheduler::main());
    panel = made.get();
    return made;
  });
  hud.model().setPhase({PK::listening, ""});
  hud.present();
  ASSERT_TRUE(panel);
  const Window window = panel->window().winId();
  ASSERT_TRUE(probe.waitViewable(window));
  ASSERT_TRUE(processEventsUntil([&] { return panel->alpha() == 1.0; })) << "faded in";
  ASSERT_TRUE(probe.waitInputRegionOnFrame(window));

  const auto [x, y] = probe.rootPosition(window);
  const auto [targetX, targetY] = probe.rootPosition(target.window());
  EXPECT_EQ(x, screen.x() + screen.width() / 2 - 160) << "centred on the screen under the pointer";
  ASSERT_TRUE(x >= targetX && y >= targetY && x + 320 <= targetX + 500) << "the HUD lies over the window";

  keyboard.press(XK_a);
  keyboard.release(XK_a);
  EXPECT_TRUE(target.waitForPress(XK_a)) << "typing still reaches the focused window";
  EXPECT_EQ(probe.inputFocus(), target.window());
  EXPECT_EQ(probe.activeWindow(), activeBefore);

  // A click on the middle of the capsule's row.
  pointer.click(x + 160, y + 50);
  ASSERT_TRUE(target.waitForClicks(1));
  EXPECT_EQ(target.clicks()[0].x, x + 160);
  EXPECT_EQ(target.clicks()[0].y, y + 50);
  EXPECT_EQ(probe.inputFocus(), target.window());

  hud.hide();
  EXPECT_TRUE(processEventsUntil([&] { return !probe.isViewable(window); })) << "ordered out after the fade";
  EXPECT_EQ(probe.inputFocus(), target.window());
}

}  // namespace
}  // namespace parlune
