#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Every knob a caller may pass to generation, with the defaults of greedy decoding. The
// runtime decodes greedily with a full-precision cache of the needed size; a value it would
// not honour (sampling, penalties, a quantized or bounded cache) is refused, never ignored.
struct GenerateParameters {
  std::optional<int> maxTokens;  // new tokens; none: up to the model's context
  std::optional<int> maxKVSize;  // refused when set
  std::optional<int> kvBits;     // refused when set
  int kvGroupSize = 64;          // only meaningful with kvBits
  int quantizedKVStart = 0;      // only meaningful with kvBits
  std::optional<std::string> kvScheme;  // refused when set
  float temperature = 0;         // only 0 (greedy)
  float topP = 1;                // not used at temperature 0
  int topK = 0;                  // not used at temperature 0
  float minP = 0;                // not used at temperature 0
  std::optional<float> repetitionPenalty;  // refused when set
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;    // refused when set
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;   // refused when set
  int frequencyContextSize = 20;
  int prefillStepSize = 512;     // prompt tokens per prefill step, at least 1
  std::optional<std::uint64_t> seed;  // not used by greedy decoding
};

// Throws LanguageModelError::unsupportedParameters naming the first field the runtime would
// not honour. Real and scripted runtimes both call it.
void checkGenerateParameters(const GenerateParameters& parameters);

}  // namespace platform
