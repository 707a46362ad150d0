#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith::LogitsArgmax {

// The lowest index of the highest score (a later score wins only when strictly greater); 0
// for no scores.
int64_t firstMaximum(std::span<const float> scores);
// The same over the scores that are numbers: a NaN never counts, even first; 0 when no score is
// above -infinity. Searched in vector lanes, without a branch per score.
int64_t firstMaximumSkippingNaN(std::span<const float> scores);

// One vocabulary index per frame of [1, F, V] logits of any element type, for frames
// [0, frames): read once as floats through the strides, then searched frame by frame. Throws
// std::invalid_argument for a rank below 3 or frames outside [0, F].
std::vector<int64_t> argmaxPerFrame(const platform::MultiArray& logits, int64_t frames);

}  // namespace sonalith::LogitsArgmax
