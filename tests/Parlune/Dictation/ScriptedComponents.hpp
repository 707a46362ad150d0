#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include <memory>
#include <vector>

#include "Parlune/Cleanup/UnsupportedBackend.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
#include "Platform/Desktop/ScriptedKeyboardTap.hpp"
#include "tests/Parlune/HUD/FakeDownloadCardPanel.hpp"
#include "tests/Parlune/HUD/FakeHUDPanel.hpp"
#include "tests/support/RecordingCuePlayer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// What the rig's cleanup engines answer: they never clean, so transcripts are pasted raw.
inline constexpr const char* cleanupUnavailable = "No cleanup engine in this test";

using dictation::ModelState;

// Reports `current` as its state and download progress. `transcribe` logs the sample count, then
// either answers right away with `text` and `error`, or, while `defer` is set, parks the callback
// in `deferred` for the test to call. A second deferred call overwrites the first callback.
struct ScriptedSpeech final : dictation::SpeechModel {
  ModelState current = ModelState::ready();
  bool pending = false;
  bool exist = false;
  int prepares = 0;
  std::optional<std::string> text = std::string("hello world");
  std::string error = "model exploded";
  bool defer = false;
  TranscribeDone deferred;
  std::vector<size_t> transcribedSizes;

  ModelState state() const override { return current; }
  // Mirrors the fraction stored in `current`, so a test scripts download progress by changing the
  // state alone.
  std::optional<double> downloadProgress() const override { return current.fraction; }
  bool isDownloadPending() const override { return pending; }
  void prepare() override { ++prepares; }
  bool modelsExist() const override { return exist; }
  void transcribe(std::vector<float> samples, TranscribeDone done) override {
    transcribedSizes.push_back(samples.size());
    if (defer) deferred = std::move(done);
    else done(text, error);
  }
};

// Never yields a chunk; capture in the rig ends the moment anything pulls from it.
struct ScriptedChunks final : dictation::ChunkSource {
  std::optional<std::vector<float>> next() override { return std::nullopt; }
};

// `start` counts the call and records the requested device. With `deferStart` set, it queues the
// callback so a test can finish several pending starts in any order. Otherwise it answers with a
// null source and `startError` when one is set, or with a fresh chunk source.
struct ScriptedRecorder final : dictation::Recorder {
  std::optional<std::string> startError;
  bool deferStart = false;
  std::vector<StartDone> pendingStarts;
  // Handed to every successful `stop`: 16000 samples of constant 0.1, which is one second if the
  // rate is 16000.
  std::vector<float> samples = std::vector<float>(16000, 0.1f);
  int starts = 0, stops = 0, cancels = 0;
  std::optional<uint32_t> lastDevice;

  void start(std::optional<uint32_t> deviceID, int, StartDone done) override {
    ++starts;
    lastDevice = deviceID;
    if (deferStart) {
      pendingStarts.push_back(std::move(done));
      return;
    }
    if (startError) done(nullptr, startError);
    else done(std::make_shared<ScriptedChunks>(), std::nullopt);
  }
  // When set, `stop` throws after counting the call, so the done callback never runs.
  bool stopThrows = false;
  void stop(std::function<void(std::vector<float>)> done) override {
    ++stops;
    if (stopThrows) throw std::runtime_error("device vanished");
    done(samples);
  }
  void cancel(std::function<void()> done) override {
    ++cancels;
    done();
  }
};

// By default one device, id 7, is both the only input and the system default, and the resolution
// is the system default.
struct ScriptedDevices final : dictation::Devices {
  Resolution resolution{Resolution::Kind::systemDefault, 0, false};
  std::vector<dictation::InputDevice> devices{{7, "uid-7", "Desk mic"}};
  std::optional<dictation::InputDevice> defaultDevice = dictation::InputDevice{7, "uid-7", "Desk mic"};
  std::optional<std::string> selected;
  int listens = 0;

  void refresh() override {}
  void startListening() override { ++listens; }
  Resolution resolveInputDevice() override { return resolution; }
  std::vector<dictation::InputDevice> inputDevices() const override { return devices; }
  std::optional<dictation::InputDevice> defaultInputDevice() const override { return defaultDevice; }
  std::optional<std::string> selectedDeviceUID() const override { return selected; }
  void setSelectedDeviceUID(std::optional<std::string> uid) override { selected = std::move(uid); }
};

