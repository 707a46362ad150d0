#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"

namespace platform {
class MultiArray;
}

namespace sonalith {

// One synthesis: prompt, prefill, the seeded top-k decode loop over a fresh decode state, and
// the codec over all codes. Holds nothing but the model set.
struct NeuTtsSynthesizer {
  struct Result {
    std::vector<float> samples;
    int64_t codeCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    int64_t generatedTokenCount = 0;
    double codecSeconds = 0;
    std::vector<int64_t> generatedTokens;
  };

  // Where the loop's time goes, for the benchmark.
  struct LoopTimings {
    double seedSeconds = 0;
    double sampleSeconds = 0;
    double stepInputSeconds = 0;
    double decodeCallSeconds = 0;
  };

  class SynthesisError : public std::runtime_error {
   public:
    enum class Kind { missingOutput, noSpeechGenerated, emptyText, modelsNotLoaded };
    static SynthesisError missingOutput(const std::string& what);
    static SynthesisError noSpeechGenerated();
    // Nothing but white space to speak: the models would only make noise of it.
    static SynthesisError emptyText();
    // A synthesizer whose set lacks a model or the tokenizer.
    static SynthesisError modelsNotLoaded();
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

   private:
    SynthesisError(Kind kind, const std::string& message, std::string detail)
        : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
  };

  NeuTtsModels models;

  // A text of white space alone throws emptyText; `topK` below 1 and a temperature that is not a
  // finite number of at least 0 throw std::invalid_argument; both before any model runs. A set
  // without its models or tokenizer throws modelsNotLoaded once the settings are checked.
  Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                    int topK, uint64_t seed, LoopTimings* timings = nullptr) const;

  // One token from the logits: the k largest admissible (not excluded, above minus infinity,
  // not NaN) in slot order, softmax at the temperature, one uniform draw from `rngState`.
  // k is capped at the logits' count; below 1 throws std::invalid_argument; no admissible
  // logit throws missingOutput("logits").
  static int64_t sampleTopK(std::span<const float> logits, int k, float temperature,
                            std::optional<int64_t> excluding, uint64_t& rngState);

  // Every value of a half or single precision array in logical order, through its strides.
  static std::vector<float> floatBuffer(const platform::MultiArray& array);
};

}  // namespace sonalith
