#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// How many pairs one pass of the merge loop joins.
enum class BpeMergeScope {
  leftmostPair,     // only the leftmost pair of the lowest rank
  everyOccurrence,  // every non-overlapping occurrence of that pair, left to right
};

// The rank of joining `left` and `right`, or nothing when the pair never merges.
using BpeRank = std::function<std::optional<std::size_t>(const std::string& left, const std::string& right)>;
// The symbol that a merged pair becomes (plain concatenation when not given).
using BpeJoin = std::function<std::string(const std::string& left, const std::string& right)>;

// The byte-pair merge loop: while two or more symbols remain, find the adjacent pair of the
// lowest rank (the leftmost of equals) and join it, until no pair has a rank.
void mergeByRank(std::vector<std::string>& symbols, const BpeRank& rank, BpeMergeScope scope,
                 const BpeJoin& join = {});

}  // namespace sonalith
