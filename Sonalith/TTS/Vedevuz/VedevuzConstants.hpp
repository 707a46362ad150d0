#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonalith/Catalog/ModelOptions.hpp"

namespace sonalith {

enum class VedevuzVariant { micro, nano };
std::string_view rawValue(VedevuzVariant variant);
// Exactly "micro" or "nano".
std::optional<VedevuzVariant> vedevuzVariantFromRawValue(std::string_view raw);

// The fixed numbers of the Vedevuz engine, beside the frame buckets the catalogue holds.
namespace VedevuzConstants {
inline constexpr int64_t sampleRate = 24000;
inline constexpr int64_t hopLength = 256;
inline constexpr int64_t encoderTokens = 512;
inline constexpr int64_t maxFrames = frameBuckets.back();
inline constexpr int64_t maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;
inline constexpr int64_t interChannels(VedevuzVariant variant) { return variant == VedevuzVariant::micro ? 192 : 128; }
}  // namespace VedevuzConstants

}  // namespace sonalith
