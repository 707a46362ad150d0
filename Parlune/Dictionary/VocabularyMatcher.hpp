#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlune/Dictionary/PersonalDictionaryEntry.hpp"

namespace parlune {

// Tells the text cleaner which dictionary terms a chunk contains, exactly (ignoring case and
// diacritics) or approximately (by letters and sound). Immutable; safe to use from any thread.
class VocabularyMatcher {
 public:
  static constexpr size_t kMaxTerms = 12;

  VocabularyMatcher() = default;
  explicit VocabularyMatcher(const std::vector<PersonalDictionaryEntry>& entries);

  // At most 12 terms, exact finds first, then by fuzzy score; ties in entry order.
  std::vector<std::string> terms(std::string_view text) const;

  // Case- and diacritic-folded words without apostrophes, split at everything that is not a
  // letter or number.
  static std::vector<std::string> words(std::string_view text);
  // Edit distance in characters (grapheme clusters).
  static long levenshtein(std::string_view a, std::string_view b);

  size_t candidateCount() const { return candidates_.size(); }

  // A character as a number that compares like the grapheme cluster it stands for.
  using Char = uint64_t;
  using Chars = std::vector<Char>;

 private:
  struct Candidate {
    std::string term;
    std::vector<std::string> words;
    std::vector<std::vector<std::string>> alternatives;
    std::optional<std::string> key;
    std::string letters;
    Chars letterChars;
    size_t wordCount = 0;
  };
  struct Window {
    Chars letters;
    std::string key;
    size_t wordCount = 0;
  };

  static std::vector<Window> windows(const std::vector<std::string>& words);
  static std::optional<double> closest(const Candidate& c, const std::string& key, const std::vector<Window>& windows);

  std::vector<Candidate> candidates_;
};

}  // namespace parlune
