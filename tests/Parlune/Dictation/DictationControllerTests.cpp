/*
 * Drives DictationController through ControllerRig. The rig's scripted speech model, recorder,
 * voice detector, devices, inserter, HUD, sound cues and manual scheduler let each test set a
 * condition, build the controller with make, feed hotkey events, and then read what was shown,
 * played, pasted or stored. Time moves only when a test advances rig.scheduler, so HUD lifetimes,
 * the hands-free limit and the last result's expiry can be checked to the millisecond. The tests
 * cover refusing a press, hold and hands-free recording, cancelling, each way a dictation ends,
 * the records written after the paste, start-up, status display, observers, settings and word
 * counts.
 */
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>

#include "Base/JsonFile.hpp"
#include "tests/support/SlowDisk.hpp"

namespace parlune::testing {
namespace {

using Event = HotkeyMonitor::Event;
using Status = DictationController::Status;
using PK = HUDModel::Phase::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The HUD text for a dictation whose cleanup fell back and whose raw transcript was pasted; it is
// built from cleanupUnavailable, so it follows that constant.
const std::string rawNote = std::string("Pasted raw text — ") + cleanupUnavailable;

// Gates on the press: a refused press stays idle and says why at activation (or at a tap).
TEST(DictationPress, GatesRefuseInOrderAndSpeakAtActivation) {
  // Each case changes the rig before make, then presses; card marks the case where a download card
  // appears instead of a HUD message.
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    std::optional<std::string> message;  // shown at activation; absent: the press records
    bool card = false;
  };
  // The order of cases follows the order of the gates. The "microphone before model" case fails
  // two gates at once and must still report the missing microphone grant, so the permission check
  // comes before the model-state check.
  const std::vector<Case> cases = {
      {"microphone", [](ControllerRig& r) { r.grants.microphone = false; }, "Microphone access needed"},
      {"microphone before model",
       [](ControllerRig& r) {
         r.grants.microphone = false;
         r.speech->current = ModelState::idle();
       },
       "Microphone access needed"},
      {"speech download", [](ControllerRig& r) {
         // A pending download with progress brings up the card. The same downloading state without
         // pending or progress, in "downloading no card", only gets the loading message.
         r.speech->pending = true;
         r.speech->current = ModelState::downloading(0.3);
       }, std::nullopt, true},
      {"loading", [](ControllerRig& r) { r.speech->current = ModelState::loading(); }, "Speech model still loading…"},
      {"downloading no card", [](ControllerRig& r) { r.speech->current = ModelState::downloading(); },
       "Speech model still loading…"},
      {"never prepared", [](ControllerRig& r) { r.speech->current = ModelState::idle(); },
       "Speech model not downloaded"},
      {"failed", [](ControllerRig& r) { r.speech->current = ModelState::failed("bad"); }, "Speech model unavailable"},
      {"no input",
       [](ControllerRig& r) { r.devices->resolution = {dictation::Devices::Resolution::Kind::noInput, 0, false}; },
       "No microphone"},
      {"recorder fails", [](ControllerRig& r) { r.recorder->startError = "device busy"; }, "Microphone unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    c.setup(rig);
    auto& controller = rig.make();
    rig.events({Event::pressed});
    // A refused press leaves the controller idle, and nothing is shown until activation, so a
    // press that is quickly cancelled stays silent.
    EXPECT_EQ(controller.status(), Status::idle);
    EXPECT_TRUE(rig.hud.shown.empty()) << "nothing shows at the press itself";
    rig.events({Event::activated});
    if (c.card) {
      EXPECT_TRUE(rig.card.visible);
      EXPECT_TRUE(rig.hud.shown.empty());
      // Cancelling ends the first press. A new press and activation then nudge the card once
      // instead of showing a message.
      rig.events({Event::cancelled, Event::pressed, Event::activated});
      EXPECT_EQ(controller.downloadCard().model().nudges(), 1) << "a second press nudges the visible card";
    } else {
      ASSERT_TRUE(rig.lastShown());
      EXPECT_EQ(rig.lastShown()->phase, (HUDModel::Phase{PK::message, *c.message}));
      // A refusal message lives exactly 1500 ms: it is still showing after 1499 ms and gone after
      // one more.
      rig.scheduler.advance(milliseconds(1499));
      EXPECT_TRUE(rig.hud.showing());
      rig.scheduler.advance(milliseconds(1));
      EXPECT_FALSE(rig.hud.showing());
    }
  }
}

// The card comes up when the speech model starts downloading, its view follows every change the
// controller hears of, and its "Try Again" reaches the failed model.
TEST(DictationDownloadCard, FollowsTheSpeechDownloadAndRetriesIt) {
  ControllerRig rig;
  rig.speech->pending = true;
  rig.speech->current = ModelState::downloading(0.1);
  rig.settings->set(settingKeys::onboardingCompleted, true);
  auto& controller = rig.make();
  // With onboarding marked complete, the download-started callback is what brings the card up, and
  // its view reads the current progress of 0.1 as "10%".
  rig.speech->onDownloadStarted();
  auto& card = controller.downloadCard();
  ASSERT_TRUE(card.isVisible());
  ASSERT_TRUE(card.view());
  EXPECT_EQ(card.view()->percent().toStdString(), "10%");

  rig.speech->current = ModelState::downloading(0.42);
  rig.speech->onStateChanged();
  // Each state change the controller hears of is passed on, so 0.42 now reads as "42%".
  EXPECT_EQ(card.view()->percent().toStdString(), "42%");

  rig.speech->current = ModelState::failed("Connection lost");
  rig.speech->onStateChanged();
  EXPECT_EQ(card.view()->title().toStdString(), "Couldn't download the speech model");
  const int prepares = rig.speech->prepares;
  // The card's retry asks the speech model to prepare once more, and the card stays up to follow
  // the new attempt.
  card.view()->retry();
  EXPECT_EQ(rig.speech->prepares, prepares + 1);
  EXPECT_TRUE(card.isVisible());
}

TEST(DictationPress, MissingChosenDeviceFallsBackWithANotice) {
  ControllerRig rig;
  // A systemDefault resolution with the fallback flag set records from the system default, so the
  // recorder receives no device, and the HUD carries the fallback notice.
  rig.devices->resolution = {dictation::Devices::Resolution::Kind::systemDefault, 0, true};
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated});
  EXPECT_EQ(controller.status(), Status::recording);
  EXPECT_EQ(rig.recorder->lastDevice, std::nullopt);
  EXPECT_EQ(rig.lastShown()->notice, "Selected mic unavailable — using default");
}

