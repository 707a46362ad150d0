#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonalith {

struct ParaformerConfig {
  static constexpr int64_t sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;  // samples in [-1, 1] to the 16-bit range
  static constexpr int64_t featureDim = 560;
  static constexpr int64_t encoderDim = 512;
  static constexpr std::array<int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
  static constexpr int64_t decoderEncFrames = 512;
  static constexpr int64_t decoderMaxTokens = 128;
  static constexpr int64_t blankId = 0;
  static constexpr int64_t sosId = 1;
  static constexpr int64_t eosId = 2;
  static constexpr float cifThreshold = 1.0f;
  static constexpr float cifTailThreshold = 0.45f;

  // The first bucket not smaller than `frames`; the largest when none is (the caller cuts).
  static int64_t pickEncoderBucket(int64_t frames);
};

enum class ParaformerPrecision { fp16, int8 };

std::string_view rawValue(ParaformerPrecision precision);  // "fp16", "int8"
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw);

struct CifResult {
  std::vector<std::vector<float>> embeds;
  std::vector<int64_t> fireFrames;  // the frame at which each embedding fired, ascending
};

namespace ParaformerCif {

// Continuous integrate-and-fire: adds up weighted rows until a unit of weight is collected,
// one embedding per unit, then a tail step of cifTailThreshold over a zero row. Throws
// std::invalid_argument for rows of uneven width or fewer weights than rows.
CifResult integrateAndFireWithFireFrames(std::span<const std::vector<float>> encRows, std::span<const float> alphas);

}  // namespace ParaformerCif

}  // namespace sonalith
