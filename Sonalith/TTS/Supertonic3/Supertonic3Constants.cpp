/*
 * Linear, case-sensitive lookups in the fixed language lists, and the chunk limit that follows
 * from them: 57 for "ko" and "ja", 70 for every other code, unavailable ones included.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace sonalith::Supertonic3Constants {

bool isAvailableLanguage(std::string_view language) {
  return std::find(availableLanguages.begin(), availableLanguages.end(), language) != availableLanguages.end();
}

bool isCjkLanguage(std::string_view language) {
  return std::find(cjkLanguages.begin(), cjkLanguages.end(), language) != cjkLanguages.end();
}

int maxChunkLength(std::string_view language) {
  return isCjkLanguage(language) ? maxChunkLengthCJK : maxChunkLengthLatin;
}

}  // namespace sonalith::Supertonic3Constants
