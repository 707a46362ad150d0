// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/MainWindow/LiveControllerRig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <string>

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainSection.hpp"
#include "Parlune/MainWindow/Settings/SettingsTabPresenters.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"

namespace parlune::testing {
namespace {

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_settings_tabs_x11_tests"));

// The tab view the settings page shows once it has loaded, after a frame drawn with it (which
// lays every item out first).
QQuickItem* drawnTab(QQuickWindow& window) {
  QQuickItem* view = nullptr;
  processEventsUntil([&] {
    for (QQuickItem* loader : findItems(*window.contentItem(), QStringLiteral("settingsContent")))
      if (auto* item = qobject_cast<QQuickItem*>(loader->property("item").value<QObject*>())) view = item;
    return view != nullptr;
  });
  if (!view) return nullptr;
  bool drawn = false;
  const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
  window.update();
  processEventsUntil([&] { return drawn; });
  QObject::disconnect(connection);
  return drawn ? view : nullptr;
}

// The General tab as a user opens it (the window on Home, then Settings), under openbox: each
// switch lies within its row beside its label, the cleanup one too while the engine's note shows
// under the engine row. Every tab is kept as a picture.
TEST(SettingsTabsOnX11, EverySwitchOfTheGeneralTabSitsBesideItsLabel) {
  const std::string& display = XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  WindowManager wm(display);
  XFocusProbe probe(display);
  LiveControllerRig rig;
  MainWindowController& main = *rig.main;
  main.navigation().setSection(MainSection::home);
  main.show();
  ASSERT_TRUE(main.window());
  QQuickWindow& window = *main.window();
  ASSERT_TRUE(probe.waitViewable(window.winId()));
  ASSERT_TRUE(processEventsUntil([&] { return window.isExposed(); }));

  main.navigation().setSection(MainSection::settings);
  main.navigation().setSettingsTab(SettingsTab::general);
  QQuickItem* general = drawnTab(window);
  ASSERT_TRUE(general);
  keepImage(window.grabWindow(), "settings-general-x11");
  const auto notes = findItems(*general, QStringLiteral("availabilityNote"));
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(notes.front()->isVisible()) << "the engine's note shows, as on a fresh install";

  for (const char* name : {"loginSwitch", "cleanupSwitch", "soundsSwitch"}) {
    SCOPED_TRACE(name);
    const auto switches = findItems(*general, QString::fromLatin1(name));
    ASSERT_EQ(switches.size(), 1);
    QQuickItem& control = *switches.front();
    QQuickItem& row = *control.parentItem();
    const QRect rowAt = pixelRect(row);
    const QRect at = pixelRect(control);
    EXPECT_TRUE(rowAt.contains(at)) << "the switch " << at.y() << "+" << at.height() << " within its row "
                                    << rowAt.y() << "+" << rowAt.height();
    // The label beside it: the row's other child, as tall as its texts and within the row too.
    for (QQuickItem* label : row.childItems()) {
      if (label == &control || !label->isVisible()) continue;
      const QRect labelAt = pixelRect(*label);
      EXPECT_TRUE(rowAt.contains(labelAt)) << "the label " << labelAt.y() << "+" << labelAt.height();
      EXPECT_LE(std::abs(labelAt.center().y() - at.center().y()), 4) << "side by side, centred on each other";
    }
  }

  for (const SettingsTab tab : kAllSettingsTabs) {
    main.navigation().setSettingsTab(tab);
    ASSERT_TRUE(drawnTab(window));
    keepImage(window.grabWindow(), "settings-" + std::string(settingsTabName(tab)) + "-tab-x11");
  }
  window.close();
}

}  // namespace
}  // namespace parlune::testing