// Returns whatever probabilities were copied into it when it was created.
struct ScriptedTracker final : dictation::SpeechTracker {
  std::optional<std::vector<float>> probabilities;
  void finish(std::function<void(std::optional<std::vector<float>>)> done) override { done(probabilities); }
};

// `track` keeps the silence callback in `onSilence` so a test can fire it. It also copies the
// current `probabilities` into the new tracker, so later edits to `probabilities` reach only later
// trackers. `trimRange` ignores its input and returns `range`.
struct ScriptedVoiceActivity final : dictation::VoiceActivity {
  bool loaded = true;
  int prepares = 0;
  std::function<void(double)> onSilence;
  std::optional<std::vector<float>> probabilities = std::vector<float>{0.9f};
  std::optional<std::pair<size_t, size_t>> range;

  bool isLoaded() const override { return loaded; }
  void prepare() override { ++prepares; }
  std::unique_ptr<dictation::SpeechTracker> track(std::shared_ptr<dictation::ChunkSource>,
                                                  std::function<void(double)> silence) override {
    onSilence = std::move(silence);
    auto tracker = std::make_unique<ScriptedTracker>();
    tracker->probabilities = probabilities;
    return tracker;
  }
  std::optional<std::pair<size_t, size_t>> trimRange(const std::vector<float>&, size_t) const override {
    return range;
  }
};

// Throws before logging when `throws` is set. Otherwise it records the text and reports `outcome`
// at once.
struct ScriptedInserter final : dictation::Inserter {
  TextInserter::Outcome outcome = TextInserter::Outcome::pasted();
  std::vector<std::string> inserted;
  bool throws = false;
  void insert(const std::string& text, std::optional<platform::RunningApplication>,
              std::function<void(TextInserter::Outcome)> done) override {
    if (throws) throw std::runtime_error("clipboard gone");
    inserted.push_back(text);
    done(outcome);
  }
};

// `current` answers with the scripted `target`. `detect` logs the bundle id and builds a target
// from the given bundle id and process id, leaving the other fields empty.
struct ScriptedTargets final : dictation::TargetLookup {
  std::optional<DictationTarget> target;
  std::vector<std::optional<std::string>> detected;
  void current(bool, std::function<void(std::optional<DictationTarget>)> done) override { done(target); }
  void detect(std::optional<std::string> bundleID, int32_t processID,
              std::function<void(DictationTarget)> done) override {
    detected.push_back(bundleID);
    done(DictationTarget{bundleID, processID, std::nullopt, std::nullopt});
  }
};

// Logs each inserted text and keeps only the latest edit callback, which a test invokes to
// simulate a user edit. `cancel` only counts.
struct ScriptedEditWatch final : dictation::EditWatch {
  std::vector<std::string> watched;
  std::function<void(std::string)> onEdited;
  int cancels = 0;
  void watch(const std::string& inserted, std::optional<int32_t>, std::function<void(std::string)> edited) override {
    watched.push_back(inserted);
    onEdited = std::move(edited);
  }
  void cancel() override { ++cancels; }
};

// Reports the app as not registered, and both registering and unregistering answer with no
// message.
struct MemoryLoginItems final : LaunchAtLogin::Service {
  LaunchAtLogin::Status status() const override { return LaunchAtLogin::Status::notRegistered; }
  std::optional<std::string> registerApp() override { return std::nullopt; }
  std::optional<std::string> unregisterApp() override { return std::nullopt; }
};

// A controller over scripted components on the manual scheduler. Pointers stay valid for the
// controller's life; set them up before `make()`.
class ControllerRig {
 public:
  // Holds the settings file, and its path becomes the controller's data folder.
  TempDir dir{"parlune-dictation"};
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(dir / "settings.json");
  ManualScheduler scheduler;
  platform::FakeWorkspace workspace;
  platform::ScriptedKeyboardTap tap;
  dictation::Grants grants{true, true};
  HUDPanelLog hud;
  CardPanelLog card;
  std::vector<SoundCues::Cue> cues;
  // Copied into `deps` by `make()`, so edits made afterwards do not reach the controller.
  FakeScreens screens = oneScreen();
  bool systemUsesFn = false;
  // The cleanup engines, when a test brings its own; otherwise both stand in as unsupported.
  std::function<TextCleaner::Backends()> cleanupEngines;

