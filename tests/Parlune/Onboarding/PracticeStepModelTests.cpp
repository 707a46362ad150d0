// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <QWindow>

#include <X11/keysym.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Parlune/Onboarding/PracticeStepModel.hpp"
#include "Platform/Desktop/ApplicationKeyMonitor.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/AccessibilityBridge.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;
using Event = HotkeyMonitor::Event;
using Tone = PracticeStepModel::Tone;
using Status = PracticeStepModel::Status;

// The symbol every orange warning status in these tests carries.
const char* const warning = "exclamationmark.triangle.fill";

// A practice page over a controller of scripted components, shown once.
struct PracticeRig {
  ControllerRig rig;
  std::unique_ptr<PracticeStepModel> model;

  // Makes the test application before the controller and calls shown() at once, so the page's
  // visit, and its count of completed dictations, starts before the test acts.
  DictationController& make() {
    testApplication();
    auto& controller = rig.make();
    model = std::make_unique<PracticeStepModel>(controller);
    model->shown();
    return controller;
  }
  // The state is set first and then announced, so the model reads the new state when it reacts to
  // the change.
  void speech(ModelState state) {
    rig.speech->current = std::move(state);
    rig.speech->onStateChanged();
  }
  // A full push-to-talk cycle; unless the scripted speech is deferred, it completes one dictation.
  void dictate() { rig.events({Event::pressed, Event::activated, Event::released}); }
  // Counts the key monitors the model holds as children, which is how the tests see one being
  // installed or removed.
  int monitors() const { return static_cast<int>(model->findChildren<platform::ApplicationKeyMonitor*>().size()); }
};

// The first row that matches wins, so a missing grant hides everything after it.
TEST(PracticeStatus, FirstMatchingRowInOrder) {
  // A case can adjust the rig before the controller exists (grants, a tap that refuses to start)
  // and act once the page is showing; either step may be null.
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> before;  // before the controller is made
    std::function<void(PracticeRig&)> after;     // once the page shows
    Status expected;
  };
  // Shared by both missing-grant rows, which show the same status whichever grant is missing.
  const Status permissions{"Allow both permissions first", warning, Tone::orange};
  // Listed in the order the model checks its rows; each row's setup also satisfies the rows after
  // it where it can, to show the earlier row wins.
  const std::vector<Case> cases = {
      {"accessibility missing", [](ControllerRig& r) { r.grants = {true, false}; }, nullptr, permissions},
      {"microphone missing", [](ControllerRig& r) { r.grants = {false, true}; }, nullptr, permissions},
      {"accessibility missing beats a failed model and a recording",
       [](ControllerRig& r) {
         r.grants = {true, false};
         r.tap.setRefusesStart(true);
       },
       [](PracticeRig& p) {
         p.speech(ModelState::failed("gone"));
         p.rig.events({Event::pressed, Event::activated});
       },
       permissions},
      {"hotkey unavailable", [](ControllerRig& r) { r.tap.setRefusesStart(true); },
       [](PracticeRig& p) { p.speech(ModelState::idle()); },
       {"Hotkey unavailable \u2014 quit and reopen Parlune", warning, Tone::orange}},
      {"speech model never started", nullptr, [](PracticeRig& p) { p.speech(ModelState::idle()); },
       {"Download the speech model first", warning, Tone::orange}},
      {"speech model failed: its reason, not a wait", nullptr,
       [](PracticeRig& p) { p.speech(ModelState::failed("The download stalled")); },
       {"The download stalled", warning, Tone::orange}},
      {"speech model downloading", nullptr, [](PracticeRig& p) { p.speech(ModelState::downloading(0.3)); },
       {"Speech model still loading\u2026", "arrow.down.circle", Tone::secondary}},
      {"speech model loading", nullptr, [](PracticeRig& p) { p.speech(ModelState::loading()); },
       {"Speech model still loading\u2026", "arrow.down.circle", Tone::secondary}},
      {"recording", nullptr, [](PracticeRig& p) { p.rig.events({Event::pressed, Event::activated}); },
       {"Listening\u2026", "mic.fill", Tone::red}},
      {"hands-free recording", nullptr, [](PracticeRig& p) { p.rig.events({Event::pressed, Event::locked}); },
       {"Listening\u2026", "mic.fill", Tone::red}},
      {"processing",
       [](ControllerRig& r) { r.settings->set(settingKeys::cleanupEnabled, false); },
       [](PracticeRig& p) {
         p.rig.speech->defer = true;
         p.dictate();
       },
       {"Transcribing\u2026", "waveform", Tone::secondary}},
      {"a dictation completed on this visit", nullptr, [](PracticeRig& p) { p.dictate(); },
       {"It worked", "checkmark.circle.fill", Tone::green}},
      {"waiting", nullptr, nullptr, {"Ready", "checkmark.circle", Tone::secondary}},
  };
  // Each case gets a fresh rig, so nothing carries over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PracticeRig p;
    // Set before the case's own setup, so a case may still override it.
    p.rig.settings->set(settingKeys::cleanupEnabled, false);
    if (c.before) c.before(p.rig);
    p.make();
    if (c.after) c.after(p);
    // Comparing the texts first gives a readable failure message; the second check covers symbol
    // and tone too.
    EXPECT_EQ(p.model->status().text.toStdString(), c.expected.text.toStdString());
    EXPECT_EQ(p.model->status(), c.expected);
  }
}

