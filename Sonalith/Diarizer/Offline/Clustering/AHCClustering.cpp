/*
 * Groups embeddings by agglomerative clustering. Each vector is scaled to unit length and
 * flattened into one row-major buffer, the linkage routine writes a dendrogram of four values per
 * merge, and that tree is cut top-down at a clamped distance threshold. The cut hands out labels
 * in traversal order, so a final pass renumbers ids by first appearance. No input, one input,
 * zero-length vectors and a failing linkage call are all answered without a cut.
 */
#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "Sonalith/Diarizer/Offline/Clustering/UniformDimension.hpp"
#include "Sonalith/Diarizer/Offline/Linkage/CentroidLinkage.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace {

// A zero vector has no direction, so its scale is 0 and it stays all zeros instead of dividing by
// zero.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& vectors, std::size_t dimension) {
  std::vector<double> flat(vectors.size() * dimension, 0.0);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    double s = 0;
    for (std::size_t k = 0; k < dimension; ++k) s += v[k] * v[k];
    const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t k = 0; k < dimension; ++k) flat[i * dimension + k] = v[k] * scale;
  }
  return flat;
}

}  // namespace

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
  requireUniformDimension(embeddingFeatures);
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const std::size_t dim = embeddingFeatures.front().size();
  if (dim == 0) return std::vector<int>(n, 0);
  if (n == 1) return {0};

  const auto flat = normalizeFeatures(embeddingFeatures, dim);
  // n inputs give n-1 merges of four values each, hence 4n-4 slots.
  std::vector<double> rows(4 * n - 4, 0.0);
  const uint32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, dim, rows.data(), rows.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    std::vector<int> own(n);
    std::iota(own.begin(), own.end(), 0);
    return own;
  }
  const double cut = clampDistanceThreshold(threshold);
  return remapClusterIds(assignmentsFromDendrogram(rows, static_cast<int64_t>(n), cut));
}

// NaN becomes 0, so only merges at height 0 are taken; other values are logged when out of range
// and then clamped to [0, 2].
double AHCClustering::clampDistanceThreshold(double threshold) const {
  if (std::isnan(threshold)) {
    logger_.warning("Clustering threshold is NaN; disabling AHC merging");
    return 0;
  }
  if (threshold < 0 || threshold > 2) {
    logger_.warning("Clustering threshold " + formatDouble(threshold) + " outside [0, 2]; clamping");
  }
  return std::min(std::max(threshold, 0.0), 2.0);
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& rows, int64_t count,
                                                          double distanceThreshold) {
  if (count <= 0) return {};
  if (count == 1) return {0};
  const auto n = static_cast<std::size_t>(count);
  std::vector<int64_t> left(n - 1), right(n - 1);
  std::vector<double> height(n - 1);
  for (std::size_t r = 0; r + 1 < n; ++r) {
    left[r] = static_cast<int64_t>(rows[4 * r]);
    right[r] = static_cast<int64_t>(rows[4 * r + 1]);
    height[r] = rows[4 * r + 2];
  }
  std::vector<int> labels(n, -1);
  int counter = 0;
  const auto labelSubtree = [&](int64_t root) {
    std::vector<int64_t> pending{root};
    while (!pending.empty()) {
      const int64_t node = pending.back();
      pending.pop_back();
      if (node < count) {
        labels[static_cast<std::size_t>(node)] = counter;
      } else {
        pending.push_back(left[static_cast<std::size_t>(node - count)]);
        pending.push_back(right[static_cast<std::size_t>(node - count)]);
      }
    }
  };
  // Merge r creates node count+r, so the last merge, node 2·count-2, is the root. Example with 3
  // inputs, merges (0,1,0.2) and (2,3,0.9), threshold 0.5: root 4 is too high and splits; node 3
  // is low enough and labels leaves 0 and 1 as 0; leaf 2 then gets 1, giving [0,0,1].
  std::vector<int64_t> stack{2 * count - 2};
  while (!stack.empty()) {
    const int64_t node = stack.back();
    stack.pop_back();
    if (node >= count) {
      const auto r = static_cast<std::size_t>(node - count);
      if (height[r] <= distanceThreshold) {
        labelSubtree(node);
        ++counter;
      } else {
        stack.push_back(left[r]);
        stack.push_back(right[r]);
      }
    } else if (labels[static_cast<std::size_t>(node)] < 0) {
      labels[static_cast<std::size_t>(node)] = counter++;
    }
  }
  return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) {
  std::unordered_map<int, int> mapped;
  std::vector<int> out;
  out.reserve(labels.size());
  for (int label : labels) {
    // The new id is the map size taken before insertion, and a label already seen keeps its id:
    // [2,2,0,1] becomes [0,0,1,2].
    const auto [it, added] = mapped.emplace(label, static_cast<int>(mapped.size()));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace sonalith
