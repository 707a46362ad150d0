#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Hotkey/HotkeyMonitor.hpp"

#include <QObject>

#include <memory>

#include "Parlune/Audio/AudioDeviceManager.hpp"
#include "Parlune/Audio/AudioRecorder.hpp"
#include "Parlune/Audio/SpeechTracker.hpp"
#include "Parlune/Audio/VoiceActivity.hpp"
#include "Parlune/Dictation/DictationComponents.hpp"
#include "Parlune/Insertion/EditWatcher.hpp"
#include "Parlune/Insertion/TextInserter.hpp"
#include "Parlune/Pipeline/SpeechModel.hpp"

// The controller's faces over the application's real components.
namespace parlune::dictation {

// A recording's chunk stream, as the recorder hands it out.
class StreamSource final : public ChunkSource {
 public:
  explicit StreamSource(ChunkStream stream) : stream_(std::move(stream)) {}
  std::optional<std::vector<float>> next() override { return stream_.next(); }
  // Lets LiveVoiceActivity::track build a speech tracker on the underlying stream instead of on
  // the ChunkSource interface.
  const ChunkStream& stream() const { return stream_; }

 private:
  ChunkStream stream_;
};

class LiveSpeechModel final : public SpeechModel {
 public:
  explicit LiveSpeechModel(std::shared_ptr<SpeechEngine> engine);
  ModelState state() const override;
  std::optional<double> downloadProgress() const override { return model_->downloadProgress(); }
  bool isDownloadPending() const override { return model_->isDownloadPending(); }
  // Preparing and cancelling go straight to the wrapped model. The state changes they cause come
  // back through onStateChanged.
  void prepare() override { model_->prepare(); }
  void cancel() override { model_->cancel(); }
  bool modelsExist() const override { return engine_->modelsPresent(); }
  void transcribe(std::vector<float> samples, TranscribeDone done) override;

 private:
  // A shared reference kept for modelsExist, because the constructor hands its other copy to the
  // wrapped model.
  std::shared_ptr<SpeechEngine> engine_;
  std::unique_ptr<parlune::SpeechModel> model_;
};

class LiveVoiceActivity final : public VoiceActivity {
 public:
  explicit LiveVoiceActivity(std::unique_ptr<parlune::VoiceActivity> activity) : activity_(std::move(activity)) {}
  // Loaded means the wrapped activity has a manager, which is also the condition track needs
  // before it builds a tracker.
  bool isLoaded() const override { return activity_->manager() != nullptr; }
  void prepare() override { activity_->prepare(); }
  void cancel() override { activity_->cancel(); }
  std::unique_ptr<SpeechTracker> track(std::shared_ptr<ChunkSource> chunks,
                                       std::function<void(double)> onSilence) override;
  std::optional<std::pair<size_t, size_t>> trimRange(const std::vector<float>& probabilities,
                                                     size_t sampleCount) const override;

 private:
  std::unique_ptr<parlune::VoiceActivity> activity_;
};

class LiveRecorder final : public Recorder {
 public:
  explicit LiveRecorder(std::unique_ptr<AudioRecorder> recorder);
  void start(std::optional<uint32_t> deviceID, int chunkSize, StartDone done) override;
  void stop(std::function<void(std::vector<float>)> done) override;
  void cancel(std::function<void()> done) override;

 private:
  std::unique_ptr<AudioRecorder> recorder_;
};

class LiveDevices final : public Devices {
 public:
  explicit LiveDevices(std::unique_ptr<AudioDeviceManager> manager);
  void refresh() override { manager_->refresh(); }
  void startListening() override { manager_->startListening(); }
  Resolution resolveInputDevice() override;
  std::vector<InputDevice> inputDevices() const override;
  std::optional<InputDevice> defaultInputDevice() const override;
  std::optional<std::string> selectedDeviceUID() const override { return manager_->selectedDeviceUID(); }
  void setSelectedDeviceUID(std::optional<std::string> uid) override { manager_->setSelectedDeviceUID(uid); }
  // Gives direct access to the wrapped manager. The reference is valid only while this object
  // lives.
  AudioDeviceManager& manager() { return *manager_; }

 private:
  std::unique_ptr<AudioDeviceManager> manager_;
};

class LiveInserter final : public Inserter {
 public:
  // Each inserter creates and owns its own TextInserter for its whole lifetime.
  LiveInserter() : inserter_(std::make_unique<TextInserter>()) {}
  void insert(const std::string& text, std::optional<platform::RunningApplication> into,
              std::function<void(TextInserter::Outcome)> done) override {
    inserter_->insert(text, std::move(into), std::move(done));
  }

 private:
  std::unique_ptr<TextInserter> inserter_;
};

class LiveTargetLookup final : public TargetLookup {
 public:
  void current(bool askConsent, std::function<void(std::optional<DictationTarget>)> done) override {
    // Both lookups pass DictationTarget the address of this object's own context_.
    DictationTarget::current(askConsent, &context_, std::move(done));
  }
  void detect(std::optional<std::string> bundleID, int32_t processID,
              std::function<void(DictationTarget)> done) override {
    DictationTarget::detect(std::move(bundleID), processID, false, &context_, std::move(done));
  }

 private:
  // A plain member, so its address stays fixed for as long as this lookup exists.
  QObject context_;
};

class LiveEditWatch final : public EditWatch {
 public:
  LiveEditWatch() : watcher_(std::make_unique<EditWatcher>()) {}
  void watch(const std::string& inserted, std::optional<int32_t> processID,
             std::function<void(std::string)> onEdited) override {
    watcher_->watch(inserted, processID, std::move(onEdited));
  }
  void cancel() override { watcher_->cancel(); }

 private:
  std::unique_ptr<EditWatcher> watcher_;
};

// Stands in until a speech recognizer is wired: preparing reports that none is available, so
// the menu, the tray label and every press say so instead of pretending to listen.
class UnavailableSpeechModel final : public SpeechModel {
 public:
  // Also the error text that every transcribe call receives.
  static constexpr const char* reason = "No speech recognizer in this build";
  // Idle until prepare moves it to failed.
  ModelState state() const override { return state_; }
  std::optional<double> downloadProgress() const override { return std::nullopt; }
  bool isDownloadPending() const override { return false; }
  void prepare() override;
  bool modelsExist() const override { return false; }
  // Answers at once, inside the call, with no text and the reason as the error.
  void transcribe(std::vector<float>, TranscribeDone done) override { done(std::nullopt, reason); }

 private:
  ModelState state_ = ModelState::idle();
};

// No voice-activity model yet: recordings are neither trimmed nor stopped on silence.
class NoVoiceActivity final : public VoiceActivity {
 public:
  // Never loaded: track always gives nullptr and trimRange always gives nullopt.
  bool isLoaded() const override { return false; }
  void prepare() override {}
  std::unique_ptr<SpeechTracker> track(std::shared_ptr<ChunkSource>, std::function<void(double)>) override {
    return nullptr;
  }
  std::optional<std::pair<size_t, size_t>> trimRange(const std::vector<float>&, size_t) const override {
    return std::nullopt;
  }
};

}  // namespace parlune::dictation
