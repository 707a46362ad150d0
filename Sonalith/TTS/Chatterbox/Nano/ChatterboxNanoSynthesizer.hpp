#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

namespace platform {
class MultiArray;
}

namespace sonalith {

struct ChatterboxRandom;

// Speaks one English text with a loaded Nano set: tokenizer, one prefill pass, the stateful
// decode sampled token by token, flow and vocoder. Keeps nothing between calls; each call owns
// its state, arrays and generator.
struct ChatterboxNanoSynthesizer {
  struct Result {
    std::vector<float> samples;  // 24 kHz mono
    int speechTokenCount = 0;    // generated speech tokens plus the three silence tokens
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    int decodeSteps = 0;  // tokens sampled, the stop included
    double flowSeconds = 0;
    double vocoderSeconds = 0;
    std::vector<int32_t> speechTokens;  // as handed to the flow, silence included
    int decodeCalls = 0;
  };

  // Where the time went, for the benchmark. Filled when given.
  struct LoopTimings {
    double samplingSeconds = 0;    // the sampler over each step's logits
    double stepInputSeconds = 0;   // embedding row, counter and logits read
    double decodeCallSeconds = 0;  // the decode predictions
    double vocoderNoiseSeconds = 0;
    double vocoderCallSeconds = 0;
  };

  ChatterboxNanoModels models;

  // A text that is empty or white space alone throws emptyText, before anything else; a set that
  // lacks a model or an asset throws modelNotFound after the settings are checked.
  Result synthesize(std::string_view text, float temperature, int topK, float topP, float repetitionPenalty,
                    uint64_t seed, LoopTimings* timings = nullptr) const;

  platform::MultiArray buildPrefillEmbeds(const std::vector<int64_t>& textIds) const;
  void fillStepEmbeds(platform::MultiArray& embeds, int64_t token) const;
  // One token from the logits (changed in place): temperature, top-k, top-p, repetition
  // penalty, then exactly one draw.
  static int64_t sample(std::span<float> logits, const std::vector<int64_t>& generated, float temperature, int topK,
                        float topP, float repetitionPenalty, ChatterboxRandom& rng);
  // The flow's "mel" as the runtime returns it.
  platform::MultiArray runFlow(const std::vector<int32_t>& speechTokens, ChatterboxRandom& rng) const;
  std::vector<float> runVocoder(const platform::MultiArray& mel, int melFrames, ChatterboxRandom& rng,
                                LoopTimings* timings = nullptr) const;
};

}  // namespace sonalith
