// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/MainWindow/LiveControllerRig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <string>

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XTestPointer.hpp"

namespace parlune::testing {
namespace {

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_main_window_x11_tests"));

// The main window focused on the Models tab under openbox: a click on the speech model's
// "Download" starts the download, whose card comes up without taking the focus from the window.
TEST(MainWindowOnX11, DownloadFromTheModelsTabKeepsTheFocus) {
  const std::string& display = XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  WindowManager wm(display);
  XFocusProbe probe(display);
  XTestPointer pointer(display);

  LiveControllerRig rig;
  MainWindowController& main = *rig.main;
  main.navigation().setSection(MainSection::settings);
  main.navigation().setSettingsTab(SettingsTab::models);
  main.show();
  ASSERT_TRUE(main.window());
  QQuickWindow& window = *main.window();
  const Window mainWindow = window.winId();
  ASSERT_TRUE(probe.waitViewable(mainWindow));
  ASSERT_TRUE(processEventsUntil([&] { return probe.inputFocus() == mainWindow && window.isActive(); }))
      << "the main window has the focus";
  const auto activeBefore = probe.activeWindow();

  QQuickItem* button = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    const auto rows = findItems(*window.contentItem(), QStringLiteral("speechRow"));
    if (rows.size() != 1) return false;
    const auto buttons = findItems(*rows.front(), QStringLiteral("button"));
    button = buttons.size() == 1 && buttons.front()->isVisible() ? buttons.front() : nullptr;
    return button && button->property("text").toString() == "Download";
  })) << "the speech row offers its download";
  processEventsUntil([] { return false; }, 300);  // the layout settles
  const auto [x, y] = probe.rootPosition(mainWindow);
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  pointer.click(x + int(centre.x()), y + int(centre.y()));
  ASSERT_TRUE(processEventsUntil([&] { return rig.speech->prepares == 1; })) << "the click started the download";

  rig.downloadBegins(0.1);
  ASSERT_TRUE(processEventsUntil([&] { return rig.card != nullptr; })) << "the download card was made";
  const Window cardWindow = rig.card->panel().winId();
  EXPECT_TRUE(probe.waitViewable(cardWindow)) << "the card is on screen";
  ASSERT_TRUE(processEventsUntil([&] { return rig.card->panel().isExposed(); }));
  processEventsUntil([] { return false; }, 400);  // the fade and a re-centring
  EXPECT_EQ(probe.inputFocus(), mainWindow) << "the card left the focus in the main window";
  EXPECT_EQ(probe.activeWindow(), activeBefore);
  EXPECT_TRUE(window.isActive());
  // Straight from the window: an idle window draws no new frame for QuickGrab to wait on.
  keepImage(window.grabWindow(), "main-window-models-downloading-x11");
}

}  // namespace
}  // namespace parlune::testing
