#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

enum class LexicalClass { none, noun, verb, adjective, adverb };

// The lexical class of the word that starts at a byte offset of a UTF-8 text. `none` when the
// tagger cannot tell, or when no word starts there. Safe to call from any thread.
class LexicalTagger {
 public:
  virtual ~LexicalTagger() = default;
  virtual LexicalClass lexicalClass(std::string_view text, std::size_t wordStart) const = 0;
};

}  // namespace platform
