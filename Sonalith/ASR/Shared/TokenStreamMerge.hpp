#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// Joins the tokens of a new window (`suffix`) to the tokens gathered so far (`prefix`) for
// recognizers that decode overlapping windows. The longest run of equal tokens between the last
// `windowTokens` of the prefix and the first `windowTokens` of the suffix is the overlap; when it
// holds at least `minMatch` tokens the suffix is appended from just after the run, otherwise
// whole (the overlap then appears twice). The prefix is always kept whole. Among equally long
// runs the one ending earliest in the prefix's tail, then in the suffix's head, wins.
std::vector<int64_t> mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                       int64_t windowTokens, int64_t minMatch);

}  // namespace sonalith
