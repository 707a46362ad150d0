#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

namespace sonalith {

class Supertonic3ModelStore;

// One chunk of text to mono audio: duration predictor, text encoder, the denoising loop of the
// vector estimator from seeded Gaussian noise, and the vocoder. Safe to call from several threads;
// only the draw of the noise is serialized.
class Supertonic3Synthesizer {
 public:
  struct Result {
    std::vector<float> samples;  // at the configuration's sample rate
    float duration = 0;          // seconds: the speed-scaled predicted duration
    double modelSeconds = 0;     // spent inside the four models' predictions
  };

  // The vocoder's output before it is copied: the first `sampleCount` samples are the chunk's.
  struct Audio {
    platform::MultiArray wav;
    int64_t sampleCount = 0;
    float duration = 0;
    double modelSeconds = 0;
    // Appends the chunk's samples to `out` (one pass over them).
    void appendTo(std::vector<float>& out) const;
  };

  // The speed-scaled durations of one chunk (seconds; the first is the chunk's).
  struct Durations {
    std::vector<float> seconds;
    double modelSeconds = 0;
  };

  Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                         Supertonic3RandomSource random = {});

  // std::invalid_argument for a step count outside 0 to maxTotalSteps or a speed that is not
  // finite (one of 0 or below acts as the least speed).
  static void checkSettings(int totalSteps, float speed);
  // The samples a chunk of `duration` seconds keeps at most; 0 when it keeps the vocoder's whole output.
  static int64_t predictedSampleCount(float duration, int sampleRate);

  // Throws Supertonic3Error (unsupportedLanguage, emptyText, notInitialized, inferenceFailed,
  // invalidTensorShape) and what checkSettings throws.
  Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
               int totalSteps, float speed);
  // The duration predictor alone, for callers that size their output before the chunks are made.
  Durations predictDurations(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                             float speed);
  // infer() without the copy into a list, for callers that join chunks; with `durations` from
  // predictDurations() of the same chunk and speed, the duration predictor does not run again.
  Audio synthesizeAudio(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                        int totalSteps, float speed, const Durations* durations = nullptr);

  const Supertonic3UnicodeProcessor& processor() const { return processor_; }
  const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }

 private:
  AppLogger logger_{"Supertonic3Synthesizer"};
  std::shared_ptr<Supertonic3ModelStore> store_;
  const Supertonic3UnicodeProcessor processor_;
  std::mutex randomMutex_;
  Supertonic3RandomSource random_;
};

}  // namespace sonalith