TEST(DictationPress, ChosenDeviceIsRecorded) {
  ControllerRig rig;
  // A resolved device is passed to the recorder by its index, here 9.
  rig.devices->resolution = {dictation::Devices::Resolution::Kind::device, 9, false};
  rig.make();
  rig.events({Event::pressed});
  EXPECT_EQ(rig.recorder->lastDevice, 9u);
}

// Push-to-talk against a tap, with and without hands-free mode.
TEST(DictationPress, PushToTalkAndTapShowTheirHUD) {
  struct Case {
    const char* name;
    bool handsFree;
    std::vector<Event> events;
    Status status;
    std::optional<std::string> notice;  // of the last HUD shown; "" means no HUD at all
    bool isHandsFree;
  };
  const std::string symbols = Hotkey::defaultValue().symbols();
  // A hold with hands-free enabled hints that a tap locks. Without hands-free there is no notice.
  // A lock, whether straight from the press or after activation, shows the hands-free notice and
  // marks the dictation hands-free.
  const std::vector<Case> cases = {
      {"hold", true, {Event::pressed, Event::activated}, Status::recording,
       "Tap " + symbols + " once for hands-free", false},
      {"hold without hands-free", false, {Event::pressed, Event::activated}, Status::recording, std::nullopt, false},
      {"tap locks", true, {Event::pressed, Event::locked}, Status::recording,
       "Hands-free — press " + symbols + " to finish, Esc to cancel", true},
      {"hold then lock", true, {Event::pressed, Event::activated, Event::locked}, Status::recording,
       "Hands-free — press " + symbols + " to finish, Esc to cancel", true},
      {"quick press cancelled", false, {Event::pressed, Event::cancelled}, Status::idle, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.settings->set(settingKeys::soundCuesEnabled, true);
    rig.settings->set(settingKeys::handsFreeEnabled, c.handsFree);
    auto& controller = rig.make();
    // Events go straight to handle here; the results below match those of rig.events.
    for (auto e : c.events) controller.handle(e);
    EXPECT_EQ(controller.status(), c.status);
    EXPECT_EQ(controller.isHandsFree(), c.isHandsFree);
    // A press cancelled before activation had already started the recorder, so it is cancelled
    // once, with no HUD and no cue.
    if (c.notice && c.notice->empty()) {
      EXPECT_TRUE(rig.hud.shown.empty());
      EXPECT_TRUE(rig.cues.empty()) << "a press cancelled while arming makes no sound";
      EXPECT_EQ(rig.recorder->cancels, 1);
      continue;
    }
    ASSERT_TRUE(rig.lastShown());
    EXPECT_EQ(rig.lastShown()->phase.kind, PK::waitingForAudio);
    EXPECT_EQ(rig.lastShown()->notice, c.notice);
    EXPECT_EQ(rig.lastShown()->handsFree, c.isHandsFree);
    // The start cue sounds once, even when a lock follows the activation.
    EXPECT_EQ(rig.cues, std::vector<SoundCues::Cue>{SoundCues::Cue::start}) << "one start cue";
  }
}

TEST(DictationPress, FirstAudioTurnsTheHUDToListening) {
  ControllerRig rig;
  rig.make();
  rig.events({Event::pressed, Event::activated});
  rig.recorder->onLevel(0.5f);
  // Levels that arrived before the first audio are not kept: the listening phase starts with 24
  // zero levels.
  rig.recorder->onFirstAudio();
  EXPECT_EQ(rig.hud.model->phase().kind, PK::listening);
  EXPECT_EQ(rig.hud.model->levels(), QList<float>(24, 0.0f));
}

TEST(DictationPress, FnOnlyLockWarnsAboutTheEmojiPicker) {
  ControllerRig rig;
  // The system is set to use the fn key, so a hotkey made only of fn can open the emoji picker
  // when tapped.
  rig.systemUsesFn = true;
  auto& controller = rig.make();
  controller.setHotkey(Hotkey(HotkeyModifiers::fn));
  rig.events({Event::pressed, Event::locked});
  EXPECT_EQ(rig.lastShown()->notice, "Emoji picker opened? See Parlune Home to fix");
  controller.setHandsFreeSilenceStop(10);
  // With a 10 s stop, 8 s of silence replaces the emoji warning with the countdown. The following
  // 1 s reading, lower than 8, restores the ordinary hands-free notice, not the warning.
  rig.vad->onSilence(8);
  rig.vad->onSilence(1);
  EXPECT_EQ(rig.hud.model->notice(), "Hands-free — press " + controller.hotkey().symbols() + " to finish, Esc to cancel")
      << "after a countdown the ordinary notice comes back";
}

// The hands-free silence countdown and the 600 s limit.
TEST(DictationHandsFree, SilenceCountsDownAndFinishes) {
  struct Step {
    double silence;
    std::optional<std::string> notice;  // the HUD notice after the step
    Status status;
  };
  const std::string handsFree = "Hands-free — press " + Hotkey::defaultValue().symbols() + " to finish, Esc to cancel";
  // With a 10 s silence stop, each step sends a new silence reading. At 2 s (8 s left) the
  // ordinary notice stays. Nearer the stop, the remaining time is shown rounded up: 10 − 8.5 = 1.5
  // shows as 2s, and 10 − 9.2 = 0.8 as 1s. A reading of 0 resets to the ordinary notice. Reaching
  // 10 s finishes the dictation.
  const std::vector<Step> steps = {
      {2, handsFree, Status::recording},
      {7, "Finishing in 3s — keep talking to continue", Status::recording},
      {8.5, "Finishing in 2s — keep talking to continue", Status::recording},
      {9.2, "Finishing in 1s — keep talking to continue", Status::recording},
      {0, handsFree, Status::recording},
      {7.5, "Finishing in 3s — keep talking to continue", Status::recording},
      {10, std::nullopt, Status::idle},
  };
  ControllerRig rig;
  rig.settings->set(settingKeys::handsFreeSilenceStop, 10);
  // With cleanup off, the rig's transcript is pasted as it is, so the check below expects exactly
  // "hello world".
  rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::locked});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.silence);
    rig.vad->onSilence(step.silence);
    EXPECT_EQ(controller.status(), step.status);
    if (step.status == Status::recording) {
      EXPECT_EQ(rig.hud.model->notice(), step.notice);
    }
  }
  EXPECT_EQ(rig.inserter->inserted, std::vector<std::string>{"hello world"});
  EXPECT_FALSE(controller.isHandsFree());
}

