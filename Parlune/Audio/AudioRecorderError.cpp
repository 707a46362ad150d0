/*
 * Builds the two AudioRecorderError kinds. A failed device selection keeps its OSStatus both in
 * the message and in status(); a missing audio unit reports 0.
 */
#include "Parlune/Audio/AudioRecorderError.hpp"

#include <string>

namespace parlune {

AudioRecorderError AudioRecorderError::deviceSelectionFailed(int32_t status) {
  return AudioRecorderError(Kind::deviceSelectionFailed,
                            "Could not select input device (OSStatus " + std::to_string(status) + ")", status);
}

AudioRecorderError AudioRecorderError::noAudioUnit() {
  return AudioRecorderError(Kind::noAudioUnit, "Input node has no audio unit", 0);
}

}  // namespace parlune
