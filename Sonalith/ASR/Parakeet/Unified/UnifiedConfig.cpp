/*
 * Formats the context sizes, turns vocabulary pieces into text, and maps encoder precision to and
 * from its two names.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace sonalith {

std::string UnifiedConfig::contextSuffix() const {
  return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

std::string unifiedTokenText(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    // U+2581 takes three bytes in UTF-8, so "▁the" becomes " the". All other bytes are copied one
    // at a time.
    if (piece.substr(i, 3) == "\u2581") {
      out += ' ';
      i += 3;
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::string_view rawValue(UnifiedEncoderPrecision precision) {
  // Any value other than int8 maps to "fp16".
  return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view raw) {
  if (raw == "int8") return UnifiedEncoderPrecision::int8;
  if (raw == "fp16") return UnifiedEncoderPrecision::fp16;
  return std::nullopt;
}

}  // namespace sonalith
