// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <string>

#include "Parlune/HUD/DownloadCardWindow.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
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

  TempDir dir("parlune-main-window-x11");
  Settings settings(dir / "settings.json");
  settings.set(settingKeys::onboardingCompleted, true);
  platform::FakeWorkspace workspace;
  platform::FakeClipboard clipboard;
  platform::ScriptedKeyboardTap tap;
  HUDPanelLog hud;
  DownloadCardWindow* card = nullptr;

  DictationDependencies deps;
  deps.settings = &settings;
  deps.scheduler = &QtScheduler::main();
  deps.workspace = &workspace;
  deps.keyboardTap = &tap;
  deps.grants = [] { return dictation::Grants{true, true}; };
  auto scripted = std::make_unique<ScriptedSpeech>();
  scripted->current = ModelState::idle();
  ScriptedSpeech* speech = scripted.get();
  deps.speechModel = std::move(scripted);
  deps.devices = std::make_unique<ScriptedDevices>();
  deps.voiceActivity = std::make_unique<ScriptedVoiceActivity>();
  deps.recorder = std::make_unique<ScriptedRecorder>();
  deps.inserter = std::make_unique<ScriptedInserter>();
  deps.targets = std::make_unique<ScriptedTargets>();
  deps.editWatcher = std::make_unique<ScriptedEditWatch>();
  deps.loginItems = std::make_unique<MemoryLoginItems>();
  deps.dataFolder = dir.path();
  deps.screens = std::make_unique<QtScreenProvider>();
  deps.hudPanel = FakeHUDPanel::factory(hud);
  deps.downloadCardPanel = [&](DownloadCardPresenter& view) {
    auto made = std::make_unique<DownloadCardWindow>(view);
    card = made.get();
    return made;
  };
  deps.cleanupEngines = [] {
    TextCleaner::Backends engines;
    engines[TextCleaner::Engine::dictationModel] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
    engines[TextCleaner::Engine::appleIntelligence] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
    return engines;
  };
  deps.applyTheme = [](AppTheme) {};
  DictationController controller(std::move(deps));
  controller.start(false, false);
  UpdateController updates(std::make_unique<UnconfiguredUpdater>(), QtScheduler::main());

  MainWindowController main(controller, updates, [] {}, clipboard, workspace);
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
  ASSERT_TRUE(processEventsUntil([&] { return speech->prepares == 1; })) << "the click started the download";

  // The scripted model moves as the real one does once its download begins.
  speech->current = ModelState::downloading(0.1);
  if (speech->onDownloadStarted) speech->onDownloadStarted();
  if (speech->onStateChanged) speech->onStateChanged();
  ASSERT_TRUE(processEventsUntil([&] { return card != nullptr; })) << "the download card was made";
  const Window cardWindow = card->panel().winId();
  EXPECT_TRUE(probe.waitViewable(cardWindow)) << "the card is on screen";
  ASSERT_TRUE(processEventsUntil([&] { return card->panel().isExposed(); }));
  processEventsUntil([] { return false; }, 400);  // the fade and a re-centring
  EXPECT_EQ(probe.inputFocus(), mainWindow) << "the card left the focus in the main window";
  EXPECT_EQ(probe.activeWindow(), activeBefore);
  EXPECT_TRUE(window.isActive());
  // Straight from the window: an idle window draws no new frame for QuickGrab to wait on.
  keepImage(window.grabWindow(), "main-window-models-downloading-x11");
}

}  // namespace
}  // namespace parlune::testing
