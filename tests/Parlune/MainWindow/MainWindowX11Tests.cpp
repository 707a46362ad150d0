// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/MainWindow/LiveControllerRig.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainSection.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "tests/Parlune/Insertion/SessionBus.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XTestPointer.hpp"

namespace parlune::testing {
namespace {

// The accessibility bridge on, as on a desktop with an accessibility bus: a private session bus
// and the bridge forced on, both before the application exists. Views then go with accessible
// peers attached, which is how users' windows tear down.
class AccessibilityBridge : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!bus_.start()) {
      std::fprintf(stderr, "no session bus: the views go without the accessibility bridge\n");
      return;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus_.address()));
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // The bridge only watches for the accessibility bus; a desktop has it running, so start it.
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                            QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                            QStringLiteral("org.a11y.Bus.GetAddress")});
    if (!ask.waitForFinished(60000) || ask.exitCode() != 0)
      std::fprintf(stderr, "no accessibility bus: the views go without the accessibility bridge\n");
  }
  void TearDown() override {}

 private:
  SessionBus bus_;
};

[[maybe_unused]] const auto* const accessibilityBridge =
    ::testing::AddGlobalTestEnvironment(new AccessibilityBridge);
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

// A place of the main window: a sidebar page, or the settings on one of their tabs.
struct Place {
  MainSection section;
  SettingsTab tab;
  std::string name() const {
    return section == MainSection::settings ? "settings " + std::string(settingsTabName(tab))
                                            : std::string(mainSectionTitle(section));
  }
};

std::vector<Place> everyPlace() {
  std::vector<Place> places;
  for (MainSection section : kAllMainSections)
    if (section != MainSection::settings) places.push_back({section, SettingsTab::general});
  for (SettingsTab tab : kAllSettingsTabs) places.push_back({MainSection::settings, tab});
  return places;
}

// The page or tab view the window shows: the settings tab's view, else the detail's page.
QQuickItem* shownView(QQuickWindow& window, const Place& place) {
  const auto name = place.section == MainSection::settings ? QStringLiteral("settingsContent")
                                                           : QStringLiteral("detail");
  QQuickItem* loader = nullptr;
  for (QQuickItem* item : findItems(*window.contentItem(), name))
    if (!loader && item->metaObject()->indexOfProperty("item") >= 0) loader = item;
  if (!loader) return nullptr;
  const auto loaded = [](QObject* loader) { return qobject_cast<QQuickItem*>(loader->property("item").value<QObject*>()); };
  return loaded(loader);
}

void goTo(MainWindowController& main, const Place& place) {
  main.navigation().setSection(place.section);
  if (place.section == MainSection::settings) main.navigation().setSettingsTab(place.tab);
}

// The popups a view holds (dialogs, menus, the lists of its pickers), however deep. A picker's
// list is made when first asked for.
std::vector<QObject*> popupsOf(QQuickItem& view) {
  std::vector<QObject*> popups;
  for (QObject* o : view.findChildren<QObject*>()) {
    if (o->inherits("QQuickPopup") && std::find(popups.begin(), popups.end(), o) == popups.end()) popups.push_back(o);
    if (o->inherits("QQuickComboBox"))
      if (QObject* list = o->property("popup").value<QObject*>();
          list && std::find(popups.begin(), popups.end(), list) == popups.end())
        popups.push_back(list);
  }
  return popups;
}

// Leaving any page or tab, after each of its popups was opened (the last left open), and closing
// the window from each, as quitting does: the old views go without bringing the application down,
// with the accessibility bridge watching them.
TEST(MainWindowOnX11, EveryPageAndTabCanBeLeftAfterItsPopupsAndClosedFromEach) {
  const std::string& display = XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  ASSERT_TRUE(processEventsUntil([] { return QAccessible::isActive(); })) << "the accessibility bridge is on";
  WindowManager wm(display);
  XFocusProbe probe(display);
  const auto flush = [] {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  };

  for (const Place& from : everyPlace()) {
    SCOPED_TRACE(from.name());
    LiveControllerRig rig;
    // History to clear, stats to reset: every confirmation has something to ask about.
    rig.controller->history().setIsEnabled(true);
    rig.controller->history().record(DictationHistory::Entry{});
    rig.controller->stats().add(4, 2.0, std::chrono::system_clock::now());
    MainWindowController& main = *rig.main;
    goTo(main, from);
    main.show();
    ASSERT_TRUE(main.window());
    QQuickWindow& window = *main.window();
    ASSERT_TRUE(probe.waitViewable(window.winId()));

    for (const Place& to : everyPlace()) {
      SCOPED_TRACE("then " + to.name());
      goTo(main, from);
      QQuickItem* view = nullptr;
      ASSERT_TRUE(processEventsUntil([&] { return (view = shownView(window, from)) != nullptr; }));
      const auto popups = popupsOf(*view);
      for (size_t i = 0; i < popups.size(); ++i) {
        QObject* popup = popups[i];
        QMetaObject::invokeMethod(popup, "open");
        EXPECT_TRUE(processEventsUntil([&] { return popup->property("opened").toBool(); }))
            << popup->metaObject()->className() << " " << popup->objectName().toStdString() << " opened";
        if (i + 1 == popups.size() && to.name() != from.name()) break;  // the last one stays open
        QMetaObject::invokeMethod(popup, "close");
        EXPECT_TRUE(processEventsUntil([&] { return !popup->property("visible").toBool(); }));
      }
      goTo(main, to);
      flush();
      ASSERT_TRUE(processEventsUntil([&] { return shownView(window, to) != nullptr; })) << "the next view shows";
    }
    // Quitting with the first place shown and one of its popups open.
    goTo(main, from);
    QQuickItem* view = nullptr;
    ASSERT_TRUE(processEventsUntil([&] { return (view = shownView(window, from)) != nullptr; }));
    const auto popups = popupsOf(*view);
    if (!popups.empty()) {
      QMetaObject::invokeMethod(popups.back(), "open");
      EXPECT_TRUE(processEventsUntil([&] { return popups.back()->property("opened").toBool(); }));
    }
    window.close();
    flush();
    rig.main.reset();
    flush();
  }
}

}  // namespace
}  // namespace parlune::testing
