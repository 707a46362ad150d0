#pragma once

#include <cstdint>
#include <stdexcept>

namespace parlune {

// A recorder start that failed before the engine ran.
class AudioRecorderError : public std::runtime_error {
 public:
  enum class Kind { deviceSelectionFailed, noAudioUnit };

  // "Could not select input device (OSStatus <status>)"
  static AudioRecorderError deviceSelectionFailed(int32_t status);
  // "Input node has no audio unit"
  static AudioRecorderError noAudioUnit();

  Kind kind() const { return kind_; }
  int32_t status() const { return status_; }

 private:
  AudioRecorderError(Kind kind, const std::string& message, int32_t status)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  Kind kind_;
  int32_t status_;
};

}  // namespace parlune
