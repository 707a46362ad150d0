#pragma once

#include <cstddef>
#include <vector>

#include "Platform/LanguageModel/LinearWeight.hpp"

namespace platform::lm {

enum class KernelLevel { scalar, avx2, avx512 };

// The widest level this processor (and its operating system) supports.
KernelLevel bestKernelLevel();
bool kernelLevelSupported(KernelLevel level);
const char* kernelLevelName(KernelLevel level);

// An input vector made ready for products with quantized rows: the sums of each group of inputs
// (so that Σ(s·q + b)·x = s·Σq·x + b·Σx) and, for the 4-bit kernels, each run of 32 inputs
// reordered as its 16 even then its 16 odd entries, the order in which they unpack nibbles.
class MatVecInput {
 public:
  void prepare(const float* x, int cols);
  const float* x() const { return x_; }
  const float* permuted() const { return permuted_.data(); }
  const float* groupSums(int groupSize) const;  // groupSize 32, 64 or 128
  int cols() const { return cols_; }

 private:
  const float* x_ = nullptr;
  int cols_ = 0;
  std::vector<float> permuted_;
  std::vector<float> sums32_, sums64_, sums128_;
};

// y[r] = W[r]·x (+ bias[r]) for r in [rowBegin, rowEnd); `y` is indexed by row.
void matVecRows(const LinearWeight& w, const MatVecInput& in, float* y, int rowBegin, int rowEnd, KernelLevel level);

// Rows [rowBegin, rowEnd) of W as floats into `out` (row-major, cols per row). Bias not added.
void dequantizeRows(const LinearWeight& w, int rowBegin, int rowEnd, float* out, KernelLevel level);

float dotProduct(const float* a, const float* b, int n, KernelLevel level);
// y += a·x
void axpy(float a, const float* x, float* y, int n, KernelLevel level);

}  // namespace platform::lm
