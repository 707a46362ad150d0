#include "Parlune/Audio/CaptureSession.hpp"

#include <thread>

#include "Parlune/Audio/AudioRecorderError.hpp"

namespace parlune {

CaptureSession::CaptureSession(std::shared_ptr<platform::AudioCaptureEngineFactory> engines,
                               platform::AudioDeviceSystem& devices)
    : engines_(std::move(engines)), devices_(devices) {}

CaptureSession::~CaptureSession() {
  // After teardown the engine calls nothing of ours; work already queued still runs (the queue
  // drains in its destructor, which runs before the other members go).
  queue_.sync([this] {
    teardownEngine();
    if (processor_) processor_->finishChunks();
    processor_.reset();
  });
}

void CaptureSession::start(std::optional<uint32_t> deviceID, ChunkProducer chunks, int chunkSize) {
  teardownEngine();
  if (processor_) {
    processor_->finishChunks();
    processor_.reset();
  }
  deviceID_ = deviceID;
  restartCount_ = 0;
  processor_ = std::make_shared<CaptureProcessor>(sink_, std::move(chunks), chunkSize);
  try {
    startEngineWithRetry();
  } catch (...) {
    processor_->finishChunks();
    processor_.reset();
    throw;
  }
}

std::vector<float> CaptureSession::stop() {
  teardownEngine();
  if (!processor_) return {};
  std::vector<float> samples = processor_->takeSamples();
  processor_->finishChunks();
  processor_.reset();
  return samples;
}

void CaptureSession::teardownEngine() {
  if (!engine_) return;
  engine_->setConfigurationChangeHandler({});
  engine_->removeTap();
  engine_->stop();
  engine_.reset();
}

void CaptureSession::startEngineWithRetry() {
  try {
    startEngine();
    return;
  } catch (...) {
    teardownEngine();
  }
  // On the audio queue, never the main thread: the recorder posts its starts and restarts there and
  // hears back through postToMain, so the wait holds up only the queue.
  std::this_thread::sleep_for(retryDelay);
  try {
    startEngine();
  } catch (...) {
    teardownEngine();
    throw;
  }
}

void CaptureSession::startEngine() {
  if (!processor_) return;
  auto engine = engines_->makeEngine();
  if (deviceID_) select(*deviceID_, *engine);
  // The processor is shared with the tap so that a late buffer never meets a dropped one.
  engine->installTap(tapFrames, [processor = processor_](const sonalith::PcmBuffer& buffer) {
    processor->process(buffer);
  });
  // Attached before the start, so a change reported while it starts is not lost: it is handled
  // on this queue after the start, when the engine is ours.
  const uint64_t generation = ++generation_;
  engine->setConfigurationChangeHandler([this, generation] {
    queue_.async([this, generation] { handleConfigurationChange(generation); });
  });
  try {
    engine->start();
  } catch (...) {
    engine->setConfigurationChangeHandler({});
    engine->removeTap();
    throw;
  }
  engine_ = std::move(engine);
}

void CaptureSession::select(uint32_t deviceID, platform::AudioCaptureEngine& engine) {
  if (!engine.hasInputUnit()) throw AudioRecorderError::noAudioUnit();
  if (int32_t status = engine.selectInputDevice(deviceID); status != 0)
    throw AudioRecorderError::deviceSelectionFailed(status);
}

bool CaptureSession::inputUsable() {
  if (!deviceID_) {
    auto id = devices_.defaultInputDevice();
    return id && *id != 0;
  }
  auto alive = devices_.isAlive(*deviceID_);
  return alive && *alive;
}

void CaptureSession::handleConfigurationChange(uint64_t generation) {
  if (!engine_ || generation != generation_) return;
  teardownEngine();
  const bool usable = inputUsable();
  if (usable && restartCount_ < restartBudget) {
    ++restartCount_;
    try {
      startEngineWithRetry();
      logger_.notice("Audio engine restarted after configuration change");
    } catch (const std::exception& e) {
      logger_.error(std::string("Audio engine restart failed: ") + e.what());
      if (sink_) sink_({Event::Kind::interrupted});
    }
    return;
  }
  if (sink_) sink_({Event::Kind::interrupted});
}

}  // namespace parlune