TEST(DictationHandsFree, ZeroSilenceStopMeansOnlyTheLimitEnds) {
  // Both zero and a negative stop turn off the silence stop: even 100 s of silence keeps
  // recording.
  for (int64_t stop : {0, -3}) {
    SCOPED_TRACE(stop);
    ControllerRig rig;
    rig.settings->set(settingKeys::handsFreeSilenceStop, stop);
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::locked});
    rig.vad->onSilence(100);
    EXPECT_EQ(controller.status(), Status::recording);
    // The hands-free limit is 600 s: still recording at 599 s, and one more second stops the
    // recorder once and finishes.
    rig.scheduler.advance(seconds(599));
    EXPECT_EQ(controller.status(), Status::recording);
    rig.scheduler.advance(seconds(1));
    EXPECT_EQ(rig.recorder->stops, 1) << "the 600 s limit finishes the dictation";
    EXPECT_EQ(controller.status(), Status::idle);
  }
}

TEST(DictationHandsFree, FinishingBeforeTheLimitCancelsIt) {
  ControllerRig rig;
  auto& controller = rig.make();
  // Releasing after a lock finishes this hands-free dictation, so its 600 s limit must be
  // cancelled here.
  rig.events({Event::pressed, Event::locked, Event::released});
  EXPECT_EQ(rig.recorder->stops, 1);
  rig.events({Event::pressed, Event::activated});
  // Had the first limit stayed scheduled, it would fire during this second, held recording and
  // stop the recorder a second time.
  rig.scheduler.advance(seconds(600));
  EXPECT_EQ(controller.status(), Status::recording) << "the first dictation's limit must not end the second";
  EXPECT_EQ(rig.recorder->stops, 1);
}

TEST(DictationHandsFree, SilenceOutsideHandsFreeIsIgnored) {
  ControllerRig rig;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated});
  // The silence stop applies only to hands-free recordings; a held recording ignores even 60 s of
  // silence.
  rig.vad->onSilence(60);
  EXPECT_EQ(controller.status(), Status::recording);
}

TEST(DictationCancel, CancelDiscardsAndHides) {
  struct Case {
    std::vector<Event> before;
    bool cancelCue;
  };
  for (const auto& c : std::vector<Case>{{{Event::pressed, Event::activated}, true},
                                          {{Event::pressed, Event::locked}, true},
                                          {{Event::pressed}, false}}) {
    ControllerRig rig;
    rig.settings->set(settingKeys::soundCuesEnabled, true);
    auto& controller = rig.make();
    for (auto e : c.before) controller.handle(e);
    controller.handle(Event::cancelled);
    EXPECT_EQ(controller.status(), Status::idle);
    EXPECT_FALSE(controller.isHandsFree());
    EXPECT_EQ(rig.recorder->cancels, 1);
    EXPECT_EQ(rig.recorder->stops, 0);
    EXPECT_FALSE(rig.hud.showing());
    EXPECT_EQ(!rig.cues.empty() && rig.cues.back() == SoundCues::Cue::cancel, c.cancelCue);
    // A cancelled recording is never sent for transcription.
    EXPECT_TRUE(rig.speech->transcribedSizes.empty());
  }
}

TEST(DictationCues, LiveCuesSoundOnlyWhileEnabledButPreviewsAlways) {
  using Cue = SoundCues::Cue;
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ControllerRig rig;
    rig.settings->set(settingKeys::soundCuesEnabled, enabled);
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::activated, Event::released});
    // Live start and stop cues follow the soundCuesEnabled setting.
    EXPECT_EQ(rig.cues, (enabled ? std::vector<Cue>{Cue::start, Cue::stop} : std::vector<Cue>{}));
    rig.cues.clear();
    // preview plays regardless of the setting.
    controller.sounds().preview(Cue::cancel);
    EXPECT_EQ(rig.cues, std::vector<Cue>{Cue::cancel}) << "the settings page previews with cues off too";
  }
}

