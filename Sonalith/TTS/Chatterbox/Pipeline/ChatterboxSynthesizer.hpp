#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"

namespace platform {
class MultiArray;
}

namespace sonalith {

class ChatterboxRandom;

// Speaks one text with a loaded model set: tokenizer, guided prefill, the stateful decode
// sampled token by token under the alignment watch, flow and vocoder. Keeps nothing between
// calls; each call owns its state, arrays and generator.
struct ChatterboxSynthesizer {
  struct Result {
    std::vector<float> samples;  // 24 kHz mono
    int speechTokenCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    int generatedTokenCount = 0;
    double flowSeconds = 0;
    double vocoderSeconds = 0;
    // The speech tokens handed to the flow model, in order.
    std::vector<int32_t> speechTokens;
  };

  // Where the loop's time went, for the benchmark: its own work per token against the decode
  // calls. Filled when given.
  struct LoopTimings {
    double loopWorkSeconds = 0;  // guidance, analyzer, sampler, step inputs, output reads
    double decodeCallSeconds = 0;
    double seedSeconds = 0;
    double flowNoiseSeconds = 0;
    double vocoderNoiseSeconds = 0;
  };

  ChatterboxModels models;

  // A text that is empty or white space alone throws emptyText, before anything else; a set that
  // lacks a model or an asset throws modelNotFound after the settings are checked.
  Result synthesize(std::string_view text, std::string_view language, float cfgWeight, float temperature,
                    float repetitionPenalty, float minP, float topP, uint64_t seed,
                    LoopTimings* timings = nullptr) const;

  // Most tokens sampled for a prefill of length L: min(1000, 1024 − L − 1).
  static int tokenBudget(int prefillLength);
  // Fails with textTooLong when C conditioning rows and N text ids (start and stop included)
  // overflow the prefill window; returns L = C + N + 2.
  static int checkedPrefillLength(int conditioningRows, int textIds);
  // The trim of the vocoder's output to F frames, the silenced first frame and the fade-in.
  static void finishAudio(std::vector<float>& audio, int64_t melFrames);

  // Inner steps, public for the tests.
  platform::MultiArray buildPrefillEmbeds(const std::vector<int64_t>& textIds) const;
  void fillStepEmbeds(platform::MultiArray& embeds, int64_t token, int step) const;
  static std::vector<std::vector<float>> prefillAlignRows(std::span<const float> alignAttn, int contextLen);
  static std::vector<float> decodeAlignRow(std::span<const float> alignAttn, int contextLen);
};

}  // namespace sonalith
