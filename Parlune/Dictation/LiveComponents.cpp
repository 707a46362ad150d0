/*
 * Adapts the application's audio, device and speech-model components to the dictation controller's
 * interfaces. Each Live class forwards calls to the object it owns and passes that object's
 * callbacks or Qt signals on through its own std::function members, calling each one only if it is
 * set. Completion callbacks that carry a std::exception_ptr become pairs of value and text: a
 * description string on failure, and a value with no error on success. LiveRecorder wraps a
 * started recording's stream in a StreamSource, and LiveVoiceActivity::track later casts it back
 * to reach the raw ChunkStream.
 */
#include "Parlune/Dictation/LiveComponents.hpp"

#include <exception>

#include "Parlune/Audio/SpeechTrim.hpp"
#include "Base/ErrorDescription.hpp"

namespace parlune::dictation {

namespace {

// Holds the real speech tracker for one recording. Its silence callback is set after construction,
// and finish hands the final result straight through.
class LiveTracker final : public SpeechTracker {
 public:
  LiveTracker(std::shared_ptr<sonalith::VadManager> manager, ChunkStream chunks, std::function<void(double)> onSilence)
      : tracker_(std::move(manager), std::move(chunks)) {
    tracker_.onSilence = std::move(onSilence);
  }
  void finish(std::function<void(std::optional<std::vector<float>>)> done) override { tracker_.finish(std::move(done)); }

