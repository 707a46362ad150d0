// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"
#include "tests/Parlune/Onboarding/RealPaste.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <X11/keysym.h>

#include <memory>
#include <string>

#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Insertion/TextInserter.hpp"
#include "Parlune/Onboarding/OnboardingFlow.hpp"
#include "Parlune/Onboarding/OnboardingWindowController.hpp"
#include "Parlune/Onboarding/PracticeStepModel.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/QtClipboard.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;

// Registered as a gtest global environment, so it is set up before any test runs; the test reads
// the display it provides from XApplication::display and fails at once when that is empty.
[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new testing::XApplication("parlune_practice_dictation_tests"));

// The text the scripted speech model answers with, and so the exact text the practice box must
// hold once the paste lands.
constexpr const char* kSpoken = "Hello, this is my first dictation";

// The guide on its practice page under openbox, its box focused. A dictation goes the whole real
// road of the controller: the hotkey held through XTest reaches the global tap, the HUD shows
// without taking the focus, the scripted speech model answers, and the text is pasted with the
// clipboard and Ctrl+V into the box, which turns the header to success.
TEST(PracticeDictationOnX11, LandsInTheBoxWithoutMovingTheFocus) {
  const std::string& display = XApplication::display;
  ASSERT_FALSE(display.empty()) << "no X server";
  // The desktop's live services read $DISPLAY; no session bus for the accessibility backend.
  qputenv("DISPLAY", display.c_str());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("AT_SPI_BUS_ADDRESS");
  WindowManager wm(display);
  XFocusProbe probe(display);
  XTestKeyboard keyboard(display);

  TempDir dir("parlune-practice-x11");
  Settings settings(dir / "settings.json");
  // Cleanup and hands-free are off, so the box is compared with kSpoken as the speech model gave
  // it and a held hotkey can only mean push-to-talk.
  settings.set(settingKeys::cleanupEnabled, false);
  settings.set(settingKeys::handsFreeEnabled, false);
  // RealPaste supplies both the workspace the controller uses and the services the PasteInserter
  // pastes with, so the clipboard and Ctrl+V really go through the X server.
  RealPaste paste(display);
  // The real global tap on the test display; the XTest presses below must reach it for a dictation
  // to start.
  platform::X11KeyboardTap tap(display);
  // Stays null until the controller calls the HUD factory below; the test waits on it turning
  // non-null before reading the HUD's window.
  FloatingHUDPanel* hudPanel = nullptr;
  CardPanelLog card;

  DictationDependencies deps;
  deps.settings = &settings;
  deps.scheduler = &QtScheduler::main();
  deps.workspace = &paste.workspace;
  deps.keyboardTap = &tap;
  // Both grants given, so the practice status is not held on the permissions row.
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
  deps.dataFolder = dir.path();
  deps.screens = std::make_unique<QtScreenProvider>();
  // The controller owns the panel through the returned pointer; only a raw pointer is kept here,
  // captured by reference, to find the HUD's window later.
  deps.hudPanel = [&](HUDModel& model) {
    auto made = std::make_unique<FloatingHUDPanel>(model, QtScheduler::main());
    hudPanel = made.get();
    return made;
  };
  deps.downloadCardPanel = FakeDownloadCardPanel::factory(card);
  // Both cleanup engines report cleanupUnavailable, so nothing can rewrite the transcript even if
  // cleanup were switched on.
  deps.cleanupEngines = [] {
    TextCleaner::Backends engines;
    engines[TextCleaner::Engine::dictationModel] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
    engines[TextCleaner::Engine::appleIntelligence] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
    return engines;
  };
  deps.applyTheme = [](AppTheme) {};
  DictationController controller(std::move(deps));
  controller.start(false, false);
  // Without a running tap the held keys would never start a dictation, so the rest of the test
  // would only time out.
  ASSERT_TRUE(controller.hotkeyAvailable()) << "the global tap runs on this server";

  // The guide, moved on to its practice page.
  OnboardingWindowController onboarding(controller);
  onboarding.show();
  ASSERT_TRUE(onboarding.window() && onboarding.flow());
  QQuickWindow& guide = *onboarding.window();
  // The flow is moved straight to the practice page by its step number rather than clicked through
  // the earlier pages.
  onboarding.flow()->move(static_cast<int>(OnboardingStep::practice));
  ASSERT_EQ(onboarding.flow()->step(), OnboardingStep::practice);
  PracticeStepModel& practice = onboarding.flow()->practiceModel();
  const Window guideWindow = guide.winId();
  ASSERT_TRUE(probe.waitViewable(guideWindow));
  // Both the X server's input focus and Qt's own notion of the active window must point at the
  // guide, because Ctrl+V goes to whatever holds the focus.
  ASSERT_TRUE(processEventsUntil([&] { return probe.inputFocus() == guideWindow && guide.isActive(); }))
      << "the guide has the focus";
  QQuickItem* box = nullptr;
  // Exactly one item named practiceBox must exist, and it must hold the active focus, or the paste
  // would land somewhere else.
  ASSERT_TRUE(processEventsUntil([&] {
    const auto boxes = findItems(*guide.contentItem(), QStringLiteral("practiceBox"));
    box = boxes.size() == 1 ? boxes.front() : nullptr;
    return box && box->hasActiveFocus();
  })) << "the practice box took the focus";
  QQuickItem* header = nullptr;
  // If several items are named header, the last one found is kept.
  for (auto* item : findItems(*guide.contentItem(), QStringLiteral("header"))) header = item;
  ASSERT_TRUE(header);
  EXPECT_EQ(header->property("title").toString(), "Try it");
  ASSERT_EQ(practice.statusText(), "Ready");
  // Kept so that both the HUD showing and the paste can be checked against it and shown to leave
  // the active window unchanged.
  const auto activeBefore = probe.activeWindow();

  // Held past the arming delay: push-to-talk.
  keyboard.press(XK_Control_L);
  keyboard.press(XK_Alt_L);
  // Flushes the XTest presses to the server so the tap sees them while the event loop runs below.
  keyboard.sync();
  // (Xlib's Status macro keeps DictationController::Status out of this file.)
  ASSERT_TRUE(processEventsUntil([&] { return practice.statusText() == "Listening\u2026"; }, 10000))
      << "the held hotkey started a dictation";
  ASSERT_TRUE(processEventsUntil([&] { return hudPanel != nullptr; }, 10000)) << "the HUD was made";
  const Window hudWindow = hudPanel->window().winId();
  EXPECT_TRUE(probe.waitViewable(hudWindow)) << "the HUD is on screen";
  // Two caps, one per held modifier; they light from key events the guide itself receives, not
  // from the global tap.
  const auto caps = practice.caps();
  ASSERT_EQ(caps.size(), 2);
  EXPECT_TRUE(caps[0].toMap()["pressed"].toBool() && caps[1].toMap()["pressed"].toBool())
      << "the guide's own key events light the caps";
  EXPECT_EQ(probe.inputFocus(), guideWindow) << "showing the HUD left the focus on the guide";
  EXPECT_EQ(probe.activeWindow(), activeBefore);

  // Letting go ends the push-to-talk recording, which sets off transcription and the paste; hence
  // the longer wait below.
  keyboard.release(XK_Alt_L);
  keyboard.release(XK_Control_L);
  keyboard.sync();
  ASSERT_TRUE(processEventsUntil([&] { return box->property("text").toString() == QString::fromUtf8(kSpoken); }, 15000))
      << "pasted: \"" << box->property("text").toString().toStdString() << "\"";
  EXPECT_EQ(controller.completedDictations(), 1);
  EXPECT_TRUE(practice.success());
  EXPECT_EQ(header->property("title").toString(), QString::fromUtf8("You're all set \U0001F389"))
      << "the page's header turned to success";
  EXPECT_EQ(practice.statusText(), "It worked");
  EXPECT_EQ(probe.inputFocus(), guideWindow) << "the paste went to the guide, which kept the focus";
  EXPECT_EQ(probe.activeWindow(), activeBefore);
  // No modifier is still counted as held once both keys are up.
  EXPECT_EQ(practice.heldFlags(), 0u) << "the caps went dark with the release";
  const auto bodies = findItems(*guide.contentItem(), QStringLiteral("keycapBody"));
  // Each keycap body must come back to y 0 once its key is released.
  EXPECT_TRUE(processEventsUntil([&] { return bodies.size() == 2 && bodies[0]->y() == 0 && bodies[1]->y() == 0; }));
  // Saves a grab of the finished page under this name.
  keepImage(grabWindow(guide), "practice-dictation-x11");
}

}  // namespace
}  // namespace parlune
