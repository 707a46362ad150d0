#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/LanguageModel/LinearWeight.hpp"

namespace platform::lm {

enum class KernelLevel { scalar, avx2, avx512 };

// The widest level this processor (and its operating system) supports. avx512 stands for
// AVX-512 F, BW and VNNI; a processor with less uses avx2 (with FMA and F16C).
KernelLevel bestKernelLevel();
bool kernelLevelSupported(KernelLevel level);
const char* kernelLevelName(KernelLevel level);

// An input vector made ready for products with quantized rows. Each run of 32 inputs becomes
// 16-bit integers with a scale of its own (so that a large entry in one run costs the others no
// precision), for integer multiply-adds with the unpacked weights: once in natural order (8-bit
// weights) and once with each run of 64 reordered as its even then its odd entries, the order in
// which 4-bit values come out of their bytes. Also the float sums of each group of inputs, since
// Σ(s·q + b)·x = s·Σq·x + b·Σx. A run holding an outlier (an entry over outlierRatio times
// the vector's mean magnitude) is kept in float instead: its integers and scale are zero.
class MatVecInput {
 public:
  static constexpr float outlierRatio = 32;
  void prepare(const float* x, int cols);
  const float* x() const { return x_; }
  int cols() const { return cols_; }
  const float* groupSums(int groupSize) const;  // groupSize 32, 64 or 128
  const std::int16_t* natural() const { return natural_.data(); }
  const std::int16_t* evenOdd() const { return evenOdd_.data(); }
  const float* runScales() const { return runScales_.data(); }  // one per 32 inputs
  // Per run of 64: its two run scales, each repeated 8 times (the lanes of a 512-bit product).
  const float* laneScales() const { return laneScales_.data(); }
  // The runs kept in float, and their inputs (32 per run): in order, and as even then odd.
  const std::vector<int>& floatRuns() const { return floatRuns_; }
  const float* floatNatural() const { return floatNatural_.data(); }
  const float* floatEvenOdd() const { return floatEvenOdd_.data(); }

 private:
  const float* x_ = nullptr;
  int cols_ = 0;
  std::vector<std::int16_t> natural_, evenOdd_;
  std::vector<float> runScales_, laneScales_;
  std::vector<float> sums32_, sums64_, sums128_;
  std::vector<int> floatRuns_;
  std::vector<float> floatNatural_, floatEvenOdd_;
};

// y[r] = W[r]·x (+ bias[r]) for r in [rowBegin, rowEnd); `y` is indexed by row.
void matVecRows(const LinearWeight& w, const MatVecInput& in, float* y, int rowBegin, int rowEnd, KernelLevel level);

// Rows [rowBegin, rowEnd) of W as floats into `out` (row-major, cols per row). Bias not added.
void dequantizeRows(const LinearWeight& w, int rowBegin, int rowEnd, float* out, KernelLevel level);

float dotProduct(const float* a, const float* b, int n, KernelLevel level);
// y += a·x
void axpy(float a, const float* x, float* y, int n, KernelLevel level);

}  // namespace platform::lm
