/*
 * Tests how a model row gets its status and what it draws. `ModelRow::Status` is built either from
 * a scripted speech model or from a `TextCleaner` over a scripted local backend plus an
 * unsupported system engine. `ModelRow::texts` then turns a status into the strings, bar and flags
 * a row shows, formatted for en_US. `ModelRowPresenter` holds one status and one detail, signals
 * only real changes and runs its download action on a press. Each table-driven test builds fresh
 * parts for every case, so no state carries from one case to the next.
 */
#include "Parlune/Onboarding/ModelRow.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <memory>

#include "Parlune/Cleanup/TextCleaner.hpp"
#include "Parlune/Cleanup/UnsupportedBackend.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Shared/UI/Formatters.hpp"
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"
#include "tests/support/ScriptedCleanupBackend.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {
namespace {

using Status = ModelRow::Status;
using Engine = TextCleaner::Engine;

// Each speech state maps to exactly one status. Idle carries the model's size so the row can offer
// the download with it, and a download that has reported no progress yet counts as 0.
TEST(ModelRowStatus, FollowsTheSpeechModel) {
  const int64_t size = 600000000;
  const struct {
    const char* name;
    ModelState state;
    Status status;
  } cases[] = {
      {"idle", ModelState::idle(), Status::notDownloaded(size)},
      {"downloading before any progress", ModelState::downloading(), Status::downloading(0, size)},
      {"downloading", ModelState::downloading(0.42), Status::downloading(0.42, size)},
      {"loading", ModelState::loading(), Status::loading()},
      {"ready", ModelState::ready(), Status::ready()},
      {"failed", ModelState::failed("The hub is gone"), Status::failed("The hub is gone")},
  };
  // A new ScriptedSpeech for every case, so only `c.state` decides the status; `c.name` names the
  // case that fails.
  for (const auto& c : cases) {
    ScriptedSpeech speech;
    speech.current = c.state;
    EXPECT_EQ(Status::speech(speech), c.status) << c.name;
  }
}

// The cleaner over a downloaded-model engine the test sets, the system engine standing in as
// unsupported (no model of its own, downloaded, no size).
struct CleanerRig {
  // Declared before `settings` because members are built in order and the Settings file lives in
  // this folder; each rig gets its own folder, so no stored choice leaks between cases.
  TempDir dir{"parlune-model-row"};
  Settings settings{dir / "settings.json"};
  // Points into the backend that `cleaner` owns through its engines, so it is valid only while
  // `cleaner` lives.
  ScriptedCleanupBackend* local = nullptr;
  std::unique_ptr<TextCleaner> cleaner;