TEST(DictationCancel, RecorderStartAnsweringAfterACancelIsIgnored) {
  ControllerRig rig;
  // Start requests are held in pendingStarts and answered only when the test calls them.
  rig.recorder->deferStart = true;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::cancelled, Event::pressed, Event::activated});
  ASSERT_EQ(rig.recorder->pendingStarts.size(), 2u);
  // The first start belongs to the cancelled press; its late failure must be ignored because a
  // newer recording is running.
  rig.recorder->pendingStarts[0](nullptr, std::string("late failure"));
  EXPECT_EQ(controller.status(), Status::recording) << "a stale start failure must not end the new recording";
}

// Every way a finished recording can end, with its HUD message.
TEST(DictationFinish, EveryEndingHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    // shownFor is how long that phase stays up; inserted says whether any text was pasted.
    std::optional<HUDModel::Phase> message;  // the last HUD phase; absent: hidden, nothing shown after
    Scheduler::Duration shownFor{};
    bool inserted;
  };
  using Outcome = TextInserter::Outcome;
  const std::vector<Case> cases = {
      {"too short", [](ControllerRig& r) { r.recorder->samples.assign(2400, 0.1f); }, std::nullopt, {}, false},
      {"no samples", [](ControllerRig& r) { r.recorder->samples.clear(); },
       HUDModel::Phase{PK::message, "No audio from microphone"}, milliseconds(1500), false},
      {"transcription throws", [](ControllerRig& r) { r.speech->text.reset(); },
       HUDModel::Phase{PK::message, "Transcription failed"}, milliseconds(1500), false},
      {"whitespace only", [](ControllerRig& r) { r.speech->text = " \n\t "; },
       HUDModel::Phase{PK::message, "No speech detected"}, milliseconds(1500), false},
      {"no text field", [](ControllerRig& r) { r.inserter->outcome = Outcome::copiedNoTextField(); },
       HUDModel::Phase{PK::info, "No text field — copied, press Ctrl+V to paste"}, seconds(4), true},
      {"could not return", [](ControllerRig& r) { r.inserter->outcome = Outcome::couldNotReturn("Editor"); },
       HUDModel::Phase{PK::info, "Couldn't return to Editor — copied, press Ctrl+V to paste"}, seconds(4), true},
      {"could not return, no name", [](ControllerRig& r) { r.inserter->outcome = Outcome::couldNotReturn(std::nullopt); },
       HUDModel::Phase{PK::info, "Couldn't return to the app — copied, press Ctrl+V to paste"}, seconds(4), true},
      {"cleanup fell back", [](ControllerRig&) {}, HUDModel::Phase{PK::message, rawNote}, seconds(3), true},
      {"cleanup off, pasted", [](ControllerRig& r) { r.settings->set(settingKeys::cleanupEnabled, false); }, std::nullopt,
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    c.setup(rig);
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::activated, Event::released});
    EXPECT_EQ(controller.status(), Status::idle);
    EXPECT_EQ(!rig.inserter->inserted.empty(), c.inserted);
    if (!c.message) {
      EXPECT_FALSE(rig.hud.showing());
      // When no ending message is expected, the last phase shown must not be a message either.
      EXPECT_NE(rig.lastShown()->phase.kind, PK::message);
      continue;
    }
    EXPECT_EQ(rig.lastShown()->phase, *c.message);
    // Advancing to 1 ms before the end, and then by that last 1 ms, pins the lifetime exactly.
    rig.scheduler.advance(c.shownFor - milliseconds(1));
    EXPECT_TRUE(rig.hud.showing());
    rig.scheduler.advance(milliseconds(1));
    EXPECT_FALSE(rig.hud.showing());
  }
}

TEST(DictationFinish, ShowsTranscribingThenCleaning) {
  ControllerRig rig;
  rig.speech->defer = true;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(controller.status(), Status::processing);
  EXPECT_EQ(rig.lastShown()->phase, (HUDModel::Phase{PK::processing, "Transcribing…"}));
  // Answering the deferred transcription moves the HUD to "Cleaning…". The phase after that is the
  // fallback note, so "Cleaning…" is second to last. The pasted text is trimmed to "hello".
  rig.speech->deferred(std::string("  hello  "), "");
  EXPECT_EQ(rig.hud.shown[rig.hud.shown.size() - 2].phase, (HUDModel::Phase{PK::processing, "Cleaning…"}));
  EXPECT_EQ(rig.inserter->inserted, std::vector<std::string>{"hello"});
}

TEST(DictationFinish, TrimKeepsTheSpeechRange) {
  ControllerRig rig;
  rig.recorder->samples.assign(32000, 0.1f);
  // Only the detected speech range is transcribed: 12288 − 4096 = 8192 of the 32000 samples.
  rig.vad->range = std::pair<size_t, size_t>{4096, 12288};
  rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(rig.speech->transcribedSizes, std::vector<size_t>{8192});

  ControllerRig untracked;
  // When the voice detector is not loaded, its range is ignored and all 16000 default samples are
  // transcribed.
  untracked.vad->loaded = false;
  untracked.vad->range = std::pair<size_t, size_t>{0, 10};
  untracked.make();
  untracked.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(untracked.speech->transcribedSizes, std::vector<size_t>{16000}) << "no model: no trimming";
}

TEST(DictationFinish, SnippetsAndDictionaryShapeTheFinalText) {
  ControllerRig rig;
  rig.speech->text = "sign off";
  auto& controller = rig.make();
  // A transcript that matches a snippet's trigger is replaced by the snippet's text, both in the
  // paste and in lastResult.
  controller.snippets().setSnippets({Snippet{QUuid::createUuid(), "sign off", "Best, Ana"}});
  rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(rig.inserter->inserted, std::vector<std::string>{"Best, Ana"});
  EXPECT_EQ(controller.lastResult(), "Best, Ana");
}

