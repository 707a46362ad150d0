#pragma once

// The engine choices that model file names depend on. Each belongs to its engine; they live here so the
// catalogue can name files without depending on the engines themselves.

#include <array>
#include <optional>
#include <string_view>

namespace sonalith {

// Encoder precision of the unified streaming and offline recognizer.
enum class UnifiedEncoderPrecision { int8, fp16 };

// Precision of the Canary recognizer; `fp16` uses the names without a precision suffix.
enum class CanaryPrecision { int4, fp16, int8 };
std::string_view rawValue(CanaryPrecision precision);
std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view raw);
inline constexpr std::array<CanaryPrecision, 3> allCanaryPrecisions = {CanaryPrecision::int4, CanaryPrecision::fp16,
                                                                       CanaryPrecision::int8};

enum class PocketTtsPrecision { fp16, int8 };
enum class PocketTtsModelPlacement { gpu, ane, aneState };
// "gpu", "ane", "ane-state".
std::string_view rawValue(PocketTtsModelPlacement placement);
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view raw);

enum class ChatterboxNanoOutputCapacity { standard, extended };
std::string_view rawValue(ChatterboxNanoOutputCapacity capacity);
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view raw);
inline constexpr std::array<ChatterboxNanoOutputCapacity, 2> allChatterboxNanoOutputCapacities = {
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};
// Token slots of the capacity's flow model: 500 or 1000.
constexpr int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
  return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}
// Mel frames of its flow and vocoder models, two per token slot.
constexpr int melFrameBucket(ChatterboxNanoOutputCapacity capacity) { return 2 * flowTokenBucket(capacity); }
// The most speech tokens one synthesis may generate beside a prompt of `promptTokens`: the
// prompt, the speech and the three silence tokens share the flow's slots.
constexpr int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens) {
  const int left = flowTokenBucket(capacity) - promptTokens - 3;
  return left < 0 ? 0 : left;
}

namespace VedevuzConstants {
// Frame-count buckets of the synthesizer, one compiled model each.
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
}  // namespace VedevuzConstants

}  // namespace sonalith
