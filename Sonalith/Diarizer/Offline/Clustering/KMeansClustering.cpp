/*
 * Runs seeded k-means on embeddings scaled to unit length. A run shuffles indices to pick k
 * starting centroids, then alternates nearest-centroid assignment and mean updates until
 * assignments repeat or the iteration cap is hit. One generator per run feeds both the shuffle and
 * the reseeding of empty clusters, so the same seed and input give the same result. The restart
 * entry point repeats runs with consecutive seeds and keeps the one with the lowest inertia.
 */
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Sonalith/Diarizer/Offline/Clustering/UniformDimension.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("KMeansClustering");
  return instance;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& normalized, int k,
                                                     KMeansClustering::SeededRNG& rng) {
  const std::size_t n = normalized.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A Fisher–Yates shuffle over all n indices; its draws advance the generator that
  // updateCentroids also uses, so changing this loop changes every later result for a seed. The
  // first k shuffled indices, which needs k <= n, become centroid copies.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto j = static_cast<std::size_t>(rng.below(n - i));
    std::swap(order[i], order[i + j]);
  }
  std::vector<std::vector<double>> centroids;
  for (int c = 0; c < k; ++c) centroids.push_back(normalized[order[static_cast<std::size_t>(c)]]);
  return centroids;
}

std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                   const std::vector<std::vector<double>>& centroids) {
  std::vector<int> out(embeddings.size(), 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      // Centroids of another length are skipped; strict < keeps the lowest index on ties, and a
      // point with no usable centroid stays at 0.
      if (centroids[c].size() != embeddings[i].size()) continue;
      const double d = squaredDistance(embeddings[i], centroids[c]);
      if (d < best) {
        best = d;
        out[i] = static_cast<int>(c);
      }
    }
  }
  return out;
}

std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<int>& assignments, int k, std::size_t dimension,
                                                 KMeansClustering::SeededRNG& rng) {
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(k), std::vector<double>(dimension, 0.0));
  std::vector<int> counts(static_cast<std::size_t>(k), 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto& sum = sums[static_cast<std::size_t>(assignments[i])];
    for (std::size_t d = 0; d < dimension; ++d) sum[d] += embeddings[i][d];
    ++counts[static_cast<std::size_t>(assignments[i])];
  }
  for (std::size_t c = 0; c < sums.size(); ++c) {
    // An empty cluster is reseeded with a randomly drawn embedding so k centroids survive; the
    // other centroids are plain means and are not rescaled to unit length.
    if (counts[c] == 0) {
      sums[c] = embeddings[static_cast<std::size_t>(rng.below(embeddings.size()))];
    } else {
      for (double& v : sums[c]) v /= counts[c];
    }
  }
  return sums;
}

// One seeded run over embeddings already at unit length, 0 < k < n.
KMeansClustering::Result runNormalized(const std::vector<std::vector<double>>& normalized, int k, int maxIterations,
                                       uint64_t seed) {
  KMeansClustering::SeededRNG rng(seed);
  const std::size_t dimension = normalized.front().size();
  KMeansClustering::Result result;
  result.centroids = initializeCentroids(normalized, k, rng);
  // Because labels start as all zeros, a first assignment that is already all zeros ends the run
  // with the seed centroids.
  result.clusters.assign(normalized.size(), 0);
  // A cap of 0 returns the shuffled seeds with every point labelled 0.
  if (maxIterations == 0) return result;
  for (int i = 0;; ++i) {
    auto assignments = assignToCentroids(normalized, result.centroids);
    if (assignments == result.clusters) return result;
    result.centroids = updateCentroids(normalized, assignments, k, dimension, rng);
    result.clusters = std::move(assignments);
    // From this iteration on, a warning is logged on every further pass.
    if (i >= 81) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // A negative cap never equals i+1, so the loop then runs until assignments stop changing.
    if (i + 1 == maxIterations) return result;
  }
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::below(uint64_t bound) {
  // Unsigned wraparound makes 0-bound equal 2^64-bound, so this is 2^64 mod bound, the count of
  // low words to reject; for bound 3 it is 1. bound must be nonzero.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    // The high word of next()·bound lies in [0, bound); rejecting products whose low word is below
    // the threshold leaves every result with equally many accepted draws.
    if (static_cast<uint64_t>(product) >= threshold) return static_cast<uint64_t>(product >> 64);
  }
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
  auto out = embeddings;
  for (auto& v : out) {
    double s = 0;
    for (double x : v) s += x * x;
    const double norm = std::sqrt(s);
    // Near-zero vectors are left as they are rather than being inflated by a tiny norm.
    if (norm > 1e-10) {
      const double scale = 1.0 / norm;
      for (double& x : v) x *= scale;
    }
  }
  return out;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int numClusters, int maxIterations,
                                                                std::optional<uint64_t> seed) {
  requireUniformDimension(embeddings);
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t d = embeddings.front().size();
  // No clusters requested or zero-length vectors: every point goes to cluster 0 and no centroids
  // are returned.
  if (d == 0 || std::min<int64_t>(static_cast<int64_t>(n), numClusters) <= 0) return {std::vector<int>(n, 0), {}};
  // With at least as many clusters as points, each point is its own cluster and the centroids are
  // the raw, unnormalized inputs.
  if (static_cast<std::size_t>(numClusters) >= n) {
    Result identity;
    identity.clusters.resize(n);
    std::iota(identity.clusters.begin(), identity.clusters.end(), 0);
    identity.centroids = embeddings;
    return identity;
  }
  return runNormalized(normalizeEmbeddings(embeddings), numClusters, maxIterations, seed.value_or(0));
}

double KMeansClustering::inertia(const std::vector<std::vector<double>>& normalized, const Result& result) {
  double total = 0;
  for (std::size_t i = 0; i < normalized.size() && i < result.clusters.size(); ++i) {
    const int c = result.clusters[i];
    if (c < 0 || static_cast<std::size_t>(c) >= result.centroids.size()) continue;
    const auto& centroid = result.centroids[static_cast<std::size_t>(c)];
    // A centroid of another length adds the largest double so that run loses any comparison;
    // out-of-range ids add nothing.
    total += centroid.size() == normalized[i].size() ? squaredDistance(normalized[i], centroid)
                                                     : std::numeric_limits<double>::max();
  }
  return total;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                                                     int numClusters, int maxIterations, int nInit,
                                                                     uint64_t baseSeed) {
  requireUniformDimension(embeddings);
  const std::size_t n = embeddings.size();
  // With no embeddings the size test is already true, so front() is never read on an empty vector.
  if (numClusters < 0 || static_cast<std::size_t>(numClusters) >= n || nInit < 2 || embeddings.front().empty() ||
      numClusters == 0) {
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
  }
  const auto normalized = normalizeEmbeddings(embeddings);
  std::optional<Result> kept;
  double keptInertia = 0;
  for (int r = 0; r < nInit; ++r) {
    // Run r uses baseSeed+r, so run 0 is the same run the single-run path would make for baseSeed.
    auto run = runNormalized(normalized, numClusters, maxIterations, baseSeed + static_cast<uint64_t>(r));
    const double value = inertia(normalized, run);
    if (std::isnan(value)) continue;
    // Strict < keeps the earliest run on equal inertia; runs whose inertia is NaN were skipped
    // above.
    if (!kept || value < keptInertia) {
      kept = std::move(run);
      keptInertia = value;
    }
  }
  // If every run had NaN inertia, one plain run with baseSeed is returned instead.
  return kept ? std::move(*kept) : clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace sonalith
