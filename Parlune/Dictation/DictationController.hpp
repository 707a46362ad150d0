#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Hotkey/HotkeyMonitor.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/Dictation/LaunchAtLogin.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Cleanup/TextCleaner.hpp"
#include "Parlune/Dictation/DictationComponents.hpp"
#include "Parlune/Dictionary/PersonalDictionary.hpp"
#include "Parlune/Permissions/PermissionsManager.hpp"
#include "Parlune/HUD/DownloadCard.hpp"
#include "Parlune/HUD/RecordingHUD.hpp"
#include "Parlune/HUD/SoundCues.hpp"
#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/Snippets/SnippetLibrary.hpp"
#include "Parlune/Stats/DictationStats.hpp"
#include "Platform/Desktop/KeyboardTap.hpp"

namespace parlune {

// Everything the controller builds its road from. The application passes the real components,
// tests scripted ones; every reference must outlive the controller.
struct DictationDependencies {
  Settings* settings = nullptr;
  Scheduler* scheduler = nullptr;
  platform::Workspace* workspace = nullptr;
  platform::KeyboardTap* keyboardTap = nullptr;
  PermissionsManager::Reader grants;
  std::unique_ptr<dictation::Devices> devices;
  std::unique_ptr<dictation::SpeechModel> speechModel;
  std::unique_ptr<dictation::VoiceActivity> voiceActivity;
  std::unique_ptr<dictation::Recorder> recorder;
  std::unique_ptr<dictation::Inserter> inserter;
  std::unique_ptr<dictation::TargetLookup> targets;
  std::unique_ptr<dictation::EditWatch> editWatcher;
  std::unique_ptr<LaunchAtLogin::Service> loginItems;
  // The folder holding "Parlune/Dictionary.json" and the other store files.
  std::filesystem::path dataFolder;
  // The screens and the pointer the HUD and the download card place themselves by.
  std::unique_ptr<ScreenProvider> screens;
  RecordingHUD::PanelFactory hudPanel;
  DownloadCard::PanelFactory downloadCardPanel;
  // Plays the sound cues; none plays nothing.
  std::unique_ptr<CuePlayer> cuePlayer;
  // The cleanup engines, one per kind; the application's own unless a test brings its own.
  std::function<TextCleaner::Backends()> cleanupEngines = [] { return TextCleaner::makeBackends(); };
  std::function<bool()> systemUsesFunctionKey = [] { return Hotkey::systemUsesFunctionKey(); };
  std::function<void(AppTheme)> applyTheme = [](AppTheme theme) { parlune::apply(theme); };
};

// The one controller of dictation: owns the components of the road from a held hotkey to pasted
// text, keeps the dictation settings and runs the state machine. Main thread; the observers hear
// whenever something the menu or the tray label shows may have changed.
class DictationController {
 public:
  enum class Status { idle, recording, processing };
  static constexpr auto lastResultLifetime = std::chrono::seconds(300);
  static constexpr auto handsFreeLimit = std::chrono::seconds(600);
  static constexpr int chunkSize = 4096;
  static constexpr int64_t speechDownloadSize = 600000000;

  explicit DictationController(DictationDependencies deps);
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // Observers hear every change until removed; one may remove itself or another while it runs.
  using ObserverID = std::uint64_t;
  ObserverID addObserver(std::function<void()> observer) {
    const ObserverID id = ++lastObserverID_;
    observers_.emplace(id, std::move(observer));
    return id;
  }
  void removeObserver(ObserverID id) { observers_.erase(id); }
  std::size_t observerCount() const { return observers_.size(); }

  void start(bool requestPermissions, bool downloadModels);

  // Settings.
  HUDPosition hudPosition() const { return hudPosition_; }
  void setHudPosition(HUDPosition position);
  AppTheme theme() const { return theme_; }
  void setTheme(AppTheme theme);
  const Hotkey& hotkey() const { return hotkey_; }
  void setHotkey(const Hotkey& hotkey);
  bool handsFreeEnabled() const { return handsFreeEnabled_; }
  void setHandsFreeEnabled(bool enabled);
  int64_t handsFreeSilenceStop() const { return handsFreeSilenceStop_; }
  void setHandsFreeSilenceStop(int64_t seconds);

  // Observed state.
  Status status() const { return status_; }
  bool hotkeyAvailable() const { return hotkeyAvailable_; }
  bool isHandsFree() const { return isHandsFree_; }
  bool pastesRawWhileDownloading() const { return pastesRawWhileDownloading_; }
  int completedDictations() const { return completedDictations_; }
  const std::optional<std::string>& lastResult() const { return lastResult_; }

  std::string menuBarSymbol() const;
  std::string statusText() const;
  bool canDictate() const;
  std::optional<ModelDownload> modelDownload() const;

  void pasteLastResult();
  // Returns once the history and statistics of every finished dictation are on disk. Their files
  // are written off the main thread, after the paste; quitting calls this (and so does the
  // destructor), so the last dictation is never lost.
  void flushRecords();
  // Gives up the speech model's and the voice-activity detector's loads under way: the process
  // waits for the pool's threads on its way out, and a stalled download must not keep one.
  void cancelModelLoads();
  // The permission-change step on demand: with Accessibility granted the keyboard tap is
  // installed again (the stand-in for granting it anew), without it the hotkey stops.
  void reinstallHotkey();
  // The hotkey monitor's events.
  void handle(HotkeyMonitor::Event event);

  // Components.
  PermissionsManager& permissions() { return *permissions_; }
  dictation::Devices& devices() { return *devices_; }
  dictation::SpeechModel& speechModel() { return *speechModel_; }
  TextCleaner& cleaner() { return *cleaner_; }
  PersonalDictionary& dictionary() { return *dictionary_; }
  SnippetLibrary& snippets() { return *snippets_; }
  DictationHistory& history() { return *history_; }
  DictationStats& stats() { return *stats_; }
  WritingStyle& style() { return *style_; }
  SoundCues& sounds() { return *sounds_; }
  LaunchAtLogin& launchAtLogin() { return *launchAtLogin_; }
  HotkeyMonitor& hotkeyMonitor() { return *hotkeyMonitor_; }
  RecordingHUD& hud() { return *hud_; }
  DownloadCard& downloadCard();
  Settings& settings() { return settings_; }

  static std::optional<std::string> copiedMessage(const TextInserter::Outcome& outcome);

 private:
  struct Finish;

  void dispatch(HotkeyMonitor::Event event);
  void safely(const std::function<void()>& step);
  void failed(const std::string& what);
  void reportOutcome(const std::shared_ptr<Finish>& f, const std::optional<TextCleaner::Result>& result,
                     const TextInserter::Outcome& outcome);
  void beginRecording();
  void recorderStarted(uint64_t id, std::shared_ptr<dictation::ChunkSource> chunks, std::optional<std::string> error);
  void activate();
  void lock();
  void cancelRecording();
  void endHandsFree();
  void silenceUpdated(double seconds);
  void finishRecording();
  void finishWithRecording(std::shared_ptr<Finish> f, std::vector<float> samples);
  void finishWithTrimmed(std::shared_ptr<Finish> f, std::vector<float> trimmed, double captured);
  void finishWithTranscript(std::shared_ptr<Finish> f, std::string text);
  void finishWithCleanup(std::shared_ptr<Finish> f, std::string text, std::optional<TextCleaner::Result> result);
  void cleanupContext(std::shared_ptr<Finish> f, std::function<void(CleanupContext)> done);
  void remember(const std::string& text);
  // Counts the finished dictation in the history and the statistics, once.
  void record(Finish& f);

  void permissionsChanged();
  void retryDownload();
  void speechModelDownloaded();
  void showLaunchHintIfNeeded();
  void cleanupModelReady();
  void showCleanupReadyNotice();
  void downloadStarted();