TEST(DictationFinish, APressWhileProcessingIsRefused) {
  ControllerRig rig;
  rig.speech->defer = true;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  const size_t shown = rig.hud.shown.size();
  // A hold during processing is refused without showing anything; only a tap-lock, after
  // cancelling that press, says why.
  rig.events({Event::pressed, Event::activated});
  EXPECT_EQ(rig.hud.shown.size(), shown) << "a hold during processing shows nothing";
  rig.events({Event::cancelled, Event::pressed, Event::locked});
  EXPECT_EQ(rig.lastText(), "Still processing the last dictation");
  EXPECT_EQ(controller.status(), Status::processing);
  // The recorder was started only once, so the refused presses never reached it.
  EXPECT_EQ(rig.recorder->starts, 1);
}

TEST(DictationFinish, FailuresNeverLeaveProcessing) {
  ControllerRig rig;
  rig.speech->text.reset();
  auto& controller = rig.make();
  // Transcription throws each time, and each dictation still returns to idle, so three presses
  // start the recorder three times.
  for (int i = 0; i < 3; ++i) rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(controller.status(), Status::idle);
  EXPECT_EQ(rig.recorder->starts, 3);
}

TEST(DictationFinish, AComponentThatThrowsEndsOnlyThatDictation) {
  for (int where : {0, 1}) {
    SCOPED_TRACE(where);
    ControllerRig rig;
    rig.settings->set(settingKeys::cleanupEnabled, false);
    (where == 0 ? rig.inserter->throws : rig.recorder->stopThrows) = true;
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::locked, Event::released});
    EXPECT_EQ(controller.status(), Status::idle);
    EXPECT_FALSE(controller.isHandsFree());
    // Either throw ends the dictation with "Dictation failed" and clears hands-free mode.
    EXPECT_EQ(rig.lastShown()->phase, (HUDModel::Phase{PK::message, "Dictation failed"}));
    rig.inserter->throws = rig.recorder->stopThrows = false;
    rig.events({Event::pressed, Event::activated, Event::released});
    EXPECT_EQ(rig.inserter->inserted, std::vector<std::string>{"hello world"}) << "the next dictation works";
  }
}

TEST(DictationFinish, InterruptedInputFinishesWithWhatWasCaptured) {
  ControllerRig rig;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated});
  // An interrupted input finishes the dictation as if released: the captured audio is transcribed
  // and pasted once.
  rig.recorder->onInterrupted();
  EXPECT_EQ(rig.inserter->inserted.size(), 1u);
  EXPECT_EQ(controller.status(), Status::idle);
}

// The last result lives 300 s after the most recent dictation.
TEST(DictationLastResult, ExpiresThreeHundredSecondsAfterTheLatest) {
  ControllerRig rig;
  rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = rig.make();
  rig.speech->text = "first";
  rig.events({Event::pressed, Event::activated, Event::released});
  // The second dictation ends at 200 s, so its result lives until 200 + 300 = 500 s.
  rig.scheduler.advance(seconds(200));
  rig.speech->text = "second";
  rig.events({Event::pressed, Event::activated, Event::released});
  rig.scheduler.advance(seconds(299));
  EXPECT_EQ(controller.lastResult(), "second");

  // Pasting again goes through the scheduler; advancing 250 ms lets it happen.
  controller.pasteLastResult();
  rig.scheduler.advance(milliseconds(250));
  EXPECT_EQ(rig.inserter->inserted.back(), "second");
  // A repeated paste does not count as a dictation.
  EXPECT_EQ(controller.completedDictations(), 2) << "pasting again counts nothing";

  rig.events({Event::pressed, Event::activated});
  const size_t before = rig.inserter->inserted.size();
  controller.pasteLastResult();
  rig.scheduler.advance(milliseconds(250));
  // pasteLastResult does nothing while a recording is under way.
  EXPECT_EQ(rig.inserter->inserted.size(), before) << "not while recording";
  rig.events({Event::cancelled});

  // Since the second dictation, 299 s + 250 ms + 750 ms = 300 s have passed, so the result has
  // expired. The repeat paste at 299 s did not extend its life.
  rig.scheduler.advance(milliseconds(750));
  EXPECT_FALSE(controller.lastResult());
  controller.pasteLastResult();
  rig.scheduler.advance(seconds(1));
  EXPECT_EQ(rig.inserter->inserted.size(), before);
}

TEST(DictationLastResult, PasteAgainReportsACopy) {
  ControllerRig rig;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  rig.inserter->outcome = TextInserter::Outcome::copiedNoTextField();
  controller.pasteLastResult();
  rig.scheduler.advance(milliseconds(250));
  // A repeated paste that ends in a copy shows the info phase, as a first paste would.
  EXPECT_EQ(rig.lastShown()->phase.kind, PK::info);
}

// History and statistics are kept only as the user chose.
TEST(DictationRecords, HistoryOnlyWhenEnabledStatisticsAlways) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ControllerRig rig;
    rig.settings->set(settingKeys::historyEnabled, enabled);
    rig.speech->text = "three little words";
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::activated, Event::released});
    ASSERT_EQ(controller.history().entries().size(), enabled ? 1u : 0u);
    // Edits are watched only for dictations kept in history.
    EXPECT_EQ(rig.edits->watched.size(), enabled ? 1u : 0u);
    // Statistics for today count the dictation and its 3 words whether or not history is on.
    const auto today = controller.stats().day(std::chrono::system_clock::now());
    ASSERT_TRUE(today);
    EXPECT_EQ(today->words, 3);
    EXPECT_EQ(today->dictations, 1);
    if (!enabled) continue;
    const auto& entry = controller.history().entries().front();
    EXPECT_EQ(entry.transcript, "three little words");
    // The cleanup fell back, so the model output equals the transcript and the entry records the
    // engine and cleanupUnavailable as the reason.
    EXPECT_EQ(entry.modelOutput, "three little words");
    EXPECT_EQ(entry.cleanupEngine, "dictationModel");
    EXPECT_EQ(entry.fallbackReason, cleanupUnavailable);
    EXPECT_DOUBLE_EQ(entry.duration, 1.0);
    // An edit reported by the watcher is stored on the newest history entry.
    rig.edits->onEdited("three small words");
    EXPECT_EQ(controller.history().entries().front().editedText, "three small words");
  }
}

