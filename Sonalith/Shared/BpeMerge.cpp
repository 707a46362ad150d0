/*
 * Runs the byte-pair merge loop over a symbol list in place. Each pass scans every adjacent pair
 * for the lowest rank, then joins either that one pair or every non-overlapping occurrence of it.
 * The loop stops when no pair has a rank or fewer than two symbols remain.
 */
#include "Sonalith/Shared/BpeMerge.hpp"

#include <limits>
#include <utility>

namespace sonalith {

void mergeByRank(std::vector<std::string>& symbols, const BpeRank& rank, BpeMergeScope scope, const BpeJoin& join) {
  const auto joined = [&](const std::string& a, const std::string& b) { return join ? join(a, b) : a + b; };
  while (symbols.size() >= 2) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::size_t at = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      // The strict comparison keeps the leftmost pair among equal ranks.
      if (auto r = rank(symbols[i], symbols[i + 1]); r && *r < best) {
        best = *r;
        at = i;
      }
    }
    // No pair has a rank, so merging is finished.
    if (at == symbols.size()) return;
    if (scope == BpeMergeScope::leftmostPair) {
      symbols[at] = joined(symbols[at], symbols[at + 1]);
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      continue;
    }
    // Copies are taken because the symbols are moved out during the rebuild. For ["a","a","a"]
    // with the pair (a,a), the result is ["aa","a"].
    const std::string left = symbols[at], right = symbols[at + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(joined(symbols[i], symbols[i + 1]));
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(merged);
  }
}

}  // namespace sonalith
