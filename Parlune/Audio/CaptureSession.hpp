#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Audio/AudioChunkStream.hpp"
#include "Parlune/Audio/CaptureProcessor.hpp"
#include "Base/SerialQueue.hpp"
#include "Platform/Audio/AudioCaptureEngine.hpp"
#include "Platform/Audio/AudioDeviceSystem.hpp"

namespace parlune {

// Owns the capture engine of the current recording and restarts it after configuration
// changes, within a budget of three restarts per start. Every member is touched only on its
// serial queue ("com.parlune.app.audio"); the public operations other than run() must be called
// there.
class CaptureSession {
 public:
  using Event = CaptureEvent;
  using Sink = std::function<void(const Event&)>;
  static constexpr int restartBudget = 3;
  static constexpr std::chrono::milliseconds retryDelay{150};
  static constexpr uint32_t tapFrames = 1024;

  // Both must outlive the session.
  CaptureSession(std::shared_ptr<platform::AudioCaptureEngineFactory> engines, platform::AudioDeviceSystem& devices);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Runs `work` on the queue and waits for its result or exception.
  template <typename F>
  auto run(F work) {
    return queue_.sync(std::move(work));
  }
  sonalith::SerialQueue& queue() { return queue_; }

  void setSink(Sink sink) { sink_ = std::move(sink); }
  void start(std::optional<uint32_t> deviceID, ChunkProducer chunks, int chunkSize);
  // Ends capture; the samples since the start, or none without a recording.
  std::vector<float> stop();
  void teardownEngine();
  void startEngineWithRetry();
  void startEngine();
  void handleConfigurationChange(uint64_t generation);
  // Throws AudioRecorderError when the device cannot be chosen.
  static void select(uint32_t deviceID, platform::AudioCaptureEngine& engine);

  uint64_t generation() const { return generation_; }
  int restartCount() const { return restartCount_; }
  bool hasEngine() const { return engine_ != nullptr; }

 private:
  bool inputUsable();

  std::shared_ptr<platform::AudioCaptureEngineFactory> engines_;
  platform::AudioDeviceSystem& devices_;
  Sink sink_;
  Logger logger_{"Audio"};
  std::unique_ptr<platform::AudioCaptureEngine> engine_;
  std::shared_ptr<CaptureProcessor> processor_;
  std::optional<uint32_t> deviceID_;
  int restartCount_ = 0;
  uint64_t generation_ = 0;
  // Declared last: destroyed first, so queued work never sees a half-destroyed session.
  sonalith::SerialQueue queue_{"com.parlune.app.audio"};
};

}  // namespace parlune
