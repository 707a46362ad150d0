#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonalith/TTS/Vedevuz/VedevuzConstants.hpp"

namespace sonalith {

class VedevuzModelStore;

// Gaussian values from 64-bit SplitMix states, two per pair (cosine first, then the stored sine).
class VedevuzNoise {
 public:
  // Seed 0 starts from 0x9E3779B97F4A7C15.
  explicit VedevuzNoise(uint64_t seed);
  float next();

 private:
  uint64_t state_;
  float spare_ = 0;
  bool hasSpare_ = false;
};

// One token list to 24 kHz samples: the encoder's priors and durations, a seeded latent, the
// smallest synthesizer bucket holding the frames, then cut, faded and clipped. Stateless.
class VedevuzSynthesizer {
 public:
  VedevuzSynthesizer(std::shared_ptr<VedevuzModelStore> store, VedevuzVariant variant);

  // Throws VedevuzError: inputProcessingFailed (1..512 tokens, a speed that is zero or not
  // finite, a noise scale that is not finite, a duration not finite or beyond an integer, zero
  // total), durationOverflow, notInitialized, predictionFailed, and the store's errors;
  // CancellationError when `stop` is requested between its steps.
  std::vector<float> synthesize(std::span<const int32_t> tokens, float noiseScale, float speed, uint64_t noiseSeed,
                                std::stop_token stop = {}, double* predictionMilliseconds = nullptr) const;

  // Fades both ends over min(120, L / 2) samples.
  static void edgeFade(std::vector<float>& samples);

 private:
  std::shared_ptr<VedevuzModelStore> store_;
  VedevuzVariant variant_;
};

}  // namespace sonalith
