#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// Seeded, deterministic k-means over unit-length embeddings, with restarts.
struct KMeansClustering {
  // The MMIX linear congruential generator; draws below a bound by the multiply-high method.
  struct SeededRNG {
    explicit SeededRNG(uint64_t seed = 0) : state(seed) {}
    uint64_t next() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state;
    }
    uint64_t below(uint64_t bound);
    uint64_t state;
  };

  struct Result {
    std::vector<int> clusters;
    std::vector<std::vector<double>> centroids;
  };

  // Both throw std::invalid_argument for embeddings of unequal length.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                     int maxIterations, std::optional<uint64_t> seed = std::nullopt);
  static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                          int maxIterations, int nInit, uint64_t baseSeed);
  // Squared distances of the normalized embeddings to their centroids (the restarts' criterion).
  static double inertia(const std::vector<std::vector<double>>& normalized, const Result& result);
  static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
};

}  // namespace sonalith
