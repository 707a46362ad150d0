#pragma once

#include <cstdint>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

// The agglomerative warm start: unit-length vectors, a centroid-linkage dendrogram cut at a
// distance threshold, cluster ids renumbered in order of first appearance.
class AHCClustering {
 public:
  AHCClustering() : logger_("OfflineAHC") {}

  // One id per vector; a failing linkage gives every vector its own cluster. Vectors of unequal
  // length throw std::invalid_argument.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // The cut of `rows` (4 values per merge of `count` inputs), top-down: a merge at or below the
  // threshold labels its whole subtree.
  static std::vector<int> assignmentsFromDendrogram(const std::vector<double>& rows, int64_t count,
                                                    double distanceThreshold);
  static std::vector<int> remapClusterIds(const std::vector<int>& labels);

 private:
  double clampDistanceThreshold(double threshold) const;
  AppLogger logger_;
};

}  // namespace sonalith
