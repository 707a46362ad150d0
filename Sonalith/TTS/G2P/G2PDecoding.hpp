#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith::g2p {

// The greedy choice at the last decoded position: the index of the largest value of
// logits[0, rows - 1, :], the first of equal maxima, never a NaN, 0 when no value exceeds
// -infinity. Nothing when the logits are not [≥1, ≥rows, V] floats, so a model that answers
// with fewer rows is caught instead of read outside its array.
std::optional<int64_t> greedyToken(const platform::MultiArray& logits, int64_t rows);

// A contiguous int32 array of shape [1, ids.size()].
platform::MultiArray int32Row(std::span<const int32_t> ids);

}  // namespace sonalith::g2p