TEST(PracticeStatus, FailedModelWithoutAMessageStillSaysItFailed) {
  PracticeRig p;
  p.make();
  // An empty reason falls back to a fixed message instead of showing an empty line.
  p.speech(ModelState::failed(""));
  EXPECT_EQ(p.model->status(), (Status{"The speech model could not be loaded", warning, Tone::orange}));
  EXPECT_EQ(p.model->statusTone(), "orange");
}

// The line follows a dictation as it happens, and the header turns together with it.
TEST(PracticeStatus, FollowsADictationLiveWithTheHeader) {
  PracticeRig p;
  p.rig.settings->set(settingKeys::cleanupEnabled, false);
  p.make();
  // Deferring holds the transcription until deferred() is called, so the Transcribing status can
  // be seen between release and completion.
  p.rig.speech->defer = true;
  std::vector<std::pair<std::string, std::string>> seen;
  // Records status and title on every change signal; the equality below also proves there were
  // exactly these three changes, in order.
  QObject::connect(p.model.get(), &PracticeStepModel::changed, [&] {
    seen.emplace_back(p.model->statusText().toStdString(), p.model->title().toStdString());
  });
  p.rig.events({Event::pressed, Event::activated});
  p.rig.events({Event::released});
  // Hands the deferred transcription its text, completing the dictation.
  p.rig.speech->deferred("hello there", {});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Listening\u2026", "Try it"},
      {"Transcribing\u2026", "Try it"},
      {"It worked", "You're all set \U0001F389"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(p.model->statusTone(), "green");
}

TEST(PracticeHeader, TitleAndSubtitleBeforeAndAfterSuccess) {
  PracticeRig p;
  p.rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = p.make();
  EXPECT_FALSE(p.model->success());
  EXPECT_EQ(p.model->title(), "Try it");
  // The subtitle embeds the current hotkey's symbols and the same phrase the X11 practice test
  // speaks.
  EXPECT_EQ(p.model->subtitle().toStdString(),
            "Click in the box, hold " + controller.hotkey().symbols() +
                ", say \u201CHello, this is my first dictation\u201D, then let go.");
  // Changing the hotkey must change the subtitle without showing the page again.
  controller.setHotkey(Hotkey(Hotkey::Modifiers::command, {}, Hotkey::Modifiers::command));
  EXPECT_TRUE(p.model->subtitle().contains("hold Right Super, say")) << "the hotkey is read live";
  p.dictate();
  EXPECT_TRUE(p.model->success());
  EXPECT_EQ(p.model->title().toStdString(), "You're all set \U0001F389");
  EXPECT_EQ(p.model->subtitle(), "That's all there is to it. Dictate into any app the same way.");
}

// Only a dictation completed during the current visit counts.
TEST(PracticeHeader, SuccessResetsOnEveryVisit) {
  PracticeRig p;
  p.rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = p.make();
  p.dictate();
  p.dictate();
  ASSERT_TRUE(p.model->success());
  // Hiding and showing again starts a new visit: the model takes the current completed count as
  // its new starting point.
  p.model->hidden();
  p.model->shown();
  EXPECT_EQ(p.model->startingCount(), controller.completedDictations());
  EXPECT_FALSE(p.model->success());
  EXPECT_EQ(p.model->statusText(), "Ready");
  p.model->hidden();
  // This dictation raises the controller's count while the page is hidden, but the next shown()
  // takes that raised count as its starting point.
  p.dictate();
  p.model->shown();
  EXPECT_FALSE(p.model->success()) << "a dictation made while the page was away does not count";
  p.dictate();
  EXPECT_TRUE(p.model->success());
}

TEST(PracticeTips, HandsFreeTipOnlyWhileSwitchedOn) {
  PracticeRig p;
  auto& controller = p.make();
  const std::string keys = controller.hotkey().symbols();
  // Reads each tip as a pair of symbol and text, in the order the model lists them.
  auto texts = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& tip : p.model->tips())
      out.emplace_back(tip.toMap()["symbol"].toString().toStdString(), tip.toMap()["text"].toString().toStdString());
    return out;
  };
  const std::pair<std::string, std::string> esc{"escape", "Press Esc while holding to cancel a dictation."};
  const std::pair<std::string, std::string> shortcut{
      "keyboard", "Pressing another key with " + keys + " still works as a normal shortcut."};
  const std::pair<std::string, std::string> handsFree{
      "lock", "Tap " + keys + " once to dictate hands-free, then press it again to finish. Hold it for push-to-talk."};

  controller.setHandsFreeEnabled(true);
  // With hands-free on, its tip sits between the Esc tip and the shortcut tip.
  EXPECT_EQ(texts(), (std::vector{esc, handsFree, shortcut}));
  int changes = 0;
  QObject::connect(p.model.get(), &PracticeStepModel::changed, [&] { ++changes; });
  controller.setHandsFreeEnabled(false);
  EXPECT_EQ(texts(), (std::vector{esc, shortcut}));
  // Turning hands-free off must send exactly one change signal.
  EXPECT_EQ(changes, 1);
}

