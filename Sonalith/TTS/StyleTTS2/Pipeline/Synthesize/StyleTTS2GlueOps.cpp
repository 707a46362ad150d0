/*
 * Array steps done on the CPU between model calls, all on flat row-major float buffers whose sizes
 * the caller passes, and none keeps state. roundDurations turns duration logits into per-token
 * frame counts. buildAlignmentMatrix turns those counts into a one-hot token-to-frame matrix, and
 * matmulAligned uses it through BLAS to spread per-token features over frames. The last three
 * steps transpose, shift and blend style vectors.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include <cblas.h>

#include <cmath>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith::StyleTTS2GlueOps {

std::vector<int64_t> roundDurations(const platform::MultiArray& logits) {
  const auto& shape = logits.shape();
  if (shape.size() != 3) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2MultiArray::shapeText(shape));
  }
  const int64_t tokens = shape[1];
  const int64_t k = shape[2];
  // Only batch 0 is read, since just tokens·C values are fetched.
  if (tokens == 0 || shape[0] == 0) return {};
  // Row-major through the strides: element (0, i, j) is at i·K + j.
  const auto values = readFloats(logits, tokens * k);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(tokens));
  for (int64_t i = 0; i < tokens; ++i) {
    float sum = 0.0f;
    // Each token's frame count is the sum of the sigmoids of its C logits. For example, 50 logits
    // of 0 give 50 × 0.5 = 25 frames, and a sum that rounds to 0 is raised to 1.
    for (int64_t j = 0; j < k; ++j) sum += 1.0f / (1.0f + std::exp(-values[static_cast<size_t>(i * k + j)]));
    const auto rounded = static_cast<int64_t>(std::round(sum));
    out.push_back(rounded < 1 ? 1 : rounded);
  }
  return out;
}

// Durations [2, 3] give 5 frames, with row 0 = 1 1 0 0 0 and row 1 = 0 0 1 1 1.
Alignment buildAlignmentMatrix(std::span<const int64_t> durations) {
  Alignment out;
  for (const auto d : durations) out.totalFrames += d;
  const auto frames = out.totalFrames;
  out.matrix.assign(durations.size() * static_cast<size_t>(frames), 0.0f);
  int64_t start = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    float* row = out.matrix.data() + i * static_cast<size_t>(frames);
    for (int64_t f = start; f < start + durations[i]; ++f) row[f] = 1.0f;
    start += durations[i];
  }
  return out;
}

// Computes [channels, realN] × [realN, totalFrames]. With one-hot alignment rows, each output
// frame copies the feature column of the token that owns that frame.
std::vector<float> matmulAligned(std::span<const float> features, int64_t channels, int64_t realN,
                                 std::span<const float> alignment, int64_t totalFrames) {
  std::vector<float> out(static_cast<size_t>(channels * totalFrames), 0.0f);
  // BLAS refuses zero leading dimensions; an empty product is all zeros anyway.
  if (channels == 0 || realN == 0 || totalFrames == 0) return out;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(channels), static_cast<int>(totalFrames),
              static_cast<int>(realN), 1.0f, features.data(), static_cast<int>(realN), alignment.data(),
              static_cast<int>(totalFrames), 0.0f, out.data(), static_cast<int>(totalFrames));
  return out;
}

// [rows, cols] becomes [cols, rows]; element (r, c) moves to index c·rows + r.
std::vector<float> transposeLast2D(std::span<const float> matrix, int64_t rows, int64_t cols) {
  std::vector<float> out(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = matrix.data() + r * cols;
    for (int64_t c = 0; c < cols; ++c) out[static_cast<size_t>(c * rows + r)] = in[c];
  }
  return out;
}

// Each channel moves one frame later and repeats its first frame, so [a, b, c] becomes [a, a, b]
// and the last frame drops out.
std::vector<float> hifiganShift(std::span<const float> matrix, int64_t channels, int64_t frames) {
  std::vector<float> out(static_cast<size_t>(channels * frames));
  for (int64_t c = 0; c < channels; ++c) {
    const float* in = matrix.data() + c * frames;
    float* row = out.data() + c * frames;
    if (frames == 0) continue;
    row[0] = in[0];
    for (int64_t f = 1; f < frames; ++f) row[f] = in[f - 1];
  }
  return out;
}

// The first refSplit values blend with alpha and the next refSplit values with beta. For example,
// alpha 0.3 gives 0.3·predicted + 0.7·reference, while 1 keeps only the prediction.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
  constexpr auto half = static_cast<size_t>(StyleTTS2Constants::refSplit);
  BlendedStyle out;
  out.ref128.resize(half);
  out.s128.resize(half);
  for (size_t i = 0; i < half; ++i) {
    const float predicted = alpha * sPred256[i];
    const float reference = (1.0f - alpha) * refS256[i];
    out.ref128[i] = predicted + reference;
    const float predictedProsody = beta * sPred256[half + i];
    const float referenceProsody = (1.0f - beta) * refS256[half + i];
    out.s128[i] = predictedProsody + referenceProsody;
  }
  return out;
}

}  // namespace sonalith::StyleTTS2GlueOps
