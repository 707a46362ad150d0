#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// Log-mel features of a fixed-length window, each band normalised over the window's valid
// frames. One extractor serves one caller at a time (the spectrogram's scratch buffers).
class UnifiedMelExtractor {
 public:
  static constexpr int64_t hopLength = 160;

  // `windowSamples`: the length of every window handed to `features`.
  UnifiedMelExtractor(const UnifiedConfig& config, int64_t windowSamples);

  struct Features {
    platform::MultiArray mel;     // Float32 [1, nMels, totalFrames]
    platform::MultiArray length;  // Int32 [1]: valid frames
  };
  // `window` holds windowSamples() samples, the first `validCount` of them real audio.
  Features features(std::span<const float> window, int64_t validCount) const;

  // Per band over frames [0, validFrames) of a frame-major `frames` × `nMels` array: (x − mean) / (std + 1e-5),
  // the sample deviation (divisor 1 for one frame); later frames, and everything when no frame
  // is valid, become 0. Sums are taken in double, so a constant band becomes exactly 0.
  static void normalise(std::span<float> frameMajor, int64_t nMels, int64_t validFrames);

  int64_t nMels() const { return nMels_; }
  int64_t windowSamples() const { return windowSamples_; }
  int64_t totalFrames() const { return totalFrames_; }

 private:
  std::shared_ptr<const AudioMelSpectrogram> mel_;
  int64_t nMels_;
  int64_t windowSamples_;
  int64_t totalFrames_;
};

}  // namespace sonalith
