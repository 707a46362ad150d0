#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// Rows of equal width stored flat, row after row: a chunk's binarized frames (a row per frame,
// a value per local speaker) or its masks (a row per local speaker, a weight per frame).
struct FrameRows {
  int64_t rows = 0;
  int64_t width = 0;
  std::vector<float> values;  // rows × width

  FrameRows() = default;
  FrameRows(int64_t rows, int64_t width) : rows(rows), width(width), values(static_cast<std::size_t>(rows * width)) {}

  std::span<const float> row(int64_t r) const {
    return std::span<const float>(values).subspan(static_cast<std::size_t>(r * width), static_cast<std::size_t>(width));
  }
  std::span<float> row(int64_t r) {
    return std::span<float>(values).subspan(static_cast<std::size_t>(r * width), static_cast<std::size_t>(width));
  }
  float at(int64_t r, int64_t c) const { return values[static_cast<std::size_t>(r * width + c)]; }
};

}  // namespace sonalith
