#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlune/Dictionary/DictionaryMatcher.hpp"
#include "Parlune/Snippets/Snippet.hpp"

namespace parlune {

// The last text step of a dictation: triggers become private tokens, the personal dictionary
// rewrites the text between them, then the tokens become their expansions. Immutable.
class SnippetExpander {
 public:
  SnippetExpander() = default;
  explicit SnippetExpander(const std::vector<Snippet>& snippets);

  // A text that is nothing but one trigger (with punctuation and white space around it)
  // becomes the expansion alone.
  std::string expand(std::string_view text, const DictionaryMatcher& dictionary) const;

  const DictionaryMatcher& matcher() const { return matcher_; }
  const std::vector<std::string>& expansions() const { return expansions_; }

  static std::string token(size_t index);

 private:
  static std::optional<size_t> indexOfToken(std::string_view text);

  DictionaryMatcher matcher_;
  std::vector<std::string> expansions_;
};

}  // namespace parlune