  std::optional<std::string> pushToTalkHint() const;
  std::optional<std::string> rawTag() const;
  std::string handsFreeNotice() const;
  void showMessage(const std::string& text);
  void setStatus(Status status);
  void notify() {
    // The card's view reads the download again at every change.
    if (downloadCard_) downloadCard_->refresh();
    // Over the ones there now, each still there when its turn comes; a copy runs, so an observer
    // that removes itself is not destroyed while running.
    std::vector<ObserverID> ids;
    ids.reserve(observers_.size());
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (const auto id : ids)
      if (const auto it = observers_.find(id); it != observers_.end()) {
        const auto observer = it->second;
        observer();
      }
  }
  bool onboarded() const { return settings_.get(settingKeys::onboardingCompleted); }
  // Runs `work` only while this controller exists.
  std::function<void()> guarded(std::function<void()> work);

  Settings& settings_;
  Scheduler& scheduler_;
  platform::Workspace* workspace_;
  DictationDependencies deps_;

  std::unique_ptr<PermissionsManager> permissions_;
  std::unique_ptr<dictation::Devices> devices_;
  std::unique_ptr<dictation::SpeechModel> speechModel_;
  std::unique_ptr<TextCleaner> cleaner_;
  std::unique_ptr<PersonalDictionary> dictionary_;
  std::unique_ptr<WritingStyle> style_;
  std::unique_ptr<SnippetLibrary> snippets_;
  // The one thread that writes the history and the statistics, in the order they change.
  std::shared_ptr<sonalith::SerialQueue> recordWriter_;
  std::unique_ptr<DictationHistory> history_;
  std::unique_ptr<DictationStats> stats_;
  std::unique_ptr<dictation::VoiceActivity> voiceActivity_;
  std::unique_ptr<SoundCues> sounds_;
  std::unique_ptr<LaunchAtLogin> launchAtLogin_;
  std::unique_ptr<platform::KeyboardTap> ownTap_;
  std::unique_ptr<HotkeyMonitor> hotkeyMonitor_;
  std::unique_ptr<dictation::Recorder> recorder_;
  std::unique_ptr<RecordingHUD> hud_;
  std::unique_ptr<dictation::Inserter> inserter_;
  std::unique_ptr<dictation::TargetLookup> targets_;
  std::unique_ptr<dictation::EditWatch> editWatcher_;
  std::unique_ptr<DownloadCard> downloadCard_;

  HUDPosition hudPosition_ = HUDPosition::bottom;
  AppTheme theme_ = AppTheme::system;
  Hotkey hotkey_;
  bool handsFreeEnabled_ = true;
  int64_t handsFreeSilenceStop_ = 10;

  Status status_ = Status::idle;
  bool hotkeyAvailable_ = false;
  bool isHandsFree_ = false;
  bool pastesRawWhileDownloading_ = false;
  int completedDictations_ = 0;
  std::optional<std::string> lastResult_;

  // The current press and recording.
  bool pressWaitsForDownload_ = false;
  std::optional<std::string> pressFailure_;
  std::optional<std::string> pressNotice_;
  bool audioLive_ = false;
  bool pressActivated_ = false;
  bool stoppingSoonShown_ = false;
  bool cleanupReadyNoticePending_ = false;
  uint64_t recordingID_ = 0;
  Scheduler::Handle handsFreeLimitTask_;
  Scheduler::Handle lastResultExpiryTask_;
  std::unique_ptr<dictation::SpeechTracker> speechTracker_;
  // The target looked up at the press: settled once the lookup answered.
  struct Lookup {
    bool settled = false;
    std::optional<DictationTarget> target;
    std::function<void()> waiter;
  };
  std::shared_ptr<Lookup> targetLookup_;
  bool speechDownloadStarted_ = false;

  std::map<ObserverID, std::function<void()>> observers_;
  ObserverID lastObserverID_ = 0;
  Logger logger_{"Dictation"};
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
