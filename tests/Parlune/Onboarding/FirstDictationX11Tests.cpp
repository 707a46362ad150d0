// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"
#include "tests/Parlune/Onboarding/RealPaste.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Onboarding/ModelRow.hpp"
#include "Parlune/Onboarding/OnboardingFlow.hpp"
#include "Parlune/Onboarding/OnboardingWindowController.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"

namespace parlune::testing {
namespace {

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_first_dictation_tests"));

constexpr const char* kSpoken = "meet me at noon";

// An editor of another process on the test's X server: one text field that reports its text.
struct Editor {
  QProcess process;
  std::vector<std::string> lines;

  explicit Editor(const std::string& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    environment.remove("AT_SPI_BUS_ADDRESS");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      while (process.canReadLine()) {
        auto line = QString::fromUtf8(process.readLine()).toStdString();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
      }
    });
    process.start(QStringLiteral(PASTE_TARGET_WINDOW), {});
  }
  ~Editor() {
    process.kill();
    process.waitForFinished(10000);
  }
  bool saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// The application's own parts wherever this desktop is met (the global tap, the HUD, the paste
// into another process, the cleanup engines of this build with their pinned model), over one
// profile folder; a scripted microphone and speech model stand in for the voice.
struct App {
  CardPanelLog card;
  std::unique_ptr<DictationController> controller;

  App(Settings& settings, const std::filesystem::path& folder, RealPaste& paste, platform::KeyboardTap& tap) {
    DictationDependencies deps;
    deps.settings = &settings;
    deps.scheduler = &QtScheduler::main();
    deps.workspace = &paste.workspace;
    deps.keyboardTap = &tap;
    deps.grants = [] { return dictation::Grants{true, true}; };
    auto speech = std::make_unique<ScriptedSpeech>();
    speech->text = std::string(kSpoken);
    deps.speechModel = std::move(speech);
    deps.devices = std::make_unique<ScriptedDevices>();
    deps.voiceActivity = std::make_unique<ScriptedVoiceActivity>();
    deps.recorder = std::make_unique<ScriptedRecorder>();
    deps.inserter = std::make_unique<PasteInserter>(paste.services);
    deps.targets = std::make_unique<ScriptedTargets>();
    deps.editWatcher = std::make_unique<ScriptedEditWatch>();
    deps.loginItems = std::make_unique<MemoryLoginItems>();
    deps.dataFolder = folder;
    deps.screens = std::make_unique<QtScreenProvider>();
    deps.hudPanel = [](HUDModel& model) { return std::make_unique<FloatingHUDPanel>(model, QtScheduler::main()); };
    deps.downloadCardPanel = FakeDownloadCardPanel::factory(card);
    deps.applyTheme = [](AppTheme) {};
    // deps.cleanupEngines stays the application's own.
    controller = std::make_unique<DictationController>(std::move(deps));
  }
};

void pressHotkey(XTestKeyboard& keyboard) {
  keyboard.press(XK_Control_L);
  keyboard.press(XK_Alt_L);
  keyboard.sync();
}
void releaseHotkey(XTestKeyboard& keyboard) {
  keyboard.release(XK_Alt_L);
  keyboard.release(XK_Control_L);
  keyboard.sync();
}

// One dictation with the default hotkey: pressed and let go; when that was a tap (hands-free is
// on by default) the recording goes on until the second press.
void dictate(XTestKeyboard& keyboard, DictationController& controller) {
  const int before = controller.completedDictations();
  pressHotkey(keyboard);
  ASSERT_TRUE(processEventsUntil([&] { return controller.statusText() == "Recording\u2026"; }, 10000))
      << "the hotkey started a dictation";
  releaseHotkey(keyboard);
  ASSERT_TRUE(processEventsUntil(
      [&] { return controller.isHandsFree() || controller.completedDictations() == before + 1; }, 10000));
  if (controller.isHandsFree()) {
    pressHotkey(keyboard);
    releaseHotkey(keyboard);
  }
  ASSERT_TRUE(processEventsUntil([&] { return controller.completedDictations() == before + 1; }, 15000))
      << "the dictation finished";
}

// A new user with the default settings (cleanup on) on a build whose cleanup model cannot be had:
// after the guide, the first press pastes the raw transcript into the editor without waiting for
// a download and without a card, and so does the first press after a restart; the stored choice
// of cleanup stays on.
TEST(FirstDictationOnX11, AFreshProfilePastesTheRawTranscriptOnTheFirstPressAndAfterARestart) {
  const std::string& display = XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  TempDir home("parlune-first-dictation");
  // The profile and the models' folders live in the test's own home.
  for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{
           {"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}})
    qputenv(name, (home / sub).string().c_str());
  qputenv("DISPLAY", display.c_str());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("AT_SPI_BUS_ADDRESS");
  WindowManager wm(display);
  XFocusProbe probe(display);
  XTestKeyboard keyboard(display);
  RealPaste paste(display);
  platform::X11KeyboardTap tap(display);
  Settings settings(home / "settings.json");

  {
    App app(settings, home.path(), paste, tap);
    DictationController& controller = *app.controller;
    controller.start(false, false);
    ASSERT_TRUE(controller.hotkeyAvailable()) << "the global tap runs on this server";
    EXPECT_TRUE(controller.cleaner().isEnabled()) << "cleanup is on by default";

    // The guide, page by page with its primary button; its Models page offers no download of a
    // model this build cannot get.
    OnboardingWindowController onboarding(controller);
    bool closed = false;
    onboarding.onClose = [&] { closed = true; };
    onboarding.show();
    ASSERT_TRUE(onboarding.flow());
    OnboardingFlow& flow = *onboarding.flow();
    while (flow.step() != OnboardingStep::model) flow.runPrimary();
    const ModelRowPresenter& cleanupRow = flow.cleanupModelRow();
    EXPECT_EQ(cleanupRow.kind(), "unavailable");
    EXPECT_EQ(cleanupRow.note(), "Not available in this build");
    EXPECT_EQ(cleanupRow.button(), "");
    while (!closed && onboarding.flow()) onboarding.flow()->runPrimary();
    ASSERT_TRUE(processEventsUntil([&] { return closed; })) << "Done closed the guide";
    EXPECT_TRUE(settings.get(settingKeys::onboardingCompleted));
    EXPECT_FALSE(controller.modelDownload().has_value()) << "nothing to wait for";

    Editor editor(display);
    ASSERT_TRUE(processEventsUntil([&] { return editor.saw("focused"); })) << "the editor has the focus";
    dictate(keyboard, controller);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(processEventsUntil([&] { return editor.saw(std::string("text:") + kSpoken); }))
        << "the raw transcript was pasted";
    EXPECT_EQ(app.card.panelsMade, 0) << "no download card";
    EXPECT_TRUE(controller.cleaner().isEnabled());
  }

  // A restart: the same profile, a new process's controller started as a launch does.
  App app(settings, home.path(), paste, tap);
  DictationController& controller = *app.controller;
  controller.start(true, true);
  ASSERT_TRUE(controller.hotkeyAvailable());
  Editor editor(display);
  ASSERT_TRUE(processEventsUntil([&] { return editor.saw("focused"); })) << "the editor has the focus";
  dictate(keyboard, controller);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(processEventsUntil([&] { return editor.saw(std::string("text:") + kSpoken); }))
      << "the raw transcript was pasted after the restart";
  EXPECT_EQ(app.card.panelsMade, 0) << "no download card";
  EXPECT_TRUE(settings.get(settingKeys::cleanupEnabled)) << "the stored choice is kept";
}

}  // namespace
}  // namespace parlune::testing
