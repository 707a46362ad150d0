/*
 * Chooses the encoder's input bucket, maps each precision to and from its raw string, and runs
 * continuous integrate-and-fire over encoder rows. The CIF pass keeps one running weight sum and
 * one partial embedding. Each row adds its weight to the sum. Once the sum reaches cifThreshold,
 * the row's weight is split: the part that completes the unit closes the current embedding, and
 * the rest begins the next one.
 */
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"

#include <stdexcept>

namespace sonalith {

// Scans the ascending bucket list. For example, 300 frames give 512, 0 frames give 128, and 2000
// frames give 1800.
int64_t ParaformerConfig::pickEncoderBucket(int64_t frames) {
  for (int64_t bucket : encoderBuckets) {
    if (bucket >= frames) return bucket;
  }
  return encoderBuckets.back();
}

std::string_view rawValue(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) {
  // Any string other than the two raw values, compared exactly, gives nullopt.
  for (auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}

namespace {

// In blocks of 16, so that the compiler vectorises the loop without runtime alias checks.
void multiplyAdd(float* __restrict s, const float* __restrict r, size_t n, float w) {
  size_t i = 0;
  // Full blocks come first; the loop below handles the last n mod 16 values.
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) s[i + j] += w * r[i + j];
  }
  for (; i < n; ++i) s[i] += w * r[i];
}

}  // namespace

CifResult ParaformerCif::integrateAndFireWithFireFrames(std::span<const std::vector<float>> encRows,
                                                        std::span<const float> alphas) {
  // Weights past the last row are never read.
  if (alphas.size() < encRows.size()) throw std::invalid_argument("CIF needs one weight per row");
  // With no rows, the tail step adds only 0.45, which is under the threshold, so the result is
  // empty.
  const size_t width = encRows.empty() ? static_cast<size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
  for (const auto& row : encRows) {
    if (row.size() != width) throw std::invalid_argument("CIF rows differ in width");
  }
  CifResult result;
  std::vector<float> s(width, 0.0f);
  float a = 0.0f;
  const size_t frames = encRows.size();
  // The extra pass at i == frames is the tail step; it has no row, so it only closes a pending
  // embedding.
  for (size_t i = 0; i <= frames; ++i) {
    const bool tail = i == frames;
    const float w = tail ? ParaformerConfig::cifTailThreshold : alphas[i];
    const float* r = tail ? nullptr : encRows[i].data();
    a += w;
    if (a < ParaformerConfig::cifThreshold) {
      if (r) multiplyAdd(s.data(), r, width, w);
      continue;
    }
    // With a running sum of 0.7 and w = 0.5, the sum becomes 1.2, so g = 0.2 and f = 0.3. Then
    // 0.3·r closes the embedding, 0.2·r starts the next one, and the sum restarts at 0.2. A frame
    // fires at most once.
    const float g = a - ParaformerConfig::cifThreshold;
    const float f = w - g;
    if (r) multiplyAdd(s.data(), r, width, f);
    // Moving `s` leaves it in an unspecified state, so the assign below restores its width before
    // it is reused.
    result.embeds.push_back(std::move(s));
    // A tail fire, when 0.55 or more is left over, records `frames`, one past the last row.
    result.fireFrames.push_back(static_cast<int64_t>(i));
    s.assign(width, 0.0f);
    if (r) multiplyAdd(s.data(), r, width, g);
    a = g;
  }
  return result;
}

}  // namespace sonalith
