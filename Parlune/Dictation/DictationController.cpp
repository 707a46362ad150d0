/*
 * Drives a dictation from hotkey press to paste. Hotkey events go through `handle` and `dispatch`
 * to begin, activate, lock, finish or cancel a recording. Finishing runs stop, optional
 * voice-activity trim, transcription, optional cleanup with a context from the target application,
 * snippet expansion, paste, then the history and statistics records. `status_` gates every step,
 * and `recordingID_` lets a stale recorder callback be ignored. Asynchronous callbacks check a
 * weak pointer to `alive_` and run through `safely`, which turns a throw into a failed dictation
 * that returns to idle.
 */
#include "Parlune/Dictation/DictationController.hpp"

#include <cmath>
#include <cstdio>

#include "Base/AsciiText.hpp"
#include "Base/SerialQueue.hpp"

namespace parlune {

using Phase = HUDModel::Phase;
using Kind = dictation::ModelState::Kind;

namespace {

// How long a short message, a notice and an info line stay on the HUD.
constexpr auto messageDuration = std::chrono::milliseconds(1500);
constexpr auto noticeDuration = std::chrono::seconds(3);
constexpr auto infoDuration = std::chrono::seconds(4);

// Builds a HUD phase; the text is empty unless given.
Phase phase(Phase::Kind kind, std::string text = {}) { return Phase{kind, std::move(text)}; }

}  // namespace

// The state of one finishing road.
struct DictationController::Finish {
  // The application in front when the recording stopped; the paste goes to it, and it picks the
  // cleanup context.
  std::optional<platform::RunningApplication> frontmost;
  // The target lookup started at the press; it may still be unsettled when finishing begins.
  std::shared_ptr<Lookup> lookup;
  // Taken from `speechTracker_` at the stop; null when voice activity was not tracking this
  // recording.
  std::unique_ptr<dictation::SpeechTracker> tracker;
  // Seconds of trimmed audio at 16 kHz; it decides whether the recording is long enough and feeds
  // the history and statistics.
  double duration = 0;
  // The transcript with surrounding whitespace trimmed; it is what cleanup receives and what the
  // history keeps as the transcript.
  std::string text;
  bool cleanupRan = false;
  std::optional<TextCleaner::Result> result;
  // What the history and the statistics are to count once the text is pasted.
  std::string finalText;
  // Filled in `finishWithCleanup`; it is also copied into the edit watcher's callback.
  DictationHistory::Entry entry;
  // Set once the entry is filled; `record` clears it, so the dictation is counted once even when
  // both the insert callback and the code after `insert` reach `record`.
  bool recordPending = false;
};

// Components handed in through `deps` are moved in, and the rest are built over one data folder.
// History and statistics share one serial queue for their file writes. `deps_` takes what is left
// of `deps` last, so everything read from `deps` above is taken first.
DictationController::DictationController(DictationDependencies deps)
    : settings_(*deps.settings),
      scheduler_(*deps.scheduler),
      workspace_(deps.workspace) {
  permissions_ = std::make_unique<PermissionsManager>(std::move(deps.grants), scheduler_);
  devices_ = std::move(deps.devices);
  speechModel_ = std::move(deps.speechModel);
  cleaner_ = std::make_unique<TextCleaner>(settings_, deps.cleanupEngines());
  // Every data file lives under the "Parlune" folder inside the given data folder.
  const auto folder = deps.dataFolder / "Parlune";
  dictionary_ = std::make_unique<PersonalDictionary>(folder / "Dictionary.json");
  style_ = std::make_unique<WritingStyle>(settings_);
  snippets_ = std::make_unique<SnippetLibrary>(folder / "Snippets.json");
  recordWriter_ = std::make_shared<sonalith::SerialQueue>("com.parlune.app.records");
  history_ = std::make_unique<DictationHistory>(folder / "History.json", settings_);
  history_->writeOn(recordWriter_);
  stats_ = std::make_unique<DictationStats>(folder / "Stats.json");
  stats_->writeOn(recordWriter_);
  voiceActivity_ = std::move(deps.voiceActivity);
  sounds_ = std::make_unique<SoundCues>(settings_, scheduler_, std::move(deps.cuePlayer));
  launchAtLogin_ = std::make_unique<LaunchAtLogin>(std::move(deps.loginItems));

  // Cached copies of the saved settings; the setters compare against them to decide whether to
  // notify.
  hudPosition_ = savedHUDPosition(settings_);
  theme_ = savedAppTheme(settings_);
  hotkey_ = Hotkey::saved(settings_);
  handsFreeEnabled_ = settings_.get(settingKeys::handsFreeEnabled);
  handsFreeSilenceStop_ = settings_.get(settingKeys::handsFreeSilenceStop);

  hotkeyMonitor_ = std::make_unique<HotkeyMonitor>(*deps.keyboardTap, scheduler_);
  recorder_ = std::move(deps.recorder);
  hud_ = std::make_unique<RecordingHUD>(hudPosition_, scheduler_, deps.screens.get(), deps.hudPanel);
  inserter_ = std::move(deps.inserter);
  targets_ = std::move(deps.targets);
  editWatcher_ = std::move(deps.editWatcher);
  deps_ = std::move(deps);
}

// Pending tasks are cancelled so they cannot fire during teardown, then history and statistics are
// flushed.
DictationController::~DictationController() {
  handsFreeLimitTask_.cancel();
  lastResultExpiryTask_.cancel();
  flushRecords();
}

// Voice activity is optional, so only the speech model is cancelled unconditionally.
void DictationController::cancelModelLoads() {
  speechModel_->cancel();
  if (voiceActivity_) voiceActivity_->cancel();
}

void DictationController::flushRecords() {
  history_->flush();
  stats_->flush();
}

// The returned work does nothing once `alive_` is gone, and any throw inside it becomes a failed
// dictation instead of escaping to the caller.
std::function<void()> DictationController::guarded(std::function<void()> work) {
  return [weak = std::weak_ptr<char>(alive_), this, work = std::move(work)] {
    if (weak.lock()) safely(work);
  };
}

// Built on first use. Its download provider answers nothing once the controller is gone, and its
// two buttons run only while the controller lives.
DownloadCard& DictationController::downloadCard() {
  if (!downloadCard_) {
    std::weak_ptr<char> weak = alive_;
    downloadCard_ = std::make_unique<DownloadCard>(
        [this, weak]() -> std::optional<ModelDownload> {
          if (!weak.lock()) return std::nullopt;
          return modelDownload();
        },
        scheduler_, deps_.screens.get(), deps_.downloadCardPanel);
    downloadCard_->onUseRawTranscripts = guarded([this] {
      // Lets presses go ahead while the cleanup model downloads (see `beginRecording`) and turns
      // on the HUD's raw tag.
      pastesRawWhileDownloading_ = true;
      notify();
    });
    downloadCard_->onRetry = guarded([this] { retryDownload(); });
  }
  return *downloadCard_;
}

// Settings.

void DictationController::setHudPosition(HUDPosition position) {
  // The setting and the HUD are updated on every call; only a changed value notifies.
  save(position, settings_);
  hud_->position = position;
  if (position != hudPosition_) {
    hudPosition_ = position;
    notify();
  }
}

void DictationController::setTheme(AppTheme theme) {
  save(theme, settings_);
  // `applyTheme` is optional; without it the choice is only stored.
  if (deps_.applyTheme) deps_.applyTheme(theme);
  if (theme != theme_) {
    theme_ = theme;
    notify();
  }
}

void DictationController::setHotkey(const Hotkey& hotkey) {
  hotkey.save(settings_);
  hotkeyMonitor_->setHotkey(hotkey);
  if (!(hotkey == hotkey_)) {
    hotkey_ = hotkey;
    notify();
  }
}

void DictationController::setHandsFreeEnabled(bool enabled) {
  settings_.set(settingKeys::handsFreeEnabled, enabled);
  hotkeyMonitor_->setHandsFreeEnabled(enabled);
  if (enabled != handsFreeEnabled_) {
    handsFreeEnabled_ = enabled;
    notify();
  }
}

void DictationController::setHandsFreeSilenceStop(int64_t seconds) {
  // A value below 1 turns the silence stop off (see `silenceUpdated`).
  settings_.set(settingKeys::handsFreeSilenceStop, seconds);
  if (seconds != handsFreeSilenceStop_) {
    handsFreeSilenceStop_ = seconds;
    notify();
  }
}

void DictationController::setStatus(Status status) {
  // Only a real change notifies.
  if (status == status_) return;
  status_ = status;
  notify();
}

// Start.

void DictationController::start(bool requestPermissions, bool downloadModels) {
  // The tray icon, the status line and the microphone menu follow plugged and unplugged devices.
  devices_->onChanged = guarded([this] { notify(); });
  // Listening refreshes the device list before anything reads it.
  devices_->startListening();
  stats_->importOnce(history_->entries(), settings_);
  hotkeyMonitor_->setHotkey(hotkey_);
  hotkeyMonitor_->setHandsFreeEnabled(handsFreeEnabled_);

  // The hotkey and level callbacks take an argument, so they check `alive_` themselves; `guarded`
  // wraps only argument-free work. `handle` supplies the `safely` wrapper for hotkey events.
  hotkeyMonitor_->onEvent = [weak = std::weak_ptr<char>(alive_), this](HotkeyMonitor::Event event) {
    if (weak.lock()) handle(event);
  };
  // Levels go straight to the HUD model without `safely`.
  recorder_->onLevel = [weak = std::weak_ptr<char>(alive_), this](float level) {
    if (weak.lock()) hud_->model().push(level);
  };
  // `audioLive_` tells `activate` and `lock` whether to show listening or waiting. The meter is
  // cleared to `levelCount` zeros, and a HUD still waiting for audio moves on to listening.
  recorder_->onFirstAudio = guarded([this] {
    audioLive_ = true;
    auto& model = hud_->model();
    model.setLevels(QList<float>(HUDModel::levelCount, 0.0f));
    if (model.phase().kind == Phase::Kind::waitingForAudio) model.setPhase(phase(Phase::Kind::listening));
  });
  // A lost input device finishes with what was captured instead of cancelling.
  recorder_->onInterrupted = guarded([this] {
    logger_.notice("Input device changed mid-recording; finishing with captured audio");
    finishRecording();
  });
  speechModel_->onDownloadStarted = guarded([this] { downloadStarted(); });
  cleaner_->onDownloadStarted = guarded([this] { downloadStarted(); });
  // A fresh download shows the ready notice; otherwise the launch hint may show. Either way, voice
  // activity is prepared only once speech is ready.
  speechModel_->onReady = [weak = std::weak_ptr<char>(alive_), this](bool downloaded) {
    if (!weak.lock()) return;
    if (downloaded) speechModelDownloaded();
    else showLaunchHintIfNeeded();
    if (voiceActivity_) voiceActivity_->prepare();
  };
  speechModel_->onStateChanged = guarded([this] { notify(); });
  cleaner_->onDownloadedModelReady = guarded([this] { cleanupModelReady(); });
  // Each of the five cleaner signals refreshes the controller's state. With the cleaner as context
  // object, the connections go away when it is destroyed.
  for (auto changed : {&TextCleaner::isEnabledChanged, &TextCleaner::engineChanged, &TextCleaner::availabilityChanged,
                       &TextCleaner::downloadProgressChanged, &TextCleaner::isAwaitingDownloadChanged})
    QObject::connect(cleaner_.get(), changed, cleaner_.get(), guarded([this] { notify(); }));

  // Without `downloadModels`, only models already on disk are prepared, so starting never begins
  // an unrequested download.
  if (downloadModels || speechModel_->modelsExist()) speechModel_->prepare();
  if (downloadModels || cleaner_->backend().isDownloaded()) cleaner_->warmUp();

  permissions_->onChange = guarded([this] {
    permissionsChanged();
    notify();
  });
  permissions_->startMonitoring();
  // Only what is not yet granted is requested.
  if (requestPermissions) {
    if (!permissions_->microphoneGranted()) permissions_->requestMicrophone();
    if (!permissions_->accessibilityGranted()) permissions_->requestAccessibility();
  }
  // The first evaluation runs here rather than waiting for a change from the monitor.
  permissionsChanged();
  notify();
}

void DictationController::downloadStarted() {
  // The card is shown only after onboarding and while idle; during a dictation only the state
  // refreshes.
  if (onboarded() && status_ == Status::idle) downloadCard().show(DownloadCard::Reason::started);
  notify();
}

void DictationController::permissionsChanged() {
  // With accessibility, `hotkeyAvailable_` follows whether the monitor actually runs; without it,
  // the monitor stops. Only a change of availability notifies here.
  if (permissions_->accessibilityGranted()) {
    const bool running = hotkeyMonitor_->start();
    if (!running) logger_.error("Event tap creation failed despite Accessibility trust");
    if (running != hotkeyAvailable_) {
      hotkeyAvailable_ = running;
      notify();
    }
  } else {
    logger_.notice("Accessibility trust lost; stopping hotkey");
    hotkeyMonitor_->stop();
    if (hotkeyAvailable_) {
      hotkeyAvailable_ = false;
      notify();
    }
  }
}

void DictationController::reinstallHotkey() {
  permissionsChanged();
  notify();
}

void DictationController::retryDownload() {
  // A failed speech model is retried first. Otherwise cleanup is retried: it is warmed up if
  // enabled, or else enabled, which also warms the current engine up.
  if (speechModel_->state().kind == Kind::failed) speechModel_->prepare();
  else if (cleaner_->isEnabled()) cleaner_->warmUp();
  else cleaner_->setIsEnabled(true);
}

void DictationController::speechModelDownloaded() {
  // While another download is still shown, for example the cleanup model, the card stays up and no
  // ready notice appears.
  if (modelDownload()) return;
  downloadCard().hide();
  if (status_ == Status::idle && permissions_->microphoneGranted() && permissions_->accessibilityGranted() &&
      hotkeyAvailable_) {
    hud_->show(phase(Phase::Kind::success, "Parlune is ready — hold " + hotkey_.spokenName() + " to dictate"),
               noticeDuration);
  }
}

void DictationController::showLaunchHintIfNeeded() {
  const int64_t shown = settings_.get(settingKeys::launchHintsShown);
  // The counter goes up only when the hint shows, so it shows at most three times (counts 0, 1 and
  // 2).
  if (!onboarded() || shown > 2) return;
  if (status_ != Status::idle || !permissions_->microphoneGranted() || !permissions_->accessibilityGranted() ||
      !hotkeyAvailable_)
    return;
  settings_.set(settingKeys::launchHintsShown, shown + 1);
  hud_->show(phase(Phase::Kind::message, "Hold " + hotkey_.spokenName() + " anywhere to dictate"), noticeDuration);
}

void DictationController::cleanupModelReady() {
  // Later dictations are cleaned again. If a dictation is under way, the notice waits for the end
  // of its finishing road (`reportOutcome`, or a recording too short to transcribe).
  pastesRawWhileDownloading_ = false;
  downloadCard().hide();
  if (status_ != Status::idle) cleanupReadyNoticePending_ = true;
  else showCleanupReadyNotice();
  notify();
}

void DictationController::showCleanupReadyNotice() {
  cleanupReadyNoticePending_ = false;
  hud_->show(phase(Phase::Kind::success,
                   TextCleaner::displayName(cleaner_->engine()) + " is ready — transcripts will be cleaned up"),
             noticeDuration);
}

// Derived state.

std::optional<ModelDownload> DictationController::modelDownload() const {
  const auto state = speechModel_->state();
  // The speech download takes precedence: pending and not ready. Unknown progress shows as 0 while
  // downloading, and the size is the fixed `speechDownloadSize`.
  if (speechModel_->isDownloadPending() && state.kind != Kind::ready) {
    ModelDownload d{{ModelDownload::Model::Kind::speech, {}}, std::nullopt, speechDownloadSize, std::nullopt};
    if (state.kind == Kind::downloading) d.progress = speechModel_->downloadProgress().value_or(0);
    if (state.kind == Kind::failed) d.failure = state.message;
    return d;
  }
  // The cleanup model counts only while cleanup is on and the current engine has a model state.
  if (!cleaner_->isEnabled()) return std::nullopt;
  const auto& backend = cleaner_->backend();
  const auto cleanupState = backend.modelState();
  // A model this build cannot get is unavailable, never a download to wait for.
  if (!cleanupState || !backend.isModelObtainable()) return std::nullopt;
  ModelDownload d{{ModelDownload::Model::Kind::cleanup, TextCleaner::displayName(cleaner_->engine())},
                  std::nullopt, backend.downloadSize(), std::nullopt};
  switch (cleanupState->kind) {
    case LocalModelState::Kind::downloading:
      d.progress = cleanupState->fraction;
      return d;
    case LocalModelState::Kind::failed:
      // A failure with the model on disk is a load failure, not a download to show.
      if (backend.isDownloaded()) return std::nullopt;
      d.failure = cleanupState->message;
      return d;
    case LocalModelState::Kind::loading:
      // Loading counts as a download only while a dictation waits for it.
      if (cleaner_->isAwaitingDownload()) return d;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string DictationController::menuBarSymbol() const {
  // Priority: current activity, then missing permissions or hotkey, then the speech model's state,
  // then the microphone.
  if (status_ == Status::recording) return "mic.fill";
  if (status_ == Status::processing) return "waveform";
  if (!permissions_->microphoneGranted() || !permissions_->accessibilityGranted() || !hotkeyAvailable_)
    return "exclamationmark.triangle";
  switch (speechModel_->state().kind) {
    case Kind::idle:
    case Kind::downloading:
    case Kind::loading: return "arrow.down.circle";
    case Kind::failed: return "exclamationmark.triangle";
    case Kind::ready: break;
  }
  // With a default input, or with inputs but no default, the plain symbol shows; only an empty
  // device list shows the crossed-out one.
  if (devices_->defaultInputDevice()) return "mic";
  if (devices_->inputDevices().empty()) return "mic.slash";
  return "mic";
}

std::string DictationController::statusText() const {
  if (status_ == Status::recording) return "Recording…";
  if (status_ == Status::processing) return "Processing…";
  if (!permissions_->microphoneGranted()) return "Permissions needed";
  // The global hotkey reads the keyboard through the X server: there is no grant to ask for, only
  // the session to run in.
  if (!permissions_->accessibilityGranted()) return "Hotkey needs an X11 session";
  if (!hotkeyAvailable_) return "Hotkey unavailable — no keyboard access on this X server";
  switch (speechModel_->state().kind) {
    case Kind::idle: return "Speech model not downloaded";
    case Kind::downloading: return "Downloading speech model (~600 MB)…";
    case Kind::loading: return "Loading speech model…";
    case Kind::failed: return "Speech model failed to load";
    case Kind::ready: break;
  }
  if (devices_->inputDevices().empty()) return "No microphone connected";
  return "Hold " + hotkey_.symbols() + " to dictate";
}

// The same conditions that let `statusText` reach its ready line.
bool DictationController::canDictate() const {
  return permissions_->microphoneGranted() && permissions_->accessibilityGranted() && hotkeyAvailable_ &&
         speechModel_->state().kind == Kind::ready && !devices_->inputDevices().empty();
}

std::optional<std::string> DictationController::pushToTalkHint() const {
  // Offered only when hands-free is enabled.
  if (!handsFreeEnabled_) return std::nullopt;
  return "Tap " + hotkey_.symbols() + " once for hands-free";
}

std::optional<std::string> DictationController::rawTag() const {
  // Shown only after the user chose raw transcripts and only while the pending download is the
  // cleanup model.
  if (!pastesRawWhileDownloading_) return std::nullopt;
  const auto download = modelDownload();
  if (!download || download->model.kind != ModelDownload::Model::Kind::cleanup) return std::nullopt;
  if (download->failure) return "raw";
  // Progress is truncated to whole percent, for example 0.427 gives "Raw · 42%". A failure or an
  // unknown progress gives just "raw".
  if (download->progress) return "Raw · " + std::to_string(static_cast<int>(*download->progress * 100)) + "%";
  return "raw";
}

std::string DictationController::handsFreeNotice() const {
  return "Hands-free — press " + hotkey_.symbols() + " to finish, Esc to cancel";
}

void DictationController::showMessage(const std::string& text) {
  hud_->show(phase(Phase::Kind::message, text), messageDuration);
}

// Press side.

void DictationController::safely(const std::function<void()>& step) {
  // Catches everything, so no exception from a component leaves a callback.
  try {
    step();
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown error");
  }
}

// A component threw: the dictation ends here, the application goes on.
void DictationController::failed(const std::string& what) {
  logger_.error("Dictation failed: " + what);
  // The clean-up steps sit in their own try, so a second throw cannot escape, and the status
  // returns to idle in every case.
  try {
    endHandsFree();
    targetLookup_.reset();
    speechTracker_.reset();
    // The recorder is cancelled only if it was still recording.
    if (status_ == Status::recording) recorder_->cancel([] {});
    cleaner_->backend().discardPrepared();
    showMessage("Dictation failed");
  } catch (...) {
  }
  setStatus(Status::idle);
}

void DictationController::handle(HotkeyMonitor::Event event) {
  safely([this, event] { dispatch(event); });
}

void DictationController::dispatch(HotkeyMonitor::Event event) {
  switch (event) {
    case HotkeyMonitor::Event::pressed: beginRecording(); break;
    case HotkeyMonitor::Event::activated: activate(); break;
    case HotkeyMonitor::Event::locked: lock(); break;
    case HotkeyMonitor::Event::released: finishRecording(); break;
    case HotkeyMonitor::Event::cancelled: cancelRecording(); break;
  }
}

void DictationController::beginRecording() {
  // The press flags are reset even when busy, so a press during processing leaves no stale
  // failure; `lock` then shows "Still processing…".
  pressFailure_.reset();
  pressNotice_.reset();
  pressWaitsForDownload_ = false;
  audioLive_ = false;
  pressActivated_ = false;
  if (status_ != Status::idle) return;
  // A new press stops watching edits to the previous paste.
  editWatcher_->cancel();

  // The checks run in this order: microphone, awaited download, speech model, input device. A
  // failure is stored, not shown; `activate` or `lock` shows it once the press turns into one.
  if (!permissions_->microphoneGranted()) {
    pressFailure_ = "Microphone access needed";
    return;
  }
  if (auto download = modelDownload()) {
    // A speech download always blocks; a cleanup download blocks unless the user chose raw
    // transcripts.
    if (download->model.kind == ModelDownload::Model::Kind::speech || !pastesRawWhileDownloading_) {
      pressWaitsForDownload_ = true;
      return;
    }
  }
  switch (speechModel_->state().kind) {
    case Kind::downloading:
    case Kind::loading: pressFailure_ = "Speech model still loading…"; return;
    case Kind::idle: pressFailure_ = "Speech model not downloaded"; return;
    case Kind::failed: pressFailure_ = "Speech model unavailable"; return;
    case Kind::ready: break;
  }
  const auto resolved = devices_->resolveInputDevice();
  if (resolved.kind == dictation::Devices::Resolution::Kind::noInput) {
    pressFailure_ = "No microphone";
    return;
  }
  if (resolved.fellBackToDefault) pressNotice_ = "Selected mic unavailable — using default";
  std::optional<uint32_t> device;
  // With the system default, no device is passed, so the recorder uses the default input.
  if (resolved.kind == dictation::Devices::Resolution::Kind::device) device = resolved.deviceID;

  setStatus(Status::recording);
  // Each recording gets a new id, so a start callback from an earlier press is ignored.
  const uint64_t id = ++recordingID_;

  // Preparation: the cleanup engine gets ready while the user speaks.
  if (status_ == Status::recording) cleaner_->prepare();

  // Target lookup, awaited by the finishing road.
  auto lookup = std::make_shared<Lookup>();
  targetLookup_ = lookup;
  // The lookup settles once; a later answer is ignored. The callback holds the lookup itself, not
  // the controller's member, so it still completes after `targetLookup_` moves into a `Finish`.
  targets_->current(true, [weak = std::weak_ptr<char>(alive_), lookup](std::optional<DictationTarget> target) {
    if (!weak.lock() || lookup->settled) return;
    lookup->settled = true;
    lookup->target = std::move(target);
    // The waiter is moved out so it runs at most once.
    if (auto waiter = std::move(lookup->waiter)) waiter();
  });

  recorder_->start(device, chunkSize,
                   [weak = std::weak_ptr<char>(alive_), this, id](std::shared_ptr<dictation::ChunkSource> chunks,
                                                                  std::optional<std::string> error) {
                     if (!weak.lock()) return;
                     safely([&] { recorderStarted(id, std::move(chunks), std::move(error)); });
                   });
}

void DictationController::recorderStarted(uint64_t id, std::shared_ptr<dictation::ChunkSource> chunks,
                                          std::optional<std::string> error) {
  std::weak_ptr<char> weak = alive_;
  // The start belongs to a stale press when a newer one began or the recording already ended; such
  // an error is only logged.
  const bool current = id == recordingID_ && status_ == Status::recording;
  if (error) {
    logger_.error("Failed to start recording: " + *error);
    if (!current) return;
    setStatus(Status::idle);
    pressFailure_ = "Microphone unavailable";
    endHandsFree();
    targetLookup_.reset();
    // The message shows here only if the press was already activated; otherwise `activate` shows
    // the stored failure later.
    if (pressActivated_) showMessage("Microphone unavailable");
    return;
  }
  if (!current) return;
  // Without a loaded voice-activity model there is no tracker, so no trimming and no silence stop
  // happen.
  if (voiceActivity_ && voiceActivity_->isLoaded() && chunks) {
    speechTracker_ = voiceActivity_->track(std::move(chunks), [weak, this](double seconds) {
      if (weak.lock()) safely([&] { silenceUpdated(seconds); });
    });
  }
}

void DictationController::activate() {
  pressActivated_ = true;
  if (status_ == Status::recording) {
    if (sounds_->isEnabled()) sounds_->preview(SoundCues::Cue::start);
    auto& model = hud_->model();
    // The notice about falling back to the default microphone takes precedence over the hands-free
    // hint.
    model.setNotice(pressNotice_ ? pressNotice_ : pushToTalkHint());
    model.setTag(rawTag());
    model.setHandsFree(false);
    model.setHandsFreeSince(std::nullopt);
    model.setPhase(phase(audioLive_ ? Phase::Kind::listening : Phase::Kind::waitingForAudio));
    hud_->present();
    return;
  }
  if (pressWaitsForDownload_) downloadCard().show(DownloadCard::Reason::hotkeyPressed);
  else if (pressFailure_) showMessage(*pressFailure_);
}

void DictationController::lock() {
  // The start cue plays only if `activate` did not play it already.
  const bool wasActivated = pressActivated_;
  pressActivated_ = true;
  if (status_ == Status::recording) {
    if (!wasActivated && sounds_->isEnabled()) sounds_->preview(SoundCues::Cue::start);
    isHandsFree_ = true;
    auto& model = hud_->model();
    if (pressNotice_) model.setNotice(pressNotice_);
    else if (hotkey_.modifiers == HotkeyModifiers::fn && deps_.systemUsesFunctionKey && deps_.systemUsesFunctionKey())
      model.setNotice("Emoji picker opened? See Parlune Home to fix");
    else model.setNotice(handsFreeNotice());
    model.setTag(rawTag());
    // The start time is set only on the first lock, so the HUD timer keeps the original start.
    if (!model.handsFree()) model.setHandsFreeSince(std::chrono::system_clock::now());
    model.setHandsFree(true);
    model.setPhase(phase(audioLive_ ? Phase::Kind::listening : Phase::Kind::waitingForAudio));
    hud_->present();
    handsFreeLimitTask_.cancel();
    // Hands-free recording ends by itself after `handsFreeLimit`; a new lock restarts that limit.
    handsFreeLimitTask_ = scheduler_.schedule(handsFreeLimit, guarded([this] { finishRecording(); }));
    notify();
    return;
  }
  // Not recording: the monitor is reset so it does not stay locked.
  hotkeyMonitor_->reset();
  if (pressWaitsForDownload_) downloadCard().show(DownloadCard::Reason::hotkeyPressed);
  else showMessage(pressFailure_.value_or("Still processing the last dictation"));
}

void DictationController::silenceUpdated(double seconds) {
  // For example, with a stop of 10 s and 7.4 s of silence, 2.6 s remain and the notice reads
  // "Finishing in 3s". At 10 s of silence the recording finishes. When speech resumes and more
  // than 3 s remain, the usual notice comes back once.
  if (!isHandsFree_ || status_ != Status::recording || handsFreeSilenceStop_ < 1) return;
  const double left = static_cast<double>(handsFreeSilenceStop_) - seconds;
  if (left <= 0) {
    finishRecording();
  } else if (left <= 3) {
    stoppingSoonShown_ = true;
    hud_->setNotice("Finishing in " + std::to_string(static_cast<int>(std::ceil(left))) +
                    "s — keep talking to continue");
  } else if (stoppingSoonShown_) {
    stoppingSoonShown_ = false;
    hud_->setNotice(pressNotice_ ? *pressNotice_ : handsFreeNotice());
  }
}

void DictationController::endHandsFree() {
  // The limit task is always cancelled; the monitor is reset and state refreshed only if
  // hands-free was on.
  handsFreeLimitTask_.cancel();
  handsFreeLimitTask_ = {};
  if (isHandsFree_) {
    hotkeyMonitor_->reset();
    isHandsFree_ = false;
    notify();
  }
  stoppingSoonShown_ = false;
}

void DictationController::cancelRecording() {
  endHandsFree();
  if (status_ == Status::recording) {
    // The cancel cue plays only for an activated press, and the cleanup preparation is dropped.
    if (pressActivated_ && sounds_->isEnabled()) sounds_->preview(SoundCues::Cue::cancel);
    setStatus(Status::idle);
    cleaner_->backend().discardPrepared();
    recorder_->cancel([] {});
  }
  targetLookup_.reset();
  speechTracker_.reset();
  // The HUD is hidden even when nothing was recording.
  hud_->hide();
}

// Finishing side.

void DictationController::finishRecording() {
  // A second release, an interruption or the hands-free limit after the first stop does nothing.
  if (status_ != Status::recording) return;
  if (pressActivated_ && sounds_->isEnabled()) sounds_->preview(SoundCues::Cue::stop);
  endHandsFree();
  setStatus(Status::processing);
  auto f = std::make_shared<Finish>();
  // The front application is read at the stop, before the HUD is presented.
  f->frontmost = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
  hud_->resetRecordingState();
  hud_->model().setPhase(phase(Phase::Kind::processing, "Transcribing…"));
  hud_->present();
  // The tracker and the lookup move into `Finish`, so a new press can start its own.
  f->tracker = std::move(speechTracker_);
  f->lookup = std::move(targetLookup_);
  // The finishing road holds the controller for its whole length: it is never destroyed mid-road
  // in the application, and the guard stops a test's controller from being used after it is gone.
  recorder_->stop([weak = std::weak_ptr<char>(alive_), this, f](std::vector<float> samples) {
    if (weak.lock()) safely([&] { finishWithRecording(f, std::move(samples)); });
  });
}

void DictationController::finishWithRecording(std::shared_ptr<Finish> f, std::vector<float> samples) {
  // Samples are at 16 kHz: 48,000 samples are 3.0 s. This is logged as captured before any trim.
  const double captured = static_cast<double>(samples.size()) / 16000.0;
  if (!f->tracker) {
    finishWithTrimmed(f, std::move(samples), captured);
    return;
  }
  auto tracker = std::move(f->tracker);
  auto* raw = tracker.get();
  auto shared = std::make_shared<std::vector<float>>(std::move(samples));
  // `keep` holds the tracker until it reports, and the samples wait in a shared buffer, because
  // the callback must stay copyable.
  raw->finish([weak = std::weak_ptr<char>(alive_), this, f, shared, captured,
               keep = std::shared_ptr<dictation::SpeechTracker>(std::move(tracker))](
                  std::optional<std::vector<float>> probabilities) {
    if (!weak.lock()) return;
    safely([&] {
    std::vector<float> recording = std::move(*shared);
    if (probabilities && voiceActivity_) {
      if (auto range = voiceActivity_->trimRange(*probabilities, recording.size())) {
        // The range is clamped so that begin ≤ size and begin ≤ end ≤ size. For example, 32,000
        // samples with the range (4000, 40000) keep samples 4000 to 32000; a range covering
        // everything copies nothing.
        const size_t begin = std::min(range->first, recording.size());
        const size_t end = std::min(std::max(range->second, begin), recording.size());
        if (end - begin < recording.size())
          recording = std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(begin),
                                         recording.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    finishWithTrimmed(f, std::move(recording), captured);
    });
  });
}

void DictationController::finishWithTrimmed(std::shared_ptr<Finish> f, std::vector<float> trimmed,
                                             double captured) {
  char line[96];
  std::snprintf(line, sizeof line, "Recording finished: %.2fs captured", captured);
  logger_.notice(line);
  f->duration = static_cast<double>(trimmed.size()) / 16000.0;
  // Anything under 0.2 s (3,200 samples) is not transcribed. No samples at all gives the "No
  // audio" message; otherwise a pending cleanup notice shows, or the HUD hides.
  if (f->duration < 0.2) {
    cleaner_->backend().discardPrepared();
    if (trimmed.empty()) showMessage("No audio from microphone");
    else if (cleanupReadyNoticePending_) showCleanupReadyNotice();
    else hud_->hide();
    setStatus(Status::idle);
    return;
  }
  speechModel_->transcribe(std::move(trimmed), [weak = std::weak_ptr<char>(alive_), this, f](
                                                   std::optional<std::string> text, std::string error) {
    if (!weak.lock()) return;
    safely([&] {
    // A failed transcription ends the dictation without cleanup or records.
    if (!text) {
      logger_.error("Transcription failed: " + error);
      showMessage("Transcription failed");
      setStatus(Status::idle);
      return;
    }
    finishWithTranscript(f, *text);
    });
  });
}

void DictationController::finishWithTranscript(std::shared_ptr<Finish> f, std::string transcript) {
  f->text = sonalith::ascii::trimmed(transcript);
  if (f->text.empty()) {
    cleaner_->backend().discardPrepared();
    showMessage("No speech detected");
    setStatus(Status::idle);
    return;
  }
  // With cleanup off, no result is passed, so the entry records no model output and no engine.
  if (!cleaner_->isEnabled()) {
    finishWithCleanup(f, f->text, std::nullopt);
    return;
  }
  hud_->resetRecordingState();
  hud_->model().setPhase(phase(Phase::Kind::processing, "Cleaning…"));
  hud_->present();
  // The context comes first, possibly waiting for the target lookup; the cleaner then uses the
  // engine current at that moment.
  cleanupContext(f, [weak = std::weak_ptr<char>(alive_), this, f](CleanupContext context) {
    if (!weak.lock()) return;
    cleaner_->clean(f->text, context, dictionary_->vocabulary(), [weak, this, f](TextCleaner::Result result) {
      if (!weak.lock()) return;
      safely([&] {
        // The text is copied out before `result` is moved.
        std::string text = result.text;
        finishWithCleanup(f, std::move(text), std::move(result));
      });
    });
  });
}

void DictationController::cleanupContext(std::shared_ptr<Finish> f, std::function<void(CleanupContext)> done) {
  // Without a front application the context is the general one for `other`.
  if (!f->frontmost) {
    done(style_->context(Destination::other));
    return;
  }
  auto detectNow = [weak = std::weak_ptr<char>(alive_), this, f, done] {
    if (!weak.lock()) return;
    targets_->detect(f->frontmost->applicationID, f->frontmost->processID,
                     [weak, this, done](DictationTarget target) {
                       if (!weak.lock()) return;
                       safely([&] { done(style_->context(destinationFor(target.bundleID, target.host))); });
                     });
  };
  auto useLookup = [weak = std::weak_ptr<char>(alive_), this, f, done, detectNow] {
    if (!weak.lock()) return;
    const auto& target = f->lookup->target;
    // The press-time lookup is used only when it found the same process that is in front now;
    // otherwise the target is detected afresh.
    if (target && target->processID == f->frontmost->processID) {
      done(style_->context(destinationFor(target->bundleID, target->host)));
      return;
    }
    detectNow();
  };
  if (!f->lookup) {
    detectNow();
  } else if (f->lookup->settled) {
    useLookup();
  } else {
    // Unsettled: the lookup's callback calls `useLookup` when it settles.
    f->lookup->waiter = useLookup;
  }
}

void DictationController::finishWithCleanup(std::shared_ptr<Finish> f, std::string cleaned,
                                            std::optional<TextCleaner::Result> result) {
  const bool cleanupRan = result.has_value();
  // Snippets expand after cleanup, so the model never sees their expansions.
  std::string finalText = snippets_->expander().expand(cleaned, dictionary_->matcher());
  hud_->hide();
  if (finalText.empty()) {
    showMessage("Nothing to paste");
    setStatus(Status::idle);
    return;
  }
  // Remembered before the paste, so it can be pasted again even when this paste fails.
  remember(finalText);

  DictationHistory::Entry& entry = f->entry;
  entry.date = std::chrono::system_clock::now();
  entry.duration = f->duration;
  entry.transcript = f->text;
  if (cleanupRan) {
    entry.modelOutput = result->text;
    entry.cleanupEngine = TextCleaner::rawValue(cleaner_->engine());
    entry.fallbackReason = result->fallbackReason;
  }
  // Replacements are taken between the model output, or the transcript when cleanup did not run,
  // and the final text.
  entry.replacements = Replacement::between(entry.modelOutput.value_or(entry.transcript), finalText);
  f->finalText = finalText;
  f->recordPending = true;

  // The paste goes first: the records follow it, their files written off the main thread. An
  // outcome that comes back within insert() finds them counted already (reportOutcome), and a
  // failed paste still counts the dictation, whose text stays to be pasted again.
  try {
    inserter_->insert(finalText, f->frontmost,
                      [weak = std::weak_ptr<char>(alive_), this, f, result](TextInserter::Outcome outcome) {
                        if (!weak.lock()) return;
                        safely([&] { reportOutcome(f, result, outcome); });
                      });
  } catch (...) {
    // A throwing insert still records the dictation, then rethrows to `safely`.
    record(*f);
    throw;
  }
  record(*f);
}

void DictationController::record(Finish& f) {
  // Records once per `Finish`; any later call returns here.
  if (!f.recordPending) return;
  f.recordPending = false;
  history_->record(f.entry);
  const int64_t words = DictationStats::wordCount(f.finalText);
  // The statistics are saved only when `add` reports a change.
  if (stats_->add(words, f.duration, std::chrono::system_clock::now())) stats_->save();
}

void DictationController::reportOutcome(const std::shared_ptr<Finish>& f,
                                        const std::optional<TextCleaner::Result>& result,
                                        const TextInserter::Outcome& outcome) {
  std::weak_ptr<char> weak = alive_;
  record(*f);
  // Only the dictated application's field is watched: without one, nothing is.
  if (outcome.kind == TextInserter::Outcome::Kind::pasted && history_->isEnabled() && f->frontmost) {
    editWatcher_->watch(f->finalText, f->frontmost->processID, [weak, this, entry = f->entry](std::string edited) {
      if (weak.lock()) history_->recordEdit(edited, entry);
    });
  }
  ++completedDictations_;
  // Priority: a copy-instead-of-paste message, then silence while a download is awaited or raw
  // text was chosen, then the fallback reason, then a pending cleanup notice. A pending notice
  // skipped here stays pending.
  if (auto message = copiedMessage(outcome)) {
    hud_->show(phase(Phase::Kind::info, *message), infoDuration);
  } else if (result && result->awaitingDownload) {
  } else if (pastesRawWhileDownloading_) {
  } else if (result && result->fallbackReason) {
    hud_->show(phase(Phase::Kind::message, "Pasted raw text — " + *result->fallbackReason), noticeDuration);
  } else if (cleanupReadyNoticePending_) {
    showCleanupReadyNotice();
  }
  status_ = Status::idle;
  notify();
}

void DictationController::remember(const std::string& text) {
  lastResult_ = text;
  lastResultExpiryTask_.cancel();
  // Each new result restarts the expiry, so only the latest is kept for `lastResultLifetime`.
  lastResultExpiryTask_ = scheduler_.schedule(lastResultLifetime, guarded([this] {
                                                lastResult_.reset();
                                                notify();
                                              }));
  notify();
}

void DictationController::pasteLastResult() {
  if (status_ != Status::idle || !lastResult_) return;
  // The front application is read at the request; the paste runs 250 ms later.
  auto front = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
  scheduler_.schedule(std::chrono::milliseconds(250), guarded([this, front] {
                        // Checked again after the delay, since a dictation may have started; this
                        // paste writes no records.
                        if (status_ != Status::idle || !lastResult_) return;
                        inserter_->insert(*lastResult_, front,
                                          [weak = std::weak_ptr<char>(alive_), this](TextInserter::Outcome outcome) {
                                            if (!weak.lock()) return;
                                            if (auto message = copiedMessage(outcome))
                                              hud_->show(phase(Phase::Kind::info, *message), infoDuration);
                                          });
                      }));
}

std::optional<std::string> DictationController::copiedMessage(const TextInserter::Outcome& outcome) {
  switch (outcome.kind) {
    // A real paste needs no message; both copy outcomes tell the user to paste by hand.
    case TextInserter::Outcome::Kind::pasted: return std::nullopt;
    case TextInserter::Outcome::Kind::copiedNoTextField: return "No text field — copied, press Ctrl+V to paste";
    case TextInserter::Outcome::Kind::couldNotReturn:
      return "Couldn't return to " + outcome.applicationName.value_or("the app") +
             " — copied, press Ctrl+V to paste";
  }
  return std::nullopt;
}

}  // namespace parlune
