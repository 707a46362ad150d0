#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

class LuxTtsModelStore;

struct LuxTtsSynthesisResult {
  std::vector<float> samples;  // mono, 48 kHz, within −1 … 1
  int64_t sampleRate = 48000;
  int64_t promptFrames = 0;     // m
  int64_t generatedFrames = 0;  // g
  int64_t featuresLength = 0;   // m + g
  // Time spent inside the model predictions; the benchmark sets our own work against it.
  double predictionSeconds = 0;
};

// One voice-prompted synthesis: text encoder, the frame-to-token map, four decoder steps from
// seeded noise on the 1024-frame canvas, then the 282- or 555-frame vocoder. Keeps nothing
// between calls; several syntheses may share one store at once.
class LuxTtsSynthesizer {
 public:
  explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

  // Every failure is a LuxTtsError; the input checks run before any model. The stop token is
  // tested before each model call (CancellationError).
  LuxTtsSynthesisResult synthesize(std::span<const int32_t> promptTokenIds, std::span<const int32_t> textTokenIds,
                                   std::span<const float> promptAudio24k, float speed, uint64_t seed,
                                   std::stop_token stop = {}) const;

  const std::shared_ptr<LuxTtsModelStore>& store() const { return store_; }

 private:
  AppLogger logger_{"LuxTtsSynthesizer"};
  std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace sonalith
