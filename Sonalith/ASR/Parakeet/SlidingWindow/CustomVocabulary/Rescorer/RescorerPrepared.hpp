#pragma once

// What the rescoring passes prepare once: texts as comparable character codes and, per term,
// its forms, its tokens and the sets the guards look words up in.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonalith {

// A text's lower-cased user-perceived characters, one code each: canonically equivalent
// characters get the same code, so an edit distance over codes is the one over characters.
struct SimilarityText {
  std::vector<uint32_t> units;
};

SimilarityText similarityText(std::string_view text);
// The codes of a + b; `joined` is the two texts' concatenation, read only when their junction
// might merge two characters into one.
SimilarityText concatenated(const SimilarityText& a, const SimilarityText& b, std::string_view joined);
float similarity(const SimilarityText& a, const SimilarityText& b);

struct VocabularyRescorer::Prepared {
  struct Term {
    std::vector<NormalizedForm> forms;
    std::vector<SimilarityText> formTexts;  // one per form
    std::unordered_set<std::string> formSet;
    std::vector<size_t> singleWordForms;  // indices into forms, in form order
    std::vector<size_t> multiWordForms;
    std::string normalizedText;  // of the term's text
    std::vector<int64_t> tokens;  // CTC tokens, else the recognizer's
    int64_t characterCount = 0;   // of the term's text
  };
  std::vector<Term> terms;  // in vocabulary order
  std::unordered_set<std::string> vocabularyNormalizedSet;
};

}  // namespace sonalith