// The paste waits for no disk: the history and the statistics count the dictation at once and
// their files are written afterwards, off the main thread.
TEST(DictationRecords, ThePasteWaitsForNoDisk) {
  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = rig.make();
  const auto folder = rig.dir / "Parlune";
  // SlowDisk in the Held state blocks file syncs until letGo, so any write that reaches the disk
  // waits there.
  SlowDisk disk{SlowDisk::Held{}};
  rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(rig.inserter->inserted, std::vector<std::string>{"hello world"});
  EXPECT_EQ(controller.status(), Status::idle);
  EXPECT_EQ(controller.history().entries().size(), 1u);
  EXPECT_EQ(controller.stats().totalDictations(), 1);
  // The paste and the in-memory counts are complete while a record file is still blocked in its
  // sync.
  ASSERT_TRUE(disk.waitForAWaitingSync()) << "a record file is being written";
  EXPECT_FALSE(std::filesystem::exists(folder / "History.json")) << "still on its way to the disk";
  disk.letGo();
  // flushRecords waits for the queued writes. The check below confirms that no sync ran on the
  // test's thread.
  controller.flushRecords();
  EXPECT_FALSE(disk.syncedOn(std::this_thread::get_id())) << "the main thread waited for the disk";
  const auto history = sonalith::readJsonFile(folder / "History.json");
  ASSERT_TRUE(history && history->is_array() && history->size() == 1u);
  EXPECT_EQ((*history)[0].value("transcript", ""), "hello world");
  EXPECT_EQ(DictationStats(folder / "Stats.json").totalDictations(), 1);
}

// Written after the paste, the records keep their order (the correction after its dictation),
// and quitting right after the last dictation loses none of them.
TEST(DictationRecords, RecordsKeepTheirOrderAndAQuitLosesNone) {
  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.settings->set(settingKeys::cleanupEnabled, false);
  rig.make();
  const auto folder = rig.dir / "Parlune";
  {
    SlowDisk disk{SlowDisk::Held{}};
    // Three dictations and an edit of the third are queued while the disk is held.
    for (const char* text : {"first words", "second words", "third words"}) {
      rig.speech->text = std::string(text);
      rig.events({Event::pressed, Event::activated, Event::released});
    }
    rig.edits->onEdited("third word");
    ASSERT_TRUE(disk.waitForAWaitingSync());
    ASSERT_FALSE(std::filesystem::exists(folder / "History.json")) << "nothing written yet at the quit";
    disk.letGo();
    // Destroying the controller stands for a quit, and must leave every queued record written.
    rig.controller.reset();  // a quit
  }
  const auto history = sonalith::readJsonFile(folder / "History.json");
  ASSERT_TRUE(history && history->is_array());
  std::vector<std::string> transcripts;
  for (const auto& entry : *history) transcripts.push_back(entry.value("transcript", ""));
  // History lists the newest entry first, and the edit, queued after its dictation, lands on the
  // third entry.
  EXPECT_EQ(transcripts, (std::vector<std::string>{"third words", "second words", "first words"}));
  EXPECT_EQ((*history)[0].value("editedText", ""), "third word");
  DictationStats stats(folder / "Stats.json");
  EXPECT_EQ(stats.totalDictations(), 3);
  // Three dictations of two words each: 6 words.
  EXPECT_EQ(stats.totalWords(), 6);
}

// A paste that fails still counts the dictation, as before the paste went first.
TEST(DictationRecords, AFailedPasteIsStillRecorded) {
  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.settings->set(settingKeys::cleanupEnabled, false);
  rig.inserter->throws = true;
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  EXPECT_EQ(rig.lastShown()->phase, (HUDModel::Phase{PK::message, "Dictation failed"}));
  // The dictation is recorded before the paste, so a throwing paste still leaves a history entry,
  // a count and a last result.
  EXPECT_EQ(controller.history().entries().size(), 1u);
  EXPECT_EQ(controller.stats().totalDictations(), 1);
  EXPECT_EQ(controller.lastResult(), "hello world");
}

TEST(DictationRecords, CleanupOffLeavesTheModelFieldsEmpty) {
  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.settings->set(settingKeys::cleanupEnabled, false);
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  const auto& entry = controller.history().entries().front();
  EXPECT_FALSE(entry.modelOutput);
  EXPECT_FALSE(entry.cleanupEngine);
  EXPECT_FALSE(entry.fallbackReason);
  // With cleanup off, no model output, engine, fallback reason or replacements are recorded.
  EXPECT_TRUE(entry.replacements.empty());
}

TEST(DictationRecords, NoEditWatchAfterACopy) {
  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.inserter->outcome = TextInserter::Outcome::copiedNoTextField();
  auto& controller = rig.make();
  rig.events({Event::pressed, Event::activated, Event::released});
  // A copy was never pasted into a field, so there is nothing to watch for edits, but the
  // dictation still counts.
  EXPECT_TRUE(rig.edits->watched.empty());
  EXPECT_EQ(controller.completedDictations(), 1);
}