 private:
  parlune::SpeechTracker tracker_;
};

}  // namespace

LiveSpeechModel::LiveSpeechModel(std::shared_ptr<SpeechEngine> engine)
    : engine_(engine), model_(std::make_unique<parlune::SpeechModel>(std::move(engine))) {
  // These lambdas capture this. The object owns model_, so the model cannot outlive the object the
  // lambdas point to.
  model_->onReady = [this](bool downloaded) { if (onReady) onReady(downloaded); };
  model_->onDownloadStarted = [this] { if (onDownloadStarted) onDownloadStarted(); };
  auto changed = [this] { if (onStateChanged) onStateChanged(); };
  // Using model_ itself as the context object ties each connection's lifetime to the model. All
  // three signals collapse into the single onStateChanged.
  QObject::connect(model_.get(), &parlune::SpeechModel::stateChanged, model_.get(), changed);
  QObject::connect(model_.get(), &parlune::SpeechModel::downloadProgressChanged, model_.get(), changed);
  QObject::connect(model_.get(), &parlune::SpeechModel::isDownloadPendingChanged, model_.get(), changed);
}

ModelState LiveSpeechModel::state() const {
  using K = parlune::SpeechModel::State::Kind;
  const auto& s = model_->state();
  switch (s.kind) {
    case K::idle: return ModelState::idle();
    // Only the downloading state carries a value: the model's current progress.
    case K::downloading: return ModelState::downloading(model_->downloadProgress());
    case K::loading: return ModelState::loading();
    case K::ready: return ModelState::ready();
    case K::failed: return ModelState::failed(s.message);
  }
  // Reached only for a kind outside the listed cases.
  return ModelState::idle();
}

void LiveSpeechModel::transcribe(std::vector<float> samples, TranscribeDone done) {
  // Exactly one of the text and the error description reaches done.
  model_->transcribe(Recording{std::move(samples)}, [done = std::move(done)](std::string text, std::exception_ptr error) {
    if (error) done(std::nullopt, sonalith::describe(error));
    else done(std::move(text), {});
  });
}

std::unique_ptr<SpeechTracker> LiveVoiceActivity::track(std::shared_ptr<ChunkSource> chunks,
                                                        std::function<void(double)> onSilence) {
  // Only chunk sources made by LiveRecorder::start are StreamSources. Any other source, or a
  // voice-activity model with no manager loaded yet, gets no tracker.
  auto* stream = dynamic_cast<StreamSource*>(chunks.get());
  if (!stream || !activity_->manager()) return nullptr;
  return std::make_unique<LiveTracker>(activity_->manager(), stream->stream(), std::move(onSilence));
}

std::optional<std::pair<size_t, size_t>> LiveVoiceActivity::trimRange(const std::vector<float>& probabilities,
                                                                      size_t sampleCount) const {
  // When SpeechTrim finds no range, the result is nullopt; otherwise the range's start and end
  // become the pair.
  auto range = SpeechTrim::range(probabilities, sampleCount);
  if (!range) return std::nullopt;
  return std::pair<size_t, size_t>{range->start, range->end};
}

LiveRecorder::LiveRecorder(std::unique_ptr<AudioRecorder> recorder) : recorder_(std::move(recorder)) {
  recorder_->onLevel = [this](float level) { if (onLevel) onLevel(level); };
  recorder_->onFirstAudio = [this] { if (onFirstAudio) onFirstAudio(); };
  recorder_->onInterrupted = [this] { if (onInterrupted) onInterrupted(); };
}

void LiveRecorder::start(std::optional<uint32_t> deviceID, int chunkSize, StartDone done) {
  // On failure, done gets a null source together with the error text.
  recorder_->start(deviceID, chunkSize, [done = std::move(done)](ChunkStream chunks, std::exception_ptr error) {
    if (error) done(nullptr, sonalith::describe(error));
    else done(std::make_shared<StreamSource>(std::move(chunks)), std::nullopt);
  });
}

void LiveRecorder::stop(std::function<void(std::vector<float>)> done) {
  // Only the recording's samples are passed back; the rest of the Recording is dropped.
  recorder_->stop([done = std::move(done)](Recording recording) { done(std::move(recording.samples)); });
}

void LiveRecorder::cancel(std::function<void()> done) { recorder_->cancel(std::move(done)); }

LiveDevices::LiveDevices(std::unique_ptr<AudioDeviceManager> manager) : manager_(std::move(manager)) {
  const auto changed = [this] {
    if (onChanged) onChanged();
  };
  // Changes to the device list, the default device and the selection all surface as the single
  // onChanged.
  QObject::connect(manager_.get(), &AudioDeviceManager::inputDevicesChanged, manager_.get(), changed);
  QObject::connect(manager_.get(), &AudioDeviceManager::defaultInputDeviceChanged, manager_.get(), changed);
  QObject::connect(manager_.get(), &AudioDeviceManager::selectedDeviceUIDChanged, manager_.get(), changed);
}

Devices::Resolution LiveDevices::resolveInputDevice() {
  const auto resolved = manager_->resolveInputDevice();
  Resolution r;
  // Copied whatever the kind. Only the device kind also carries a deviceID.
  r.fellBackToDefault = resolved.fellBackToDefault;
  switch (resolved.resolution.kind) {
    case AudioDeviceManager::InputResolution::Kind::device:
      r.kind = Resolution::Kind::device;
      r.deviceID = resolved.resolution.deviceID;
      break;
    case AudioDeviceManager::InputResolution::Kind::systemDefault: r.kind = Resolution::Kind::systemDefault; break;
    case AudioDeviceManager::InputResolution::Kind::noInput: r.kind = Resolution::Kind::noInput; break;
  }
  return r;
}

std::vector<InputDevice> LiveDevices::inputDevices() const {
  std::vector<InputDevice> out;
  // Builds a fresh copy of id, uid and name on every call.
  for (const auto& d : manager_->inputDevices()) out.push_back({d.id, d.uid, d.name});
  return out;
}

std::optional<InputDevice> LiveDevices::defaultInputDevice() const {
  const auto& d = manager_->defaultInputDevice();
  if (!d) return std::nullopt;
  return InputDevice{d->id, d->uid, d->name};
}

void UnavailableSpeechModel::prepare() {
  // Every prepare ends in the failed state with the fixed reason, then notifies.
  state_ = ModelState::failed(reason);
  if (onStateChanged) onStateChanged();
}

}  // namespace parlune::dictation
