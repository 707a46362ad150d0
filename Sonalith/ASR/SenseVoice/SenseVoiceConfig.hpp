#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonalith {

struct SenseVoiceConfig {
  static constexpr int64_t featureDim = 560;
  // Encoder input lengths in feature frames; shorter input is zero-padded to the next one.
  static constexpr std::array<int64_t, 5> buckets{128, 256, 512, 1024, 1800};
  // Output frames the encoder adds for its four query tokens; they are decoded too.
  static constexpr int64_t numQueryTokens = 4;
  static constexpr int64_t blankId = 0;
  static constexpr int32_t defaultLanguage = 0;
  static constexpr int32_t defaultTextNorm = 15;
  static constexpr int64_t sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;  // samples in [-1, 1] to the 16-bit range
  static constexpr int64_t maxFrames = 1800;

  // The first bucket not smaller than `frames`; maxFrames when none is.
  static int64_t pickBucket(int64_t frames);
};

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

std::string_view rawValue(SenseVoiceEncoderPrecision precision);  // "fp16", "int8", "fp32"
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw);

}  // namespace sonalith
