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

  // A stream's raw log-mel rows of its last window, kept for the next one.
  struct Reuse {
    std::vector<float> rows;  // frame-major, before normalisation
    int64_t start = 0;        // the window's first sample in the stream
    int64_t validCount = -1;  // -1: nothing kept
  };
  // The same features as features(window, validCount); a frame whose samples lay inside the real
  // audio of both the last window and this one (`start`: this window's first sample in the
  // stream) is taken from `reuse` instead of computed again. Updates `reuse`.
  Features features(std::span<const float> window, int64_t validCount, int64_t start, Reuse& reuse) const;

  // Per band over frames [0, validFrames) of a frame-major `frames` × `nMels` array: (x − mean) / (std + 1e-5),
  // the sample deviation (divisor 1 for one frame); later frames, and everything when no frame
  // is valid, become 0. Sums are taken in double, so a constant band becomes exactly 0.
  static void normalise(std::span<float> frameMajor, int64_t nMels, int64_t validFrames);

  int64_t nMels() const { return nMels_; }
  int64_t windowSamples() const { return windowSamples_; }
  int64_t totalFrames() const { return totalFrames_; }

 private:
  Features finish(std::vector<float> rows, int64_t validCount) const;
  // Whether frame `i` reads only samples [1, validCount) of its window, so that it depends on the
  // stream's samples alone (not on the window's edges, its zero fill or the first preemphasis).
  bool interior(int64_t i, int64_t validCount) const;

  std::shared_ptr<const AudioMelSpectrogram> mel_;
  int64_t nMels_;
  int64_t windowSamples_;
  int64_t totalFrames_;
};

}  // namespace sonalith
