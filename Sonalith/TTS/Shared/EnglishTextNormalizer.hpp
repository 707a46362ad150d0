#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/TextNormalizer/TextNormalizerLibrary.hpp"

namespace sonalith {

// Written English to the words a phonemizer can read. Forms the layer would misread (times with
// seconds or a meridiem, decades, numeric dates, abbreviated months, telephone and dialled numbers,
// fractions, signs, "#1", leading zeros, four-digit years, amounts with a scale, ranges) are spelled
// first; then the text-normalizer layer's written to spoken form; then seven rewrites of our
// own spell whatever digits remain (clock times, decades, decimals, ordinals, leading zeros, years
// and plain numbers) through the say-as reading. A four-digit number is a year only where the words
// around it say so; otherwise it is a count. Stateless; the patterns are compiled once and shared by
// all threads.
struct EnglishTextNormalizer {
  static std::string normalizeForFrontend(std::string_view text,
                                          const PlatformTextNormalizerLibrary& library = *platformEnglishTextNormalizer());
  // The seven rewrites only.
  static std::string normalize(std::string_view text);
};

// The package's thin wrapper over the layer's written-to-spoken call, per language: English as
// the layer has it; Spanish and French through SpanishFrenchNumbers (clock times, amounts of
// money, decimals, thousands, cardinals agreeing with their noun); the rest answer nothing
// (their front ends read numbers themselves).
// The input comes back when there is no answer.
struct NemoTextNormalizer {
  enum class Language { english, mandarin, japanese, french, spanish, german, hindi };
  static std::optional<Language> languageFromRawValue(std::string_view code);
  static std::string_view rawValue(Language language);
  static constexpr bool isAvailable = true;

  static std::string normalize(std::string_view text, Language language,
                               const PlatformTextNormalizerLibrary& library = *platformEnglishTextNormalizer());
  // The layer's answer, or nothing. Text holding U+0000 is never handed over: the layer would
  // read only up to it and the rest would be lost.
  static std::optional<std::string> forward(std::string_view text, Language language,
                                            const PlatformTextNormalizerLibrary& library);
};

}  // namespace sonalith
