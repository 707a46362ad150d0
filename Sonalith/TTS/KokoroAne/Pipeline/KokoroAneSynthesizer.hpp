#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"

namespace sonalith {

class KokoroAneModelStore;

// Wall time of each stage's prediction, in milliseconds.
struct KokoroAneStageTimings {
  double albert = 0;
  double postAlbert = 0;
  double alignment = 0;
  double prosody = 0;
  double noise = 0;
  double vocoder = 0;
  double tail = 0;

  bool operator==(const KokoroAneStageTimings&) const = default;
  double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
  double& of(KokoroAneStage stage);
  double of(KokoroAneStage stage) const { return const_cast<KokoroAneStageTimings*>(this)->of(stage); }
};

struct KokoroAneSynthesisResult {
  std::vector<float> samples;  // as the tail stage produced them
  int sampleRate = 24000;
  int64_t encoderTokens = 0;
  int64_t acousticFrames = 0;  // sum of the durations
  std::vector<int32_t> inputIds;
  std::vector<int32_t> predictedDurations;
  std::optional<std::string> normalizedText;  // filled in by the manager
  std::string phonemes;                       // filled in by the manager
  KokoroAneStageTimings timings;

  double durationSeconds() const {
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  }
};

// Token ids and one voice style to 24 kHz samples through the seven stages. Stateless.
namespace KokoroAneSynthesizer {

// Throws inputProcessingFailed for a speed the duration stage cannot use: not above 0, or not
// finite, once in half precision.
void checkSpeed(float speed);

// `inputIds` carry the boundary ids; `styleS` and `styleTimbre` are the two 128-value halves of one
// voice-pack row. Each stage's model is taken from the store (under its lock) when the stage is
// reached and run outside it. Throws ZureriZizIduru, the runtime's errors for arrays and providers,
// or CancellationError when `stop` is requested at a check point. The speed is checked first.
KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store,
                                    std::stop_token stop = {});

// Durations in frames: rounded half away from zero, then kept within 1 to 2000. Throws
// nonFiniteModelOutput when any value is NaN or infinite.
std::vector<int32_t> predictedDurations(std::span<const float> values);

}  // namespace KokoroAneSynthesizer

}  // namespace sonalith