// Start-up before and after the first-run guide.
TEST(DictationStart, NothingIsAskedOrDownloadedBeforeOnboarding) {
  struct Case {
    bool onboarded;
    bool onDisk;
    int prepares;
    bool asks;
  };
  // Before onboarding, no permission is requested, and the speech model is prepared only if it is
  // already on disk. After onboarding, it is prepared either way and permissions are requested.
  for (const auto& c : std::vector<Case>{{false, false, 0, false}, {false, true, 1, false}, {true, false, 1, true}}) {
    // The trace shows onboarded and onDisk as one two-digit number, such as 10 for onboarded but
    // not on disk.
    SCOPED_TRACE(c.onboarded * 10 + c.onDisk);
    ControllerRig rig;
    rig.grants = {false, false};
    rig.speech->exist = c.onDisk;
    auto& controller = rig.make(true, c.onboarded);
    EXPECT_EQ(rig.speech->prepares, c.prepares);
    EXPECT_EQ(controller.permissions().requestCount() > 0, c.asks);
    EXPECT_FALSE(controller.hotkeyAvailable());
    EXPECT_EQ(controller.statusText(), "Permissions needed");
    rig.grants = {true, true};
    // Granting access and advancing 1 s lets the poll start the keyboard tap, and only once.
    rig.scheduler.advance(seconds(1));
    EXPECT_TRUE(controller.hotkeyAvailable()) << "the poll starts the tap once accessibility is granted";
    EXPECT_EQ(rig.tap.startCount(), 1);
  }
}

TEST(DictationStart, LaunchHintShowsOnThreeLaunches) {
  for (int64_t shown : {0, 1, 2, 3}) {
    SCOPED_TRACE(shown);
    ControllerRig rig;
    rig.settings->set(settingKeys::onboardingCompleted, true);
    rig.settings->set(settingKeys::launchHintsShown, shown);
    rig.make();
    // Speech readiness is what prepares the voice detector and shows the launch hint.
    rig.speech->onReady(false);
    EXPECT_EQ(rig.vad->prepares, 1);
    // The launch hint counter rises by one per start and stops at 3. The hint appears only while
    // fewer than 3 had been shown: 0, 1 and 2 show it, and 3 does not.
    EXPECT_EQ(rig.settings->get(settingKeys::launchHintsShown), std::min<int64_t>(shown + 1, 3));
    EXPECT_EQ(!rig.hud.shown.empty(), shown < 3);
  }
}

TEST(DictationStart, ReadyMessageAfterADownload) {
  ControllerRig rig;
  auto& controller = rig.make();
  // A ready callback after a download announces readiness with the hotkey's spoken name.
  rig.speech->onReady(true);
  EXPECT_EQ(rig.lastShown()->phase,
            (HUDModel::Phase{PK::success,
                             "Parlune is ready — hold " + controller.hotkey().spokenName() + " to dictate"}));
}

TEST(DictationStart, TapFailureLeavesTheHotkeyUnavailable) {
  ControllerRig rig;
  // A tap that refuses to start leaves the hotkey unavailable and puts a warning in the tray.
  rig.tap.setRefusesStart(true);
  auto& controller = rig.make();
  EXPECT_FALSE(controller.hotkeyAvailable());
  EXPECT_EQ(controller.statusText(), "Hotkey unavailable — no keyboard access on this X server");
  EXPECT_EQ(controller.menuBarSymbol(), "exclamationmark.triangle");
}

// The tray label and the status line.
TEST(DictationDisplay, SymbolAndStatusFollowTheState) {
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    std::string symbol;
    std::string text;
  };
  const std::string hold = "Hold " + Hotkey::defaultValue().symbols() + " to dictate";
  const std::vector<Case> cases = {
      {"ready", [](ControllerRig&) {}, "mic", hold},
      {"no device at all",
       [](ControllerRig& r) {
         r.devices->devices.clear();
         r.devices->defaultDevice.reset();
       },
       "mic.slash", "No microphone connected"},
      {"devices, no default", [](ControllerRig& r) { r.devices->defaultDevice.reset(); }, "mic", hold},
      {"not downloaded", [](ControllerRig& r) { r.speech->current = ModelState::idle(); }, "arrow.down.circle",
       "Speech model not downloaded"},
      {"downloading", [](ControllerRig& r) { r.speech->current = ModelState::downloading(0.5); }, "arrow.down.circle",
       "Downloading speech model (~600 MB)…"},
      {"loading", [](ControllerRig& r) { r.speech->current = ModelState::loading(); }, "arrow.down.circle",
       "Loading speech model…"},
      {"failed", [](ControllerRig& r) { r.speech->current = ModelState::failed("x"); }, "exclamationmark.triangle",
       "Speech model failed to load"},
      {"no microphone grant", [](ControllerRig& r) { r.grants.microphone = false; }, "exclamationmark.triangle",
       "Permissions needed"},
      {"no X11 session", [](ControllerRig& r) { r.grants.accessibility = false; }, "exclamationmark.triangle",
       "Hotkey needs an X11 session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    c.setup(rig);
    auto& controller = rig.make();
    EXPECT_EQ(controller.menuBarSymbol(), c.symbol);
    EXPECT_EQ(controller.statusText(), c.text);
  }
  ControllerRig rig;
  auto& controller = rig.make();
  // Deferring transcription holds the controller in processing, so the processing symbol and text
  // can be read.
  rig.speech->defer = true;
  rig.events({Event::pressed});
  // The press alone already shows the recording symbol and text.
  EXPECT_EQ(controller.menuBarSymbol(), "mic.fill");
  EXPECT_EQ(controller.statusText(), "Recording…");
  rig.events({Event::activated, Event::released});
  EXPECT_EQ(controller.menuBarSymbol(), "waveform");
  EXPECT_EQ(controller.statusText(), "Processing…");
}