  // Each pointer refers to a fake owned first by `deps` and then by the controller. Tweak them
  // before `make()` or between events.
  ScriptedSpeech* speech = nullptr;
  ScriptedRecorder* recorder = nullptr;
  ScriptedDevices* devices = nullptr;
  ScriptedVoiceActivity* vad = nullptr;
  ScriptedInserter* inserter = nullptr;
  ScriptedTargets* targets = nullptr;
  ScriptedEditWatch* edits = nullptr;
  std::unique_ptr<DictationController> controller;

  static FakeScreens oneScreen() {
    FakeScreens s;
    s.list = {FakeScreens::plain(QRectF(0, 0, 1920, 1080), 32)};
    return s;
  }

  // Builds the fakes and keeps raw pointers to them before their ownership moves into `deps`. The
  // HUD log reads time from the manual scheduler. The frontmost app starts as process 4242.
  ControllerRig() {
    hud.clock = &scheduler;
    auto s = std::make_unique<ScriptedSpeech>();
    auto r = std::make_unique<ScriptedRecorder>();
    auto d = std::make_unique<ScriptedDevices>();
    auto v = std::make_unique<ScriptedVoiceActivity>();
    auto i = std::make_unique<ScriptedInserter>();
    auto t = std::make_unique<ScriptedTargets>();
    auto e = std::make_unique<ScriptedEditWatch>();
    speech = s.get(), recorder = r.get(), devices = d.get(), vad = v.get();
    inserter = i.get(), targets = t.get(), edits = e.get();
    deps.speechModel = std::move(s);
    deps.recorder = std::move(r);
    deps.devices = std::move(d);
    deps.voiceActivity = std::move(v);
    deps.inserter = std::move(i);
    deps.targets = std::move(t);
    deps.editWatcher = std::move(e);
    workspace.front = platform::RunningApplication{4242, std::string("org.example.editor"), std::string("Editor")};
  }

  // `start` decides whether the controller's `start` runs, and it passes `onboarded` for both of
  // its flags. A `loginItems` service the test placed in `deps` beforehand is kept. Lambdas
  // capture `this`, so `grants`, `systemUsesFn` and `appliedThemes` are read live rather than
  // copied.
  DictationController& make(bool start = true, bool onboarded = true) {
    deps.settings = settings.get();
    deps.scheduler = &scheduler;
    deps.workspace = &workspace;
    deps.keyboardTap = &tap;
    deps.grants = [this] { return grants; };
    if (!deps.loginItems) deps.loginItems = std::make_unique<MemoryLoginItems>();
    deps.dataFolder = dir.path();
    deps.screens = std::make_unique<FakeScreens>(screens);
    deps.hudPanel = FakeHUDPanel::factory(hud);
    deps.downloadCardPanel = FakeDownloadCardPanel::factory(card);
    auto cueLog = std::make_shared<RecordingCuePlayer::Log>();
    // Only sources that `cueOf` maps to a cue are logged; others are dropped.
    cueLog->onPlay = [this](const CueSoundSource& source) {
      if (auto cue = RecordingCuePlayer::cueOf(source)) cues.push_back(*cue);
    };
    deps.cuePlayer = std::make_unique<RecordingCuePlayer>(cueLog, scheduler);
    if (cleanupEngines) deps.cleanupEngines = cleanupEngines;
    else deps.cleanupEngines = [] {
      TextCleaner::Backends engines;
      engines[TextCleaner::Engine::dictationModel] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
      engines[TextCleaner::Engine::appleIntelligence] = std::make_unique<UnsupportedBackend>(cleanupUnavailable);
      return engines;
    };
    deps.systemUsesFunctionKey = [this] { return systemUsesFn; };
    deps.applyTheme = [this](AppTheme theme) { appliedThemes.push_back(theme); };
    controller = std::make_unique<DictationController>(std::move(deps));
    if (start) controller->start(onboarded, onboarded);
    return *controller;
  }

  // Feeds the events to the controller one by one, in order, on the caller's stack.
  void events(std::initializer_list<HotkeyMonitor::Event> list) {
    for (auto e : list) controller->handle(e);
  }
  std::optional<HUDPanelLog::Shown> lastShown() const {
    if (hud.shown.empty()) return std::nullopt;
    return hud.shown.back();
  }
  // Empty string when the HUD has never been shown.
  std::string lastText() const { return hud.shown.empty() ? std::string() : hud.shown.back().phase.text; }

  std::vector<AppTheme> appliedThemes;
  // Filled in by the constructor and `make()`, then moved into the controller.
  DictationDependencies deps;
};

}  // namespace parlune::testing