  CleanerRig(bool enabled, Engine engine, std::optional<LocalModelState> state, bool downloaded,
             std::optional<int64_t> size = 1600000000) {
    TextCleaner::Backends engines;
    auto backend = std::make_unique<ScriptedCleanupBackend>();
    backend->state = state;
    backend->downloaded = downloaded;
    backend->size = size;
    // The raw pointer is taken before the move, because after it `backend` is empty.
    local = backend.get();
    engines[Engine::dictationModel] = std::move(backend);
    engines[Engine::appleIntelligence] = std::make_unique<UnsupportedBackend>("not here");
    // `enabled` and `engine` go straight to the cleaner, so a case can set them without touching
    // the stored settings.
    cleaner = std::make_unique<TextCleaner>(settings, enabled, engine, std::move(engines));
  }
};

// With cleanup on, the current engine's state decides, and an engine without a model reads as
// built in. With cleanup off, any model on disk reads as off, even one whose last state failed. A
// model never downloaded still reads as notDownloaded(size) either way.
TEST(ModelRowStatus, FollowsTheCleanersCurrentEngineWithCleanupOnAndOff) {
  using S = LocalModelState;
  const int64_t size = 1600000000;
  const struct {
    const char* name;
    bool enabled;
    Engine engine;
    std::optional<S> state;
    bool downloaded;
    std::optional<int64_t> size;
    Status status;
  } cases[] = {
      {"on, idle", true, Engine::dictationModel, S::idle(), false, size, Status::notDownloaded(size)},
      {"on, downloading", true, Engine::dictationModel, S::downloading(0.3), false, size, Status::downloading(0.3, size)},
      {"on, downloading without a size", true, Engine::dictationModel, S::downloading(0.3), false, std::nullopt,
       Status::downloading(0.3, std::nullopt)},
      {"on, failed", true, Engine::dictationModel, S::failed("Checksum mismatch"), false, size,
       Status::failed("Checksum mismatch")},
      {"on, loading", true, Engine::dictationModel, S::loading(), true, size, Status::loading()},
      {"on, ready", true, Engine::dictationModel, S::ready(), true, size, Status::ready()},
      {"on, engine without a model", true, Engine::appleIntelligence, S::idle(), false, size, Status::builtIn()},
      {"off, never downloaded", false, Engine::dictationModel, S::idle(), false, size, Status::notDownloaded(size)},
      {"off, on disk", false, Engine::dictationModel, S::idle(), true, size, Status::off()},
      {"off, failed but on disk", false, Engine::dictationModel, S::failed("x"), true, size, Status::off()},
      {"off, engine without a model", false, Engine::appleIntelligence, S::idle(), false, size, Status::off()},
  };
  // A fresh rig per row, since `local`, the settings and the cleaner's engine choice would
  // otherwise carry over.
  for (const auto& c : cases) {
    CleanerRig rig(c.enabled, c.engine, c.state, c.downloaded, c.size);
    EXPECT_EQ(Status::cleanup(*rig.cleaner), c.status) << c.name;
  }
}

// A model the build cannot get reads as unavailable, on or off, with the engine's reason and
// no download offered.
TEST(ModelRowStatus, AModelTheBuildCannotGetIsUnavailable) {
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  // Tried both on and off: an engine that cannot be obtained outranks the off state.
  for (const bool enabled : {true, false}) {
    CleanerRig rig(enabled, Engine::dictationModel, LocalModelState::idle(), false);
    rig.local->obtainable = false;
    rig.local->available = CleanupAvailability::unavailable("Tesselor isn't available in this build yet");
    // The status keeps the engine's own reason, while the texts below show a fixed note with no
    // button and no size.
    const Status status = Status::cleanup(*rig.cleaner);
    EXPECT_EQ(status, Status::unavailable("Tesselor isn't available in this build yet")) << enabled;
    const ModelRow::Texts texts = ModelRow::texts(status, formatters);
    EXPECT_EQ(texts.note, "Not available in this build");
    EXPECT_EQ(texts.button, "");
    EXPECT_EQ(texts.size, "");
  }
}

// Worked numbers for a 600000000-byte model. At 0.42 the row shows 252 MB of 600 MB and 42%. At
// 0.999 it shows 599.4 MB and 99%, because the percentage is never rounded up. NaN and infinity
// both count as no progress: 0 KB and 0%. 1.5 is held at the end: 600 MB and 100%. Without a size
// only the percentage is shown, and the size itself is shown only before a download starts.
TEST(ModelRowTexts, ShowWhatEachStatusDraws) {
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  const int64_t size = 600000000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Drawn: the bar and its value, the amounts, the percentage, the size, the failure, the
  // button, the badge and the spinner.
  const struct {
    const char* name;
    Status status;
    bool bar;
    double value;
    const char *amounts, *percent, *size, *message, *button, *badge;
    bool settingUp;
  } cases[] = {
      {"not downloaded", Status::notDownloaded(size), false, 0, "", "", "600 MB", "", "Download", "", false},
      {"not downloaded, size unknown", Status::notDownloaded(std::nullopt), false, 0, "", "", "", "", "Download", "",
       false},
      {"progress not yet known", Status::downloading(0, size), true, 0, "0 KB of 600 MB", "0%", "", "", "", "",
       false},
      {"downloading", Status::downloading(0.42, size), true, 0.42, "252 MB of 600 MB", "42%", "", "", "", "", false},
      {"downloading, size unknown", Status::downloading(0.42, std::nullopt), true, 0.42, "", "42%", "", "", "", "",
       false},
      {"never rounds up", Status::downloading(0.999, size), true, 0.999, "599.4 MB of 600 MB", "99%", "", "", "", "",
       false},
      {"not a number", Status::downloading(nan, size), true, 0, "0 KB of 600 MB", "0%", "", "", "", "", false},
      {"infinite", Status::downloading(infinity, size), true, 0, "0 KB of 600 MB", "0%", "", "", "", "", false},
      {"beyond the end", Status::downloading(1.5, size), true, 1, "600 MB of 600 MB", "100%", "", "", "", "", false},
      {"failed", Status::failed("Connection lost"), false, 0, "", "", "", "Connection lost", "Try Again", "", false},
      {"off", Status::off(), false, 0, "", "", "", "", "Turn On", "", false},
      {"built in", Status::builtIn(), false, 0, "", "", "", "", "", "Built in", false},
      {"loading", Status::loading(), false, 0, "", "", "", "", "", "", true},
      {"ready", Status::ready(), false, 0, "", "", "", "", "", "Ready", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failing EXPECT below with the case name, since one loop runs all
    // the rows.
    const ModelRow::Texts texts = ModelRow::texts(c.status, formatters);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts.showsBar, c.bar);
    // EXPECT_DOUBLE_EQ because the bar value is a clamped double, 0 for NaN and infinity.
    EXPECT_DOUBLE_EQ(texts.barValue, c.value);
    EXPECT_EQ(texts.amounts, c.amounts);
    EXPECT_EQ(texts.percent, c.percent);
    EXPECT_EQ(texts.size, c.size);
    EXPECT_EQ(texts.message, c.message);
    EXPECT_EQ(texts.button, c.button);
    EXPECT_EQ(texts.badge, c.badge);
    EXPECT_EQ(texts.settingUp, c.settingUp);
  }
}

TEST(ModelRowPresenter, AnnouncesOnlyChangesAndRunsItsActionOncePerPress) {
  const Formatters formatters(Formatters::Options{"en_US", "UTC", {}});
  int downloads = 0;
  // The presenter takes an icon name, a title, the action its download() runs and the formatters
  // it needs for sizes.
  ModelRowPresenter row("waveform", "Speech model", [&] { ++downloads; }, &formatters);
  QSignalSpy changed(&row, &ModelRowPresenter::changed);
  row.setStatus(Status::failed("Connection lost"));
  row.setStatus(Status::failed("Connection lost"));
  row.setDetail("Turns your voice into text.");
  row.setDetail("Turns your voice into text.");
  // Two, not four: a status or a detail equal to the current one emits nothing.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(row.kind(), "failed");
  EXPECT_EQ(row.button(), "Try Again");
  EXPECT_EQ(row.message(), "Connection lost");
  // One press runs the action exactly once.
  row.download();
  EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace parlune::testing