// Counts the key events that get past the application's filters to the window.
struct KeyArrivals final : QObject {
  int count = 0;
  // Returns false so every key goes on to the window; it only counts presses and releases.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) ++count;
    return false;
  }
};

void sendKey(QWindow& window, QEvent::Type type, int key, quint32 keysym) {
  // The keysym goes in as the native virtual key, with the scan code and native modifiers left at
  // zero.
  QKeyEvent e(type, key, Qt::NoModifier, 0, keysym, 0);
  // sendEvent delivers at once, so the model has seen the key by the next line.
  QCoreApplication::sendEvent(&window, &e);
}

// The caps light from the keys the application itself receives, and only while the page shows;
// each visit has exactly one monitor, which passes every key on.
TEST(PracticeMonitor, OneMonitorPerVisitLightsTheCaps) {
  PracticeRig p;
  // The rig is made without the PracticeRig helper so the model can be built without shown() and
  // checked for having no monitor yet.
  p.rig.make(false);
  testApplication();
  p.model = std::make_unique<PracticeStepModel>(*p.rig.controller);
  QWindow window;
  KeyArrivals arrivals;
  window.installEventFilter(&arrivals);
  EXPECT_EQ(p.monitors(), 0) << "none before the page shows";
  p.model->shown();
  EXPECT_EQ(p.monitors(), 1);
  EXPECT_TRUE(p.model->active());

  // Right Control lights only the first cap.
  sendKey(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_R);
  EXPECT_NE(p.model->heldFlags(), 0u);
  const auto caps = p.model->caps();
  ASSERT_EQ(caps.size(), 2);
  EXPECT_TRUE(caps[0].toMap()["pressed"].toBool());
  EXPECT_FALSE(caps[1].toMap()["pressed"].toBool());
  // An ordinary key while Control is held must reach the window too, counted below.
  sendKey(window, QEvent::KeyPress, Qt::Key_A, XK_a);
  sendKey(window, QEvent::KeyRelease, Qt::Key_Control, XK_Control_R);
  EXPECT_EQ(p.model->heldFlags(), 0u);
  // All three events got through: the monitor watches keys without swallowing any.
  EXPECT_EQ(arrivals.count, 3) << "every key is passed on";

  // A second shown() without a hidden() still leaves only one monitor.
  p.model->shown();
  EXPECT_EQ(p.monitors(), 1) << "showing again replaces the monitor";
  p.model->hidden();
  EXPECT_EQ(p.monitors(), 0);
  EXPECT_FALSE(p.model->active());
  sendKey(window, QEvent::KeyPress, Qt::Key_Control, XK_Control_L);
  EXPECT_EQ(p.model->heldFlags(), 0u) << "nothing is watched after the page went away";
  // A second hidden() leaves the count at zero.
  p.model->hidden();
  EXPECT_EQ(p.monitors(), 0);

  p.model->shown();
  EXPECT_EQ(p.monitors(), 1) << "coming back installs one new monitor";
  EXPECT_EQ(p.model->heldFlags(), 0u) << "a visit starts with nothing held";
}

