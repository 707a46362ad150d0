#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

namespace sonalith {

// Vocabulary terms indexed by edit distance (over user-perceived characters) of their
// lower-cased text, so that a look-up visits only what the triangle inequality leaves possible.
// Immutable once built; its shape follows the order of the terms.
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int64_t distance = 0;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term within `maxDistance` of the lower-cased query: the root's first when it is in
  // range, the rest in traversal order (not sorted). Nothing for a negative distance.
  std::vector<SearchResult> search(std::string_view query, int64_t maxDistance) const;

  bool isEmpty() const { return nodes_.empty(); }
  int64_t termCount() const { return static_cast<int64_t>(nodes_.size()); }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::map<int64_t, size_t> children;  // distance → node holding every term at that distance
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace sonalith
