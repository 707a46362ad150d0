#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Rewrites English written forms (punctuation, abbreviations, numbers) into words before the
// LuxTTS converter sees them. Readings are padded with spaces; the converter collapses them.
namespace sonalith::LuxTtsEnglishNormalizer {

std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
std::string expandAbbreviations(std::string_view text);
std::string normalizeNumbers(std::string_view text);

std::string cardinalWords(int64_t n);
std::string ordinalize(std::string_view words);
// A token that begins with digits ("21st") to ordinal words; the token itself when it has none.
std::string ordinalWords(std::string_view token);
std::string expandNumber(int64_t n);
std::string expandDollars(std::string_view amount);
std::string expandFraction(int64_t numerator, int64_t denominator);

}  // namespace sonalith::LuxTtsEnglishNormalizer
