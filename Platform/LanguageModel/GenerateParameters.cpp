/*
 * Checks generation parameters field by field and throws LanguageModelError with code
 * unsupportedParameters at the first one the greedy, full-cache runtime cannot honour. Fields that
 * have no effect at temperature 0, such as topP, topK, minP, seed and the context sizes, are not
 * checked.
 */
#include "Platform/LanguageModel/GenerateParameters.hpp"

#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform {

void checkGenerateParameters(const GenerateParameters& p) {
  auto refuse = [](const char* what) {
    throw LanguageModelError(LanguageModelError::Code::unsupportedParameters, what);
  };
  // `!(x == 0)` also catches NaN.
  if (!(p.temperature == 0)) refuse("temperature (only greedy decoding, 0)");
  if (p.repetitionPenalty) refuse("repetitionPenalty");
  if (p.presencePenalty) refuse("presencePenalty");
  if (p.frequencyPenalty) refuse("frequencyPenalty");
  if (p.kvBits) refuse("kvBits (the key-value cache is not quantized)");
  if (p.kvScheme) refuse("kvScheme (the key-value cache is not quantized)");
  if (p.maxKVSize) refuse("maxKVSize (the key-value cache holds the whole context)");
  // A maxTokens of 0 passes; only negative limits are refused.
  if (p.maxTokens && *p.maxTokens < 0) refuse("maxTokens below 0");
  if (p.prefillStepSize < 1) refuse("prefillStepSize below 1");
}

}  // namespace platform
