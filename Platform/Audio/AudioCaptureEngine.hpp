#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Base/PcmBuffer.hpp"

namespace platform {

// A capture engine that could not start; what() carries the backend's reason.
class AudioEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One input capture: choose a device, install a tap that receives every captured buffer in the
// device's own format, start, stop. An engine is used for one start; a restart makes a new one.
// The tap and the configuration-change handler run on the engine's own thread.
class AudioCaptureEngine {
 public:
  using Tap = std::function<void(const sonalith::PcmBuffer&)>;

  virtual ~AudioCaptureEngine() = default;

  // False when the engine has no input unit to choose a device on.
  virtual bool hasInputUnit() const { return true; }
  // 0 when the device is now the engine's input, otherwise a non-zero status. Without a call the
  // engine records from the system's default input.
  virtual int32_t selectInputDevice(uint32_t device) = 0;
  // Buffers of about `framesPerBuffer` frames; one tap at a time.
  virtual void installTap(uint32_t framesPerBuffer, Tap tap) = 0;
  virtual void removeTap() = 0;
  // Throws AudioEngineError when capture cannot begin.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Called from any thread when the input's configuration changed under a started engine: the
  // device went away, the default input moved, or the stream failed. An empty function removes it;
  // once that call returns the old handler is never called again.
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

class AudioCaptureEngineFactory {
 public:
  virtual ~AudioCaptureEngineFactory() = default;
  virtual std::unique_ptr<AudioCaptureEngine> makeEngine() = 0;
};

// Qt Multimedia engines, or, when "PARLUNE_AUDIO_INPUT_FILE" names a file, engines that play
// that file as the microphone.
std::shared_ptr<AudioCaptureEngineFactory> makeDefaultCaptureEngineFactory();

}  // namespace platform
