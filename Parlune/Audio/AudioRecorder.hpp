#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Parlune/Audio/AudioChunkStream.hpp"
#include "Parlune/Audio/CaptureSession.hpp"
#include "Parlune/Audio/Recording.hpp"

namespace parlune {

// Records the microphone for one dictation at a time. Lives on the main thread; its work runs
// on the capture session's queue and every result and event comes back to the main thread as a
// queued call, dropped when the recorder is gone by then. Needs a QCoreApplication.
class AudioRecorder {
 public:
  // Both must outlive the recorder.
  AudioRecorder(std::shared_ptr<platform::AudioCaptureEngineFactory> engines, platform::AudioDeviceSystem& devices);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  std::function<void(float)> onLevel;
  std::function<void()> onFirstAudio;
  std::function<void()> onInterrupted;

  // `chunks` carries `chunkSize`-sample chunks until the recording is stopped, cancelled or
  // started anew; on failure `error` is set (an AudioRecorderError or the engine's
  // platform::AudioEngineError) and `chunks` has ended.
  using StartCompletion = std::function<void(ChunkStream chunks, std::exception_ptr error)>;
  // No device: the system's default input.
  void start(std::optional<uint32_t> deviceID, int chunkSize, StartCompletion done);
  // Everything captured since the last start (empty when nothing was started).
  void stop(std::function<void(Recording)> done);
  // Ends capture and throws the samples away.
  void cancel(std::function<void()> done = {});

  void deliver(const CaptureEvent& event);
  CaptureSession& session() { return *session_; }

 private:
  void onMain(std::function<void()> work);

  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::unique_ptr<CaptureSession> session_;
};

}  // namespace parlune