// An observer may remove itself, or one still to come, while the controller notifies.
TEST(DictationObservers, RemovedObserversHearNothingMore) {
  ControllerRig rig;
  auto& controller = rig.make();
  std::vector<std::string> heard;
  DictationController::ObserverID first = 0, second = 0;
  first = controller.addObserver([&] {
    heard.push_back("first");
    // The first observer removes itself and the second while the observers are being notified; the
    // second, which would have been called next, is skipped, and the third is still called.
    controller.removeObserver(first);
    controller.removeObserver(second);
  });
  second = controller.addObserver([&] { heard.push_back("second"); });
  const auto third = controller.addObserver([&] { heard.push_back("third"); });
  // Changing the HUD position notifies the observers.
  controller.setHudPosition(HUDPosition::top);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "third"}));
  heard.clear();
  controller.removeObserver(third);
  controller.setHudPosition(HUDPosition::bottom);
  // Once all are removed, a change notifies no one.
  EXPECT_TRUE(heard.empty());
}

TEST(DictationSettings, StoredValuesAndDefaults) {
  ControllerRig rig;
  // Unknown text, and text where a Bool belongs, read as the defaults.
  rig.settings->set(settingKeys::hudPosition, "sideways");
  // Theme names are matched exactly, so "Dark" reads as the system default.
  rig.settings->set(settingKeys::appTheme, "Dark");
  // Text stored under a Bool key reads as its default of true.
  rig.settings->set(Key<std::string>{settingKeys::handsFreeEnabled.name}, "yes");
  auto& controller = rig.make(false);
  EXPECT_EQ(controller.hudPosition(), HUDPosition::bottom);
  EXPECT_EQ(controller.theme(), AppTheme::system);
  EXPECT_TRUE(controller.handsFreeEnabled());
  EXPECT_EQ(controller.handsFreeSilenceStop(), 10);

  controller.setTheme(AppTheme::dark);
  controller.setTheme(AppTheme::dark);
  // Setting the same theme twice applies it twice.
  EXPECT_EQ(rig.appliedThemes, (std::vector<AppTheme>{AppTheme::dark, AppTheme::dark}));
  EXPECT_EQ(rig.settings->get(settingKeys::appTheme), "dark");
  controller.setHudPosition(HUDPosition::top);
  EXPECT_EQ(rig.settings->get(settingKeys::hudPosition), "top");
  // The position is both stored and passed on to the HUD.
  EXPECT_EQ(controller.hud().position, HUDPosition::top);
  controller.setHandsFreeEnabled(false);
  // Turning hands-free off reaches the hotkey monitor too.
  EXPECT_FALSE(controller.hotkeyMonitor().handsFreeEnabled());
  EXPECT_FALSE(rig.settings->get(settingKeys::handsFreeEnabled));
}

TEST(DictationSettings, SettingsThatCannotBeWrittenLeaveTheApplicationRunning) {
  ControllerRig rig;
  // The settings folder is a regular file: every write fails, for root too.
  std::ofstream(rig.dir / "config") << "not a folder";
  rig.settings = std::make_shared<Settings>(rig.dir / "config" / "settings.json");
  rig.settings->set(settingKeys::onboardingCompleted, true);
  DictationController* controller = nullptr;
  // Starting imports the history once and shows the launch hint, both of which write settings.
  ASSERT_NO_THROW(controller = &rig.make());
  rig.speech->onReady(false);
  // The settings still answer with the values set in memory, even though the file could not be
  // written.
  EXPECT_EQ(rig.settings->get(settingKeys::launchHintsShown), 1);
  EXPECT_TRUE(rig.settings->get(settingKeys::statsImportedHistory));
  EXPECT_NO_THROW({
    controller->setHandsFreeEnabled(false);
    controller->setTheme(AppTheme::dark);
    controller->setHudPosition(HUDPosition::top);
    controller->cleaner().setIsEnabled(false);
  });
  EXPECT_FALSE(controller->handsFreeEnabled());
  EXPECT_FALSE(rig.settings->get(settingKeys::handsFreeEnabled));
  EXPECT_EQ(rig.settings->get(settingKeys::appTheme), "dark");
  // The settings file was never created.
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "config" / "settings.json"));
}

// A dictation records as many words as the history import counts for it later, whatever the
// user's locale: the POSIX locale's word rules split "e.g." and "U.S.A." at every full stop.
TEST(DictationWords, RecordedCountMatchesTheHistoryImport) {
  // Sets ICU's default locale for this test and restores the previous one on exit, so other tests
  // keep their locale.
  struct DefaultLocale {
    icu::Locale previous = icu::Locale::getDefault();
    explicit DefaultLocale(const char* name) {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~DefaultLocale() {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(previous, status);
    }
  } posix("en_US_POSIX");

  // "e.g." and "U.S.A." each count as one word, so both sentences have 5 words, even under the
  // POSIX locale.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Hello, world! It's 3 o'clock.", 5},
      {"See e.g. the U.S.A. files", 5},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    ControllerRig rig;
    rig.settings->set(settingKeys::historyEnabled, true);
    rig.speech->text = text;
    auto& controller = rig.make();
    rig.events({Event::pressed, Event::activated, Event::released});
    EXPECT_EQ(controller.stats().totalWords(), words);

    DictationStats imported(rig.dir / "imported.json");
    Settings importSettings(rig.dir / "import-settings.json");
    // Importing the same history into a fresh statistics file must arrive at the same word count
    // as the live recording.
    imported.importOnce(controller.history().entries(), importSettings);
    EXPECT_EQ(imported.totalWords(), controller.stats().totalWords());
  }
}

}  // namespace
}  // namespace parlune::testing
