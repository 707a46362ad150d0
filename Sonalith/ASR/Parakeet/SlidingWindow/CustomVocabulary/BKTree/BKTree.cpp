#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include <algorithm>
#include <limits>

#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) {
  // Inserting in order gives the same tree as grouping every later term by its distance to
  // the first and building each group alike, without recursion.
  nodes_.reserve(terms.size());
  for (const auto& term : terms) {
    const size_t added = nodes_.size();
    nodes_.push_back(Node{term, term.textLowercased(), {}});
    if (added == 0) continue;
    size_t at = 0;
    for (;;) {
      const int64_t d = StringUtils::levenshteinDistance(nodes_[at].normalizedText, nodes_[added].normalizedText);
      auto [child, inserted] = nodes_[at].children.try_emplace(d, added);
      if (inserted) break;
      at = child->second;
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int64_t maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty() || maxDistance < 0) return results;
  const std::string q = lowercased(query);
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const int64_t d = StringUtils::levenshteinDistance(q, node.normalizedText);
    if (d <= maxDistance) results.push_back(SearchResult{node.term, node.normalizedText, d});
    // d ≥ 0 and maxDistance ≥ 0: only the sum can overflow.
    const int64_t low = std::max<int64_t>(0, d - maxDistance);
    const int64_t high = maxDistance > kMax - d ? kMax : d + maxDistance;
    for (auto it = node.children.lower_bound(low); it != node.children.end() && it->first <= high; ++it) {
      stack.push_back(it->second);
    }
  }
  return results;
}

}  // namespace sonalith
