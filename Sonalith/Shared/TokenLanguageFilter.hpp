#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

enum class Script { latin, cyrillic, greek };

enum class Language {
  english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish, finnish, hungarian,
  estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian, croatian, bosnian, russian, ukrainian,
  belarusian, bulgarian, serbian, greek,
};

Script scriptOf(Language language);

struct TokenLanguageFilter {
  struct Candidate {
    int tokenId;
    float probability;
  };
  // Every Unicode scalar of the text lies in the script's ranges (an empty text matches).
  static bool matches(std::string_view text, Script script);
  // The best top-K candidate whose piece (markers removed) is empty or in the script.
  static std::optional<Candidate> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                             const std::map<int, std::string>& vocabulary, Script preferredScript);
};

}  // namespace sonalith
