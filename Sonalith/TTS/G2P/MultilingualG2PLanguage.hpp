#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonalith {

// The languages of the multilingual G2P model, by their model tags.
enum class MultilingualG2PLanguage {
  americanEnglish,
  britishEnglish,
  spanish,
  french,
  hindi,
  italian,
  japanese,
  brazilianPortuguese,
  mandarinChinese,
};

std::span<const MultilingualG2PLanguage> allMultilingualG2PLanguages();
// The model tag ("eng-us", "fra", ...), also the raw value.
std::string_view rawValue(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }
// "<" + code + ">: ", what the model reads before the word.
std::string prefix(MultilingualG2PLanguage language);
// Exact, case-sensitive match of a tag.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw);
// The language of a Kokoro voice by the first two characters of its name ("af_heart":
// americanEnglish); nothing for shorter names and unknown prefixes.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

}  // namespace sonalith
