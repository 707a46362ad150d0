#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// The order of a window's speakers that agrees best with the merged probabilities over the frames
// both cover: an exhaustive search over all orders, scored by the summed products of the matched
// tracks. Element w of the result is the global speaker that window speaker w becomes.
namespace SortformerSpeakerStitcher {
std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers);
}  // namespace SortformerSpeakerStitcher

}  // namespace sonalith
