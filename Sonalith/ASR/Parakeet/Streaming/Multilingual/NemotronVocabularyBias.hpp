#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

namespace sonalith {

// Steers streaming decoding toward custom vocabulary: follows the pieces emitted so far and
// offers, per step, tokens that start a term or continue one the output has begun, each with a
// logit bonus. The tables are shared between copies; the match state is each copy's own, so a
// chunk can work on a copy and keep it only when the chunk succeeds.
class NemotronVocabularyBias {
 public:
  struct Candidate {
    int64_t tokenId = 0;
    float boost = 0;
    bool operator==(const Candidate&) const = default;
  };
  static constexpr float weightCap = 6.0f;
  static constexpr float defaultBoost = 4.5f;

  // None when no term gives a usable surface.
  static std::optional<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                    const std::map<int64_t, std::string>& pieces,
                                                    float defaultBoost = NemotronVocabularyBias::defaultBoost);
  void observe(int64_t tokenId);
  // In ascending token order.
  const std::vector<Candidate>& candidates();
  void resetMatchState();

  // Lower-cased, NFC; a word-start mark before each word unless the text starts with CJK.
  static std::u32string pieceForm(const std::string& text);
  // The term's text and aliases long enough to bias (3 characters, 2 with CJK, spaces not counted).
  static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
  static bool isCjk(char32_t scalar);

 private:
  struct Entry {
    std::u32string pieceForm;
    float boost = 0;
  };
  struct TrieNode {
    std::map<char32_t, std::unique_ptr<TrieNode>> children;
    std::vector<std::size_t> entryIndices;
  };
  struct Tables {
    std::vector<Entry> entries;
    TrieNode root;
    std::map<int64_t, float> freshStart;
    std::map<std::u32string, std::vector<int64_t>> idsByPiece;
    std::map<int64_t, std::u32string> pieceById;
    std::size_t tailCap = 0;
  };
  static void accumulate(const Entry& entry, std::size_t offset, const Tables& tables, std::map<int64_t, float>& into);

  std::shared_ptr<const Tables> tables_;
  std::u32string tail_;
  std::optional<std::vector<Candidate>> cached_;
};

}  // namespace sonalith
