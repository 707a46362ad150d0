#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Parlune/Dictionary/PersonalDictionaryEntry.hpp"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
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
  // The words of a phrase joined by single spaces and lower-cased: phrases with equal keys
  // are the same phrase.
  static std::string phraseKey(std::string_view phrase);

  const std::vector<std::string>& terms() const { return terms_; }
  const std::vector<bool>& adaptsCapital() const { return adaptsCapital_; }
  bool hasRegex() const { return regex_ != nullptr; }
  // The expression's source (empty when there is none); for tests and diagnostics.
  const std::string& regexSource() const { return source_; }

 private:
  struct Pattern {
    long entryIndex;
    std::string source;
  };

  std::vector<std::string> terms_;
  std::vector<bool> adaptsCapital_;
  std::vector<Pattern> patterns_;
  std::string source_;
  std::shared_ptr<const icu::RegexPattern> regex_;
};

}  // namespace parlune
