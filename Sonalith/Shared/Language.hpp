#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonalith {

// Writing systems the decoder can be steered toward.
enum class Script { latin, cyrillic, greek };

// Languages a caller may name for a recording; the raw value is the ISO 639-1 code.
enum class Language {
  english,
  spanish,
  french,
  german,
  italian,
  portuguese,
  romanian,
  dutch,
  danish,
  swedish,
  finnish,
  hungarian,
  estonian,
  latvian,
  lithuanian,
  maltese,
  polish,
  czech,
  slovak,
  slovenian,
  croatian,
  bosnian,
  russian,
  ukrainian,
  belarusian,
  bulgarian,
  serbian,
  greek,
};

inline constexpr std::size_t languageCount = 28;
std::span<const Language> allLanguages();
std::string_view rawValue(Language language);
// Exact, case-sensitive two-letter code.
std::optional<Language> languageFromRawValue(std::string_view code);
Script script(Language language);

// Steers the greedy token choice toward a script.
namespace TokenLanguageFilter {

struct Choice {
  int tokenId = 0;
  float probability = 0;
  bool operator==(const Choice&) const = default;
};

// Every Unicode scalar of the text lies in the script's set (invalid UTF-8 matches nothing).
bool matches(std::string_view text, Script script);

// The best-ranked candidate (highest logit, earlier on ties) whose piece without word-boundary
// marks is empty or matches the script, with its softmax probability over all candidates.
std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                 const std::map<int, std::string>& vocabulary, Script preferredScript);

}  // namespace TokenLanguageFilter

}  // namespace sonalith
