/*
 * Drives the application delegate in-process with scripted components. The tests cover launches
 * before and after onboarding, the path from the first-run guide to the main window and back, tray
 * updates on microphone changes, the test-host mode that skips start-up, and the drawing of tray
 * icons. DelegateRig wraps ControllerRig: a test first sets settings, grants or devices on the
 * rig, then calls make(), which hands the rig's fakes to a new delegate, and then calls
 * applicationDidFinishLaunching(). After a main-window close, deferred deletions are flushed
 * before the test checks that the window is gone.
 */
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include "Base/Environment.hpp"

#include <QApplication>
#include <QQuickWindow>

#include <cstdlib>

#include "Parlune/App/AppDelegate.hpp"

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowModel.hpp"
#include "Parlune/App/TrayIcon.hpp"
#include "Parlune/Audio/AudioDeviceManager.hpp"
#include "Parlune/Dictation/LiveComponents.hpp"
#include "Parlune/Onboarding/OnboardingFlow.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Platform/Audio/FakeAudioDeviceSystem.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

// Never destroyed, as in the view tests: at exit Qt's own globals may be gone first.
QApplication& app() { return testApplication(); }

// The delegate's dependencies point into rig, so rig must outlive it; since delegate is declared
// last, it is destroyed first.
struct DelegateRig {
  ControllerRig rig;
  std::unique_ptr<AppDelegate> delegate;
  void make() {
    // Creates the application before the delegate builds any widget or window.
    app();
    // The rig's make() fills the dependencies; the delegate builds the controller from them.
    rig.deps.settings = rig.settings.get();
    rig.deps.scheduler = &rig.scheduler;
    rig.deps.workspace = &rig.workspace;
    rig.deps.keyboardTap = &rig.tap;
    // A lambda that reads rig.grants on each call, so grants changed after make() are still seen.
    rig.deps.grants = [this] { return rig.grants; };
    rig.deps.loginItems = std::make_unique<MemoryLoginItems>();
    rig.deps.dataFolder = rig.dir.path();
    rig.deps.hudPanel = FakeHUDPanel::factory(rig.hud);
    rig.deps.downloadCardPanel = FakeDownloadCardPanel::factory(rig.card);
    rig.deps.applyTheme = [](AppTheme) {};
    // deps is moved from here, so make() is meant to run once per rig.
    delegate = std::make_unique<AppDelegate>(std::move(rig.deps), std::make_unique<UnconfiguredUpdater>());
  }
};

TEST(AppDelegateTest, StartsBeforeAndAfterOnboarding) {
  for (bool onboarded : {false, true}) {
    SCOPED_TRACE(onboarded);
    DelegateRig d;
    d.rig.settings->set(settingKeys::onboardingCompleted, onboarded);
    d.rig.grants = {false, true};
    d.make();
    d.delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(d.delegate->started());
    // The scripted speech model counts prepare calls: one after an onboarded launch and none
    // before.
    EXPECT_EQ(d.rig.speech->prepares, onboarded ? 1 : 0) << "no download before onboarding";
    EXPECT_EQ(d.delegate->controller().permissions().requestCount() > 0, onboarded)
        << "no permission request before onboarding";
    EXPECT_TRUE(d.delegate->controller().hotkeyAvailable());
    QQuickWindow* guide = d.delegate->onboarding().window();
    EXPECT_EQ(guide && guide->isVisible(), !onboarded) << "the first-run guide opens only before onboarding";
    QQuickWindow* main = d.delegate->mainWindow().window();
    EXPECT_EQ(main && main->isVisible(), onboarded) << "an onboarded launch opens the main window";
  }
}

// Closing the guide completes the first run and opens the main window; from then on the menu's
// "Open Parlune…" and a reopen without windows open the main window, and About's "Show…" the guide.
TEST(AppDelegateTest, ClosingTheGuideLeadsToTheMainWindow) {
  DelegateRig d;
  d.make();
  d.delegate->applicationDidFinishLaunching();
  auto& guide = d.delegate->onboarding();
  ASSERT_TRUE(guide.window());
  // Closing the guide both marks onboarding complete and starts the model preparation, as the next
  // checks show; the guide wrapper drops its window without an event flush.
  guide.window()->close();
  EXPECT_TRUE(d.rig.settings->get(settingKeys::onboardingCompleted));
  EXPECT_EQ(d.rig.speech->prepares, 1);
  EXPECT_EQ(guide.window(), nullptr);
  auto& main = d.delegate->mainWindow();
  ASSERT_TRUE(main.window());
  EXPECT_TRUE(main.window()->isVisible());
  main.window()->close();
  // Delivers the deferred deletion of the closed main window, after which the wrapper reports no
  // window.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(main.window(), nullptr);

  QMenu* menu = d.delegate->tray()->contextMenu();
  ASSERT_TRUE(menu);
  QAction* open = nullptr;
  // Matched on the exact menu text, ellipsis included; if several actions share it, the last one
  // wins.
  for (QAction* action : menu->actions())
    if (action->text() == QStringLiteral("Open Parlune…")) open = action;
  ASSERT_TRUE(open);
  open->trigger();
  ASSERT_TRUE(main.window());
  EXPECT_TRUE(main.window()->isVisible());
  EXPECT_EQ(guide.window(), nullptr);

  main.window()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // false means no windows are visible, so the delegate must open the main window again.
  d.delegate->applicationShouldHandleReopen(false);
  ASSERT_TRUE(main.window()) << "a reopen without windows";

  main.navigation().setSettingsTab(SettingsTab::about);
  main.navigation().setSection(MainSection::settings);
  auto* about = main.model()->tabPresenter();
  ASSERT_TRUE(about);
  // Called by name through the meta-object system, as QML would call it, so the method must stay
  // invokable.
  QMetaObject::invokeMethod(about, "showWelcomeGuide");
  ASSERT_TRUE(guide.window()) << "About's Show… opens the guide";
  EXPECT_TRUE(main.window()->isVisible()) << "and leaves the main window as it is";
}

