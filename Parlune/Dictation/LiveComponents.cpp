#include "Parlune/Dictation/LiveComponents.hpp"

#include <exception>

namespace parlune::dictation {

namespace {

class StreamSource final : public ChunkSource {
 public:
  explicit StreamSource(ChunkStream stream) : stream_(std::move(stream)) {}
  std::optional<std::vector<float>> next() override { return stream_.next(); }

 private:
  ChunkStream stream_;
};

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

LiveRecorder::LiveRecorder(std::unique_ptr<AudioRecorder> recorder) : recorder_(std::move(recorder)) {
  recorder_->onLevel = [this](float level) { if (onLevel) onLevel(level); };
  recorder_->onFirstAudio = [this] { if (onFirstAudio) onFirstAudio(); };
  recorder_->onInterrupted = [this] { if (onInterrupted) onInterrupted(); };
}

void LiveRecorder::start(std::optional<uint32_t> deviceID, int chunkSize, StartDone done) {
  recorder_->start(deviceID, chunkSize, [done = std::move(done)](ChunkStream chunks, std::exception_ptr error) {
    if (error) done(nullptr, describe(error));
    else done(std::make_shared<StreamSource>(std::move(chunks)), std::nullopt);
  });
}

void LiveRecorder::stop(std::function<void(std::vector<float>)> done) {
  recorder_->stop([done = std::move(done)](Recording recording) { done(std::move(recording.samples)); });
}

void LiveRecorder::cancel(std::function<void()> done) { recorder_->cancel(std::move(done)); }

LiveDevices::LiveDevices(std::unique_ptr<AudioDeviceManager> manager) : manager_(std::move(manager)) {}

Devices::Resolution LiveDevices::resolveInputDevice() {
  const auto resolved = manager_->resolveInputDevice();
  Resolution r;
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
  for (const auto& d : manager_->inputDevices()) out.push_back({d.id, d.uid, d.name});
  return out;
}

std::optional<InputDevice> LiveDevices::defaultInputDevice() const {
  const auto& d = manager_->defaultInputDevice();
  if (!d) return std::nullopt;
  return InputDevice{d->id, d->uid, d->name};
}

void UnavailableSpeechModel::prepare() {
  state_ = ModelState::failed(reason);
  if (onStateChanged) onStateChanged();
}

}  // namespace parlune::dictation
