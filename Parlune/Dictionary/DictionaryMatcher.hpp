#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "Parlune/Dictionary/PersonalDictionaryEntry.hpp"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
class UnicodeString;
U_NAMESPACE_END

namespace parlune {

// Whole-word, case-insensitive replacement of phrases: one regular expression over every
// phrase, longest phrases first. Immutable; copies share the compiled expression and may be
// used on any thread.
class DictionaryMatcher {
 public:
  struct Rule {
    std::string replacement;
    std::vector<std::string> phrases;
    bool adaptsCapital = false;
  };

  DictionaryMatcher();
  explicit DictionaryMatcher(const std::vector<PersonalDictionaryEntry>& entries);
  explicit DictionaryMatcher(const std::vector<Rule>& rules);

  // The text with every phrase replaced by its rule's replacement.
  std::string apply(std::string_view text) const;

  // A phrase split at white space, with the separator punctuation trimmed from each word.
  static std::vector<std::string> words(std::string_view phrase);
  // The same result by one search of the whole expression: slower, kept as the reference
  // the indexed search is checked and measured against.
  std::string applyScanningWholeExpression(std::string_view text) const;

  // The words of a phrase joined by single spaces and lower-cased: phrases with equal keys
  // are the same phrase.
  static std::string phraseKey(std::string_view phrase);

  const std::vector<std::string>& terms() const { return terms_; }
  const std::vector<bool>& adaptsCapital() const { return adaptsCapital_; }
  bool hasRegex() const { return index_ != nullptr; }
  // The expression's source (empty when there is none); for tests and diagnostics.
  const std::string& regexSource() const { return source_; }

 private:
  struct Pattern {
    long entryIndex;
    std::string source;
    uint64_t key = 0;  // packed folded first characters
  };

  // The same expression split by the first (up to three) folded characters of its phrases,
  // so that a position is tried only against phrases that can start there. Of the parts that
  // match at a position, the one whose phrase comes first in the whole alternation wins, which
  // is what the whole expression would have chosen.
  struct Part {
    std::shared_ptr<const icu::RegexPattern> regex;
    std::vector<size_t> pattern;  // position in `patterns_` per capture group of the part
  };
  struct Index {
    std::unordered_map<uint64_t, size_t> partOfKey;
    std::vector<Part> parts;
    // The whole expression, compiled only when the reference search asks for it.
    mutable std::once_flag wholeOnce;
    mutable std::unique_ptr<icu::RegexPattern> whole;
  };

  std::string replacement(long index, const icu::UnicodeString& input, int32_t start, int32_t end) const;

  std::vector<std::string> terms_;
  std::vector<bool> adaptsCapital_;
  std::vector<Pattern> patterns_;
  std::string source_;
  std::shared_ptr<const Index> index_;
};

}  // namespace parlune
