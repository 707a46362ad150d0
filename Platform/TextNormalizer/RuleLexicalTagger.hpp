#pragma once

#include "Platform/TextNormalizer/LexicalTagger.hpp"

namespace platform {

// English context rules over closed-class words: a word after a number word is none (a mark or
// unit: "twenty percent"), and so is "hash" before "tag(s)" (the word "hashtag"); a word after a
// determiner or a possessive, after a determiner and an adjective ("a mad dash"), in a known compound
// ("grace period", "hash browns"), the first word of a text that goes on, or a word before "of", is
// a noun; a word after "to" or a modal is a verb; anything else is none. A mark between two words
// (". ", ", ") breaks the context.
class RuleLexicalTagger final : public LexicalTagger {
 public:
  LexicalClass lexicalClass(std::string_view text, std::size_t wordStart) const override;
};

}  // namespace platform
