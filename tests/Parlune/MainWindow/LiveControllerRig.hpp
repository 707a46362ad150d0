#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <memory>

#include "Parlune/HUD/DownloadCardWindow.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"

namespace parlune::testing {

// An onboarded controller on the Qt scheduler with both grants, a scripted speech model that
// starts idle and the real download card window, and a main window over it: for the tests
// under a real X server.
struct LiveControllerRig {
  TempDir dir{"parlune-main-window-x11"};
  Settings settings{dir / "settings.json"};
  platform::FakeWorkspace workspace;
  platform::FakeClipboard clipboard;
  platform::ScriptedKeyboardTap tap;
  HUDPanelLog hud;
  DownloadCardWindow* card = nullptr;
  ScriptedSpeech* speech = nullptr;
  std::unique_ptr<DictationController> controller;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<MainWindowController> main;

  LiveControllerRig() {
    settings.set(settingKeys::onboardingCompleted, true);
    DictationDependencies deps;
    deps.settings = &settings;
    deps.scheduler = &QtScheduler::main();
    deps.workspace = &workspace;
    deps.keyboardTap = &tap;
    deps.grants = [] { return dictation::Grants{true, true}; };
    auto scripted = std::make_unique<ScriptedSpeech>();
    scripted->current = ModelState::idle();
    speech = scripted.get();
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
    deps.downloadCardPanel = [this](DownloadCardPresenter& view) {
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
    controller = std::make_unique<DictationController>(std::move(deps));
    controller->start(false, false);
    updates = std::make_unique<UpdateController>(std::make_unique<UnconfiguredUpdater>(), QtScheduler::main());
    main = std::make_unique<MainWindowController>(*controller, *updates, [] {}, clipboard, workspace);
  }

  // The scripted model moves as the real one does once its download begins.
  void downloadBegins(double fraction) {
    speech->current = ModelState::downloading(fraction);
    if (speech->onDownloadStarted) speech->onDownloadStarted();
    if (speech->onStateChanged) speech->onStateChanged();
  }
};

}  // namespace parlune::testing
