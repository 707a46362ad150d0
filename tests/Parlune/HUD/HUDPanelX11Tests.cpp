#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <X11/keysym.h>

#include <memory>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XScreenPixels.hpp"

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

// Openbox alone composites nothing, so see-through pixels would show black: the panel is cut to
// its capsule, and everywhere else in its rectangle the screen shows the window below. Under a
// compositor (its selection held) the panel stays whole and translucent.
TEST(HUDPanelOnX11, WithoutACompositorOnlyTheCapsuleCoversTheWindowBelow) {
  const std::string& display = testing::XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  WindowManager wm(display);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  constexpr unsigned long below = 0x2a6fdb;
  SolidWindow target(display, {screen.center().x() - 250, screen.bottom() - 300, 500, 280}, below);
  XFocusProbe probe(display);

  QtScreenProvider screens;
  FloatingHUDPanel* panel = nullptr;
  RecordingHUD hud(HUDPosition::bottom, QtScheduler::main(), &screens, [&](HUDModel& model) {
    auto made = std::make_unique<FloatingHUDPanel>(model, QtScheduler::main());
    panel = made.get();
    return made;
  });
  hud.model().setPhase({PK::message, "Pasted raw text"});
  hud.present();
  ASSERT_TRUE(panel);
  FloatingPanel& window = panel->window();
  ASSERT_TRUE(probe.waitViewable(window.winId()));
  ASSERT_TRUE(processEventsUntil([&] { return panel->alpha() == 1.0; })) << "faded in";
  ASSERT_TRUE(window.visibleRegion().has_value()) << "cut to its outline";
  EXPECT_FALSE(window.rootObject()->property("composited").toBool());

  const auto capsules = findItems(*window.rootObject(), QStringLiteral("rowCapsule"));
  ASSERT_EQ(capsules.size(), 1u);
  const QRect capsule = pixelRect(*capsules.front());
  const auto [x, y] = probe.rootPosition(window.winId());
  const QRect area(x, y, window.width(), window.height());
  ASSERT_EQ(area.size(), QSize(320, 100));
  // Drawn once the capsule's middle no longer shows the window below.
  QImage shot;
  ASSERT_TRUE(processEventsUntil([&] {
    shot = screenPixels(display, area);
    return (shot.pixel(capsule.center()) & 0xffffffu) != below;
  })) << "the capsule was drawn";
  keepImage(shot, "hud-panel-without-compositor-x11");

  const QRegion shape = *window.visibleRegion();
  EXPECT_TRUE(shape.contains(capsule.center()));
  int outside = 0, foreign = 0;
  for (int py = 0; py < shot.height(); ++py)
    for (int px = 0; px < shot.width(); ++px) {
      if (shape.contains(QPoint(px, py))) continue;
      ++outside;
      if ((shot.pixel(px, py) & 0xffffffu) != below) ++foreign;
    }
  EXPECT_GT(outside, 320 * 100 / 2) << "most of the panel's rectangle is margin";
  EXPECT_EQ(foreign, 0) << "around the capsule the window below shows";
  // The capsule's fill is opaque: the theme's window colour, not darkened toward black (a faint
  // control fill may lie over it where the row begins).
  const QColor fill = shot.pixelColor(capsule.left() + 8, capsule.center().y());
  EXPECT_TRUE(near(fill, window.rootObject()->property("material").value<QColor>(), 16)) << fill.name().toStdString();

  hud.hide();
  ASSERT_TRUE(processEventsUntil([&] { return !probe.isViewable(window.winId()); }));

  CompositorSelection compositor(display);
  hud.model().setPhase({PK::listening, ""});
  hud.present();
  ASSERT_TRUE(probe.waitViewable(panel->window().winId()));
  EXPECT_FALSE(panel->window().visibleRegion().has_value()) << "whole under a compositor";
  EXPECT_TRUE(panel->window().rootObject()->property("composited").toBool()) << "the translucent material";
  hud.hide();
  EXPECT_TRUE(processEventsUntil([&] { return !probe.isViewable(panel->window().winId()); }));
}

