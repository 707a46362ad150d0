/*
 * Shared arithmetic on a speaker's raw embedding history: a squared-length floor, the
 * L2-normalized mean of equal-length vectors, an append that evicts by oldest timestamp, and a
 * merge that keeps the newest entries once the union grows too large.
 */
#include "Sonalith/Diarizer/Clustering/EmbeddingHistory.hpp"

#include <algorithm>

#include "Sonalith/Shared/VDSPOperations.hpp"

namespace sonalith::embedding_history {

float sumOfSquares(std::span<const float> x) {
  float s = 0.0f;
  for (float v : x) s += v * v;
  return s;
}

std::optional<std::vector<float>> normalizedMean(const std::vector<std::span<const float>>& vectors) {
  if (vectors.empty() || vectors.front().empty()) return std::nullopt;
  const std::size_t d = vectors.front().size();
  std::vector<float> sum(d, 0.0f);
  std::size_t k = 0;
  for (const auto& v : vectors) {
    // Vectors of another length are skipped and not counted. k is at least 1 because the first
    // vector always matches. For example, [1, 0] and [0, 1] average to [0.5, 0.5] before
    // normalizing.
    if (v.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += v[i];
    ++k;
  }
  for (float& v : sum) v /= float(k);
  return VDSPOperations::l2Normalize(sum);
}

std::optional<std::vector<float>> normalizedMean(const std::vector<RawEmbedding>& history) {
  std::vector<std::span<const float>> vectors;
  vectors.reserve(history.size());
  for (const auto& e : history) vectors.emplace_back(e.embedding);
  return normalizedMean(vectors);
}

void appendBounded(std::vector<RawEmbedding>& history, const RawEmbedding& entry, std::size_t capacity) {
  // Only one entry is dropped per call, so a history already above capacity stays above it: 60
  // entries with capacity 50 are 60 again after the append.
  if (!history.empty() && history.size() >= capacity) {
    auto oldest = std::min_element(history.begin(), history.end(),
                                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    history.erase(oldest);
  }
  history.push_back(entry);
}

std::vector<RawEmbedding> merged(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                 std::size_t capacity) {
  std::vector<RawEmbedding> out = a;
  out.insert(out.end(), b.begin(), b.end());
  // At or under capacity, the order stays a's entries then b's. Over it, for example 30 + 30 with
  // capacity 50, the 10 oldest are cut and the rest end up newest first.
  if (out.size() > capacity) {
    std::stable_sort(out.begin(), out.end(),
                     [](const RawEmbedding& x, const RawEmbedding& y) { return x.timestamp > y.timestamp; });
    out.erase(out.begin() + std::ptrdiff_t(capacity), out.end());
  }
  return out;
}

}  // namespace sonalith::embedding_history