// Plugging and unplugging microphones reaches the tray at once, without waiting for another
// state change: the icon, its tooltip and an open menu.
TEST(AppDelegateTest, TrayFollowsDeviceChanges) {
  using platform::AudioSystemProperty;
  // A fake audio system drives a real device manager, so tray updates come from actual device
  // notifications.
  platform::FakeAudioDeviceSystem system;
  system.setDevices({{3, std::string("usb-3"), std::string("USB mic")}});
  system.setDefaultInput(3);
  DelegateRig d;
  // Set before make(), which moves deps into the delegate.
  d.rig.deps.devices = std::make_unique<dictation::LiveDevices>(
      std::make_unique<AudioDeviceManager>(system, *d.rig.settings));
  d.rig.settings->set(settingKeys::onboardingCompleted, true);
  d.make();
  d.delegate->applicationDidFinishLaunching();
  QSystemTrayIcon* tray = d.delegate->tray();
  ASSERT_TRUE(tray);
  auto tip = [tray] { return tray->toolTip().toStdString(); };
  EXPECT_EQ(tip(), "Parlune");
  QMenu* menu = tray->contextMenu();
  ASSERT_TRUE(menu);
  // The menu is opened so the test can check that a shown menu is rewritten in place.
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(menu->isVisible());

  system.removeDevice(3);
  system.setDefaultInput(0);
  system.announce(AudioSystemProperty::devices);
  // The checks run straight after announce with no event processing, so the tray must update
  // during the notification itself.
  EXPECT_EQ(tip(), "Parlune: No microphone connected");
  EXPECT_EQ(menu->actions().value(0)->text().toStdString(), "No microphone connected");

  system.setDevices({{5, std::string("desk-5"), std::string("Desk mic")}});
  system.announce(AudioSystemProperty::devices);
  EXPECT_EQ(tip(), "Parlune") << "a device without a system default is enough to dictate";
  system.setDefaultInput(5);
  system.announce(AudioSystemProperty::defaultInputDevice);
  QMenu* microphones = nullptr;
  for (QAction* action : menu->actions())
    if (action->menu() && action->text() == QStringLiteral("Microphone")) microphones = action->menu();
  ASSERT_TRUE(microphones);
  // The first entry of the Microphone submenu names the current system default in parentheses.
  EXPECT_EQ(microphones->actions().value(0)->text().toStdString(), "System Default (Desk mic)");
  menu->hide();
}

TEST(AppDelegateTest, TestHostOnlyAppliesTheTheme) {
  DelegateRig d;
  d.make();
  {
    // The override lasts only for this block, so the variable is set while
    // applicationDidFinishLaunching reads it and cleared afterwards.
    sonalith::Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"PARLUNE_TEST_HOST", "1"}});
    d.delegate->applicationDidFinishLaunching();
  }
  EXPECT_FALSE(d.delegate->started());
  EXPECT_EQ(d.rig.tap.startCount(), 0);
  EXPECT_EQ(d.rig.speech->prepares, 0);
}

// Every symbol the controller puts in the tray is drawn, in the colour that tells its state.
TEST(TrayIconTest, DrawsEachControllerSymbolInItsColour) {
  app();
  const QColor brand = toQColor(brandColour);
  const struct {
    const char* symbol;
    QColor ink;
  } cases[] = {
      {"mic", brand},       {"mic.fill", QColor(0xe0, 0x3c, 0x31)},  {"waveform", brand},
      {"arrow.down.circle", brand}, {"exclamationmark.triangle", QColor(0xe8, 0xa3, 0x17)}, {"mic.slash", Qt::gray},
  };
  for (const auto& c : cases) {
    const QImage image = makeTrayIcon(c.symbol).pixmap(22, 22).toImage();
    ASSERT_EQ(image.size(), QSize(22, 22)) << c.symbol;
    // More than 15 pixels must be near the state's colour, so a symbol drawn in the wrong colour,
    // or not drawn at all, fails.
    EXPECT_GT(countNear(image, image.rect(), c.ink, 10), 15) << c.symbol;
  }
}

}  // namespace
}  // namespace parlune::testing