// Without a compositor the capsules' borders are drawn in the opaque colour their translucent
// separator gives over the capsule's fill, and no pixel of the cut panel's edge is darker than
// that: no black ring, in the light and the dark theme. Under a compositor the border stays the
// translucent separator.
TEST(HUDPanelOnX11, WithoutACompositorNoEdgeIsDarkerThanTheBorder) {
  const std::string& display = testing::XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  WindowManager wm(display);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  constexpr unsigned long below = 0x2a6fdb;
  SolidWindow target(display, {screen.center().x() - 250, screen.bottom() - 300, 500, 280}, below);
  XFocusProbe probe(display);
  const QPalette original = QGuiApplication::palette();
  const std::shared_ptr<void> restore(nullptr, [&](void*) { QGuiApplication::setPalette(original); });

  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QGuiApplication::setPalette(dark ? parlune::darkPalette() : original);
    Style style;
    ASSERT_EQ(style.dark(), dark);
    QtScreenProvider screens;
    FloatingHUDPanel* panel = nullptr;
    RecordingHUD hud(HUDPosition::bottom, QtScheduler::main(), &screens, [&](HUDModel& model) {
      auto made = std::make_unique<FloatingHUDPanel>(model, QtScheduler::main());
      panel = made.get();
      return made;
    });
    hud.model().setPhase({PK::message, "Pasted raw text \u2014 Tesselor isn't available in this build yet"});
    hud.model().setNotice("Selected mic unavailable \u2014 using default");
    hud.present();
    ASSERT_TRUE(panel);
    FloatingPanel& window = panel->window();
    ASSERT_TRUE(probe.waitViewable(window.winId()));
    ASSERT_TRUE(processEventsUntil([&] { return panel->alpha() == 1.0; })) << "faded in";
    ASSERT_TRUE(window.visibleRegion().has_value()) << "cut to its outline";
    QQuickItem& root = *window.rootObject();
    ASSERT_FALSE(root.property("composited").toBool());

    const QColor edge = over(style.separator(), style.windowBackground());
    EXPECT_EQ(root.property("edge").value<QColor>().alpha(), 255) << "opaque";
    EXPECT_TRUE(near(root.property("edge").value<QColor>(), edge, 1))
        << root.property("edge").value<QColor>().name().toStdString() << " for " << edge.name().toStdString();
    const auto capsules = findItems(root, QStringLiteral("rowCapsule"));
    const auto notices = findItems(root, QStringLiteral("notice"));
    ASSERT_EQ(capsules.size(), 1u);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_TRUE(notices.front()->isVisible());
    const auto [x, y] = probe.rootPosition(window.winId());
    const QRect area(x, y, window.width(), window.height());
    // Drawn in its final state: the fills just inside the top borders as they are and, once the
    // fade's and the glide's frames are past, no outermost pixel darker than the border. A ring
    // that stays dark (as the translucent border gave) never gets there.
    QImage shot;
    QRect capsule, notice;
    std::vector<QPoint> ring;
    const auto filled = [&](const QRect& r) {
      return near(shot.pixelColor(r.center().x(), r.top() + 2), style.windowBackground(), 2);
    };
    processEventsUntil([&] {
      capsule = pixelRect(*capsules.front());
      notice = pixelRect(*notices.front());
      shot = screenPixels(display, area);
      ring = outermostPixels(*window.visibleRegion());
      return filled(capsule) && filled(notice) && darkerPixels(shot, ring, edge).empty();
    }, 5000);
    ASSERT_TRUE(filled(capsule) && filled(notice)) << "the capsules were drawn";
    keepImage(shot, std::string("hud-panel-edges-without-compositor-") + (dark ? "dark" : "light") + "-x11");

    ASSERT_GT(ring.size(), 200u);
    EXPECT_EQ(describePixels(shot, darkerPixels(shot, ring, edge)), "none")
        << "edge pixels darker than " << edge.name().toStdString();
    // Along the straight top edges the border itself shows, in its opaque colour, and just inside
    // it the capsule's opaque fill.
    for (const QRect& r : {capsule, notice}) {
      const QColor top = shot.pixelColor(r.center().x(), r.top());
      EXPECT_TRUE(near(top, edge, 6)) << top.name().toStdString() << " for " << edge.name().toStdString();
      const QColor fill = shot.pixelColor(r.center().x(), r.top() + 2);
      EXPECT_TRUE(near(fill, style.windowBackground(), 6)) << fill.name().toStdString();
    }

    hud.hide();
    ASSERT_TRUE(processEventsUntil([&] { return !probe.isViewable(window.winId()); }));

    // Under a compositor: today's translucent separator, and no ground behind the capsules.
    CompositorSelection compositor(display);
    hud.present();
    ASSERT_TRUE(probe.waitViewable(panel->window().winId()));
    QQuickItem& composited = *panel->window().rootObject();
    EXPECT_TRUE(composited.property("composited").toBool());
    EXPECT_EQ(composited.property("edge").value<QColor>(), style.separator());
    EXPECT_EQ(capsules.front()->property("border").value<QObject*>()->property("color").value<QColor>(),
              style.separator());
    for (QQuickItem* ground : findItems(composited, QStringLiteral("edgeGround"))) EXPECT_FALSE(ground->isVisible());
    hud.hide();
    EXPECT_TRUE(processEventsUntil([&] { return !probe.isViewable(panel->window().winId()); }));
  }
}

}  // namespace
}  // namespace parlune
