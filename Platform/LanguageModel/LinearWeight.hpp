#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::lm {

enum class ScaleType { F32, F16, BF16 };

// The weight of one linear module (or an embedding), rows × cols, y = W·x (+ bias). Either plain
// float values or affine group quantization: per row a little-endian bit stream of `bits`-bit
// values, low bits first, in 32-bit words, and one scale and bias per `groupSize` inputs, so that
// w = scale·q + bias. Quantized data points into the mapped weight file.
struct LinearWeight {
  int rows = 0;
  int cols = 0;
  const float* values = nullptr;  // plain: rows × cols

  int bits = 0;
  int groupSize = 0;
  const std::uint32_t* words = nullptr;  // quantized: rows × wordsPerRow
  std::size_t wordsPerRow = 0;
  const void* scales = nullptr;  // rows × (cols / groupSize), of scaleType
  const void* biases = nullptr;
  ScaleType scaleType = ScaleType::F32;

  const float* bias = nullptr;  // rows, or null

  bool quantized() const { return words != nullptr; }
  int groups() const { return cols / groupSize; }
  // Bytes a product with this weight reads.
  std::uint64_t bytes() const;
};

float halfToFloat(std::uint16_t h);
inline float bfloat16ToFloat(std::uint16_t b) {
  std::uint32_t u = static_cast<std::uint32_t>(b) << 16;
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}

}  // namespace platform::lm
