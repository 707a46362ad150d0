#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

// The host arithmetic between the StyleTTS2 models. Matrices are flat row-major float lists;
// [C, F] holds (c, f) at c·F + f. Sizes are the callers' to keep (see each operation).
namespace sonalith::StyleTTS2GlueOps {

// Per token of [1, T, K] logits: the sum of the logistic function over K, rounded half away from
// zero, at least 1. Read through the array's strides. Throws StyleTTS2Error::invalidTensorShape
// (stage "duration_logits") unless the rank is 3.
std::vector<int64_t> roundDurations(const platform::MultiArray& logits);

struct Alignment {
  std::vector<float> matrix;  // [T, F]: 1 where a frame belongs to a token
  int64_t totalFrames = 0;    // F, the sum of the durations
};
// Durations are not negative.
Alignment buildAlignmentMatrix(std::span<const int64_t> durations);

// features [C, N] times alignment [N, F] (single-precision BLAS): [C, F].
std::vector<float> matmulAligned(std::span<const float> features, int64_t channels, int64_t realN,
                                 std::span<const float> alignment, int64_t totalFrames);
// [R, K] to [K, R].
std::vector<float> transposeLast2D(std::span<const float> matrix, int64_t rows, int64_t cols);
// Every row one frame later: its first frame twice, its last dropped.
std::vector<float> hifiganShift(std::span<const float> matrix, int64_t channels, int64_t frames);

struct BlendedStyle {
  std::vector<float> ref128;  // alpha · predicted + (1 − alpha) · reference, acoustic half
  std::vector<float> s128;    // beta · predicted + (1 − beta) · reference, prosodic half
};
// Both styles hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace sonalith::StyleTTS2GlueOps