// With the desktop's accessibility bridge up before the page shows, the window system's keys reach
// the window only as the bridge's copies, later. The caps still go dark when the keys are let go.
TEST(PracticeMonitor, CapsGoDarkOnReleaseWhileTheAccessibilityBridgeHoldsKeys) {
  PracticeRig p;
  p.rig.make(false);
  testApplication();
  // The bridge exists before the page shows, so the monitor is installed with the bridge already
  // holding keys.
  AccessibilityBridge bridge;
  p.model = std::make_unique<PracticeStepModel>(*p.rig.controller);
  p.model->shown();
  QWindow window;
  const auto lit = [&] {
    std::vector<bool> pressed;
    for (const auto& cap : p.model->caps()) pressed.push_back(cap.toMap()["pressed"].toBool());
    return pressed;
  };
  QTest::keyPress(&window, Qt::Key_Control);
  QTest::keyPress(&window, Qt::Key_Alt);
  EXPECT_EQ(lit(), (std::vector<bool>{true, true}));
  // Passes the held keys on to the window as the bridge's later copies.
  bridge.handOver();
  QTest::keyRelease(&window, Qt::Key_Alt);
  QTest::keyRelease(&window, Qt::Key_Control);
  // The caps follow the real release, not the copies that arrive afterwards.
  EXPECT_EQ(p.model->heldFlags(), 0u) << "dark on release, not when the copies come";
  EXPECT_EQ(lit(), (std::vector<bool>{false, false}));
  // Copies arriving after the release must not light the caps again.
  bridge.handOver();
  EXPECT_EQ(p.model->heldFlags(), 0u);
}

TEST(PracticeMonitor, ShowingAsksForTheBoxFocus) {
  PracticeRig p;
  p.rig.make(false);
  testApplication();
  p.model = std::make_unique<PracticeStepModel>(*p.rig.controller);
  int requests = 0;
  QObject::connect(p.model.get(), &PracticeStepModel::boxFocusRequested, [&] { ++requests; });
  // Each shown() asks for the box focus once; hidden() asks for nothing.
  p.model->shown();
  EXPECT_EQ(requests, 1);
  p.model->hidden();
  EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace parlune
