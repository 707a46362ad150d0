#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

class StyleTTS2ModelStore;

// Milliseconds each model's prediction took in one synthesis (everything else is host work).
struct StyleTTS2StageTimings {
  double textEncoder = 0, bert = 0, refEncoder = 0, sampler = 0, durationPredictor = 0, f0nHarSource = 0,
         decoderPre = 0, decoderUpsample = 0;
  double predictions() const {
    return textEncoder + bert + refEncoder + sampler + durationPredictor + f0nHarSource + decoderPre + decoderUpsample;
  }
};

// One chunk of phoneme token ids and a reference style to 24 kHz speech through the store's eight
// models, in order: text encoder, BERT, reference encoder, fused diffusion sampler, duration
// predictor, F0/N/harmonic source, decoder front, decoder upsampler. Keeps nothing between calls,
// so calls from several threads do not disturb each other; models run one after another.
class StyleTTS2Synthesizer {
 public:
  explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

  // `referenceMel` holds 80 · referenceFrames values, band-major, as StyleTTS2MelExtractor gives
  // them; alpha and beta weigh the predicted acoustic and prosodic style halves against the
  // reference's. Returns the samples less the last 50. Throws StyleTTS2Error: noBucketAvailable
  // (more than 256 tokens, before any model runs), notInitialized, inferenceFailed,
  // invalidTensorShape (also for no tokens, a mel of another length, an alpha or beta that is not
  // finite, or a model output that does not fit the next step), and what the store reports for a
  // bucket.
  std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                int64_t referenceFrames, float alpha, float beta, uint64_t noiseSeed,
                                std::stop_token stop = {}, StyleTTS2StageTimings* timings = nullptr) const;

  const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

 private:
  AppLogger logger_{"StyleTTS2Synthesizer"};
  std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonalith
