/*
 * Tests the offline clustering stack from its parts up: the centroid linkage routine against a
 * brute-force reference, AHC thresholds, speaker count bounds, the seeded k-means and its
 * generator, the chunk-constrained assignment, VBx refinement and its count adjustment, and
 * finally OfflineClustering::cluster, which combines them over TimedEmbedding inputs. Helpers
 * build random normal points, a naive linkage, and four-dimensional voice embeddings whose
 * direction picks a voice. VBx is compared within 1e-9 against cases read from a JSON file.
 * LogCapture checks the warning, error and debug lines each stage emits, so their exact text is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/OfflineClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Linkage/CentroidLinkage.hpp"
#include "Base/JsonFile.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using sonalith::testing::LogCapture;
using Vectors = std::vector<std::vector<double>>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Centroid linkage the slow way: every step merges the globally closest pair of active clusters.
std::vector<double> naiveCentroidLinkage(const Vectors& points) {
  // Cubic-time reference: merged clusters take the next index (n, n + 1, ...) and each step
  // appends a row of lower index, higher index, distance and size.
  const std::size_t n = points.size();
  Vectors centroid = points;
  std::vector<double> size(n, 1.0);
  std::vector<bool> active(n, true);
  std::vector<double> rows;
  // Squared distance between two current centroids, accumulated with fma.
  const auto sq = [&](std::size_t a, std::size_t b) {
    double s = 0;
    for (std::size_t k = 0; k < centroid[a].size(); ++k) s = std::fma(centroid[a][k] - centroid[b][k], centroid[a][k] - centroid[b][k], s);
    return s;
  };
  for (std::size_t step = 0; step + 1 < n; ++step) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t ba = 0, bb = 0;
    for (std::size_t i = 0; i < centroid.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Strict less-than while scanning i upward and j below i keeps the first pair found among
        // equal distances.
        if (active[i] && active[j] && sq(i, j) < best) {
          best = sq(i, j);
          ba = i;
          bb = j;
        }
      }
    }
    std::vector<double> merged(centroid[ba].size());
    for (std::size_t k = 0; k < merged.size(); ++k) {
      // The new centroid is the size-weighted mean, e.g. (0, 0) and (1, 0) of size 1 each merge to
      // (0.5, 0) with size 2.
      merged[k] = (centroid[ba][k] * size[ba] + centroid[bb][k] * size[bb]) / (size[ba] + size[bb]);
    }
    rows.insert(rows.end(), {double(std::min(ba, bb)), double(std::max(ba, bb)), std::sqrt(best), size[ba] + size[bb]});
    // Both parts retire; the merged cluster joins the end of the lists and stays active for later
    // steps.
    active[ba] = active[bb] = false;
    centroid.push_back(merged);
    size.push_back(size[ba] + size[bb]);
    active.push_back(true);
  }
  return rows;
}

// Rows concatenated in order, the row-major layout the linkage routine reads.
std::vector<double> flat(const Vectors& v) {
  std::vector<double> out;
  for (const auto& row : v) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Fixed seeds make the points, and so the expected linkage, repeat across runs.
Vectors randomPoints(uint32_t seed, int n, int dim) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Vectors points(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(dim)));
  for (auto& p : points) {
    for (auto& x : p) x = normal(rng);
  }
  return points;
}

}  // namespace

TEST(CentroidLinkage, StatusCodes) {
  double one[4] = {0, 0, 0, 0};
  double out[16];
  double nanPoints[4] = {0, 1, kNaN, 2};
  // Each row pairs inputs with the expected status: 0 success, 1 null or zero-dimension input, 2
  // sizes reaching 2^31, 3 output capacity below the 4(n − 1) values needed (3 for n = 2), 5 a NaN
  // coordinate.
  struct Row {
    const char* name;
    const double* data;
    double* out;
    uint64_t n, dim, capacity;
    uint32_t status;
  } rows[] = {
      {"null input", nullptr, out, 2, 2, 4, 1},
      {"null output", one, nullptr, 2, 2, 4, 1},
      {"no points, no dimension", one, out, 0, 0, 0, 0},
      {"dimension 0", one, out, 2, 0, 4, 1},
      {"n of 2^31", one, out, uint64_t(1) << 31, 1, ~uint64_t(0), 2},
      {"dim of 2^31", one, out, 2, uint64_t(1) << 31, 4, 2},
      {"(n - 1) x dim reaches 2^31", one, out, 3, uint64_t(1) << 30, 8, 2},
      {"2n reaches 2^31", one, out, uint64_t(1) << 30, 1, ~uint64_t(0), 2},
      {"capacity 4n - 5", one, out, 2, 2, 3, 3},
      {"a NaN coordinate", nanPoints, out, 2, 2, 4, 5},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fastcluster_compute_centroid_linkage(r.data, r.n, r.dim, r.out, r.capacity), r.status) << r.name;
  }
  double untouched[4] = {7, 7, 7, 7};
  // A single point needs no merge row, so capacity 0 succeeds and the output buffer keeps its 7.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(one, 1, 2, untouched, 0), 0u);
  EXPECT_EQ(untouched[0], 7);
}

TEST(CentroidLinkage, ThreePointsMergeTheNearPairThenTheirCentroid) {
  const double points[] = {0, 0, 1, 0, 5, 0};
  std::vector<double> rows(8);
  ASSERT_EQ(fastcluster_compute_centroid_linkage(points, 3, 2, rows.data(), rows.size()), 0u);
  // Points 0 and 1 are 1 apart and merge first into cluster 3 at (0.5, 0); point 2 then joins it
  // at distance 4.5, giving a cluster of 3.
  EXPECT_EQ(rows, (std::vector<double>{0, 1, 1, 2, 2, 3, 4.5, 3}));
}

TEST(CentroidLinkage, MatchesTheNaiveLinkageOnRandomPoints) {
  // The larger set runs long enough for the active rows to be packed several times, with
  // neither n nor the dimension a multiple of the batch sizes.
  struct Case {
    uint32_t seed;
    int n, dim;
  };
  for (const auto [seed, n, dim] : {Case{1, 60, 5}, Case{2, 60, 5}, Case{3, 60, 5}, Case{4, 150, 13}}) {
    const auto points = randomPoints(seed, n, dim);
    const auto data = flat(points);
    const auto merges = static_cast<std::size_t>(n - 1);
    std::vector<double> rows(4 * merges);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), uint64_t(n), uint64_t(dim), rows.data(), rows.size()), 0u);
    const auto naive = naiveCentroidLinkage(points);
    for (std::size_t r = 0; r < merges; ++r) {
      // Indices and sizes must match exactly; heights only within a relative 1e-12.
      EXPECT_EQ(rows[4 * r], naive[4 * r]) << "seed " << seed << " row " << r;
      EXPECT_EQ(rows[4 * r + 1], naive[4 * r + 1]) << "seed " << seed << " row " << r;
      EXPECT_NEAR(rows[4 * r + 2], naive[4 * r + 2], 1e-12 * std::max(1.0, std::abs(naive[4 * r + 2])))
          << "seed " << seed << " row " << r;
      EXPECT_EQ(rows[4 * r + 3], naive[4 * r + 3]) << "seed " << seed << " row " << r;
    }
  }
}

TEST(AHCClustering, Rows) {
  const double half = 2 * std::asin(0.25);  // unit vectors at this angle lie 0.5 apart
  const std::vector<double> a{1, 0}, b{std::cos(half), std::sin(half)};
  // Distances follow direction only: same-direction vectors lie 0 apart and a zero vector lies 1
  // from any unit vector, and a height equal to the threshold still merges; with a NaN threshold,
  // a and {2, 0} share a direction and so still share id 0.
  struct Row {
    const char* name;
    Vectors vectors;
    double threshold;
    std::vector<int> ids;
  } rows[] = {
      {"no vectors", {}, 0.6, {}},
      {"one vector", {a}, 0.6, {0}},
      {"first vector empty", {{}, {}, {}}, 0.6, {0, 0, 0}},
      {"0.5 apart, threshold 0.6", {a, b}, 0.6, {0, 0}},
      {"0.5 apart, threshold 0.4", {a, b}, 0.4, {0, 1}},
      {"height equal to the threshold merges", {{1, 0}, {-1, 0}}, 2.0, {0, 0}},
      {"opposite vectors below 2", {{1, 0}, {-1, 0}}, 1.999, {0, 1}},
      {"same direction at threshold 0", {{1, 1}, {2, 2}, {4, 4}}, 0.0, {0, 0, 0}},
      {"threshold NaN keeps distinct vectors apart", {a, b, {2, 0}}, kNaN, {0, 1, 0}},
      {"threshold 3 is clamped to 2", {{1, 0}, {-1, 0}, {0, 1}}, 3.0, {0, 0, 0}},
      {"zero vector lies 1 from a unit vector", {{0, 0}, {3, 0}}, 0.99, {0, 1}},
      {"zero vector merges at threshold 1", {{0, 0}, {3, 0}}, 1.0, {0, 0}},
      {"ids in order of first appearance", {{0, 1}, {1, 0}, {0, 2}, {2, 0}}, 0.5, {0, 1, 0, 1}},
      {"a NaN vector: one cluster each", {a, {kNaN, 0}, b}, 0.6, {0, 1, 2}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(AHCClustering().cluster(r.vectors, r.threshold), r.ids) << r.name;
  }
}

TEST(AHCClustering, ThresholdAndFailureLogs) {
  LogCapture log("OfflineAHC");
  // Each call triggers one log line, in the order of the expected list; the NaN vector call logs
  // the linkage routine's status 5 as an error.
  AHCClustering().cluster({{1, 0}, {0, 1}}, kNaN);
  AHCClustering().cluster({{1, 0}, {0, 1}}, 3.0);
  AHCClustering().cluster({{1, 0}, {0, 1}}, -0.1);
  AHCClustering().cluster({{1, 0}, {kNaN, 1}}, 0.5);
  EXPECT_EQ(log.lines(), (std::vector<LogCapture::Line>{
                             {LogLevel::warning, "Clustering threshold is NaN; disabling AHC merging"},
                             {LogLevel::warning, "Clustering threshold 3.0 outside [0, 2]; clamping"},
                             {LogLevel::warning, "Clustering threshold -0.1 outside [0, 2]; clamping"},
                             {LogLevel::error, "fastcluster failed with status 5"},
                         }));
}

TEST(SpeakerCountConstraints, ResolveRows) {
  // lo and hi are the resolved bounds; in these rows numSpeakers is set exactly when the bounds
  // meet.
  struct Row {
    const char* name;
    int n;
    std::optional<int> exact, min, max;
    int lo, hi;
    std::optional<int> numSpeakers;
  } rows[] = {
      {"nothing given", 5, {}, {}, {}, 1, 5, {}},
      {"exact above the count", 2, 3, {}, {}, 2, 2, 2},
      {"minimum above maximum", 10, {}, 4, 2, 2, 2, 2},
      {"minimum 0", 5, {}, 0, {}, 1, 5, {}},
      {"no embeddings", 0, {}, {}, {}, 1, 1, 1},
  };
  for (const auto& r : rows) {
    // Example: n = 2 with exact 3 clamps to 2 speakers; n = 0 still yields bounds of 1 and 1.
    const auto c = SpeakerCountConstraints::resolve(r.n, r.exact, r.min, r.max);
    EXPECT_EQ(c.minSpeakers, r.lo) << r.name;
    EXPECT_EQ(c.maxSpeakers, r.hi) << r.name;
    EXPECT_EQ(c.numSpeakers, r.numSpeakers) << r.name;
  }
  LogCapture log("SpeakerCountConstraints");
  SpeakerCountConstraints::resolve(10, {}, 4, 2);
  EXPECT_TRUE(log.has(LogLevel::warning, "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
  EXPECT_TRUE(log.has(LogLevel::debug, "Resolved constraints: numSpeakers=2, min=2, max=2"));
}

TEST(KMeansClustering, SeededDrawsFollowTheLinearCongruentialGenerator) {
  // Multiplier and increment of the generator; the state starts at 0 and next returns the state
  // after each step.
  const uint64_t a = 6364136223846793005ULL, c = 1442695040888963407ULL;
  KMeansClustering::SeededRNG rng;
  uint64_t state = 0;
  for (int i = 0; i < 4; ++i) {
    state = state * a + c;
    EXPECT_EQ(rng.next(), state);
  }
  // Below a bound: the high half of the 128-bit product, redrawn only in the rejection zone.
  KMeansClustering::SeededRNG bounded;
  state = 0;
  for (uint64_t bound : {10ULL, 3ULL, 1000003ULL, 1ULL}) {
    state = state * a + c;
    const unsigned __int128 product = static_cast<unsigned __int128>(state) * bound;
    // The low half is at least 2^64 mod bound, computed as (0 − bound) % bound in unsigned
    // arithmetic, so no draw here is rejected and each bounded draw uses exactly one step.
    ASSERT_GE(static_cast<uint64_t>(product), (0 - bound) % bound);
    EXPECT_EQ(bounded.below(bound), static_cast<uint64_t>(product >> 64)) << bound;
  }
}

TEST(KMeansClustering, Rows) {
  const Vectors raw{{3, 0}, {0, 2}, {5, 5}};
  // With k equal to the number of points, each point forms its own cluster and the centroids equal
  // the input points.
  const auto identity = KMeansClustering::clusterWithCentroids(raw, 3, 100);
  EXPECT_EQ(identity.clusters, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(identity.centroids, raw);

  const Vectors groups{{1, 0.1}, {0.1, 1}, {2, 0.1}, {0.1, 3}, {5, 0.2}, {0.2, 4}};
  // Seed 7 splits the x-leaning from the y-leaning points, and a second run with that seed repeats
  // it exactly.
  const auto first = KMeansClustering::clusterWithCentroids(groups, 2, 100, 7);
  EXPECT_EQ(first.clusters[0], first.clusters[2]);
  EXPECT_EQ(first.clusters[0], first.clusters[4]);
  EXPECT_EQ(first.clusters[1], first.clusters[3]);
  EXPECT_NE(first.clusters[0], first.clusters[1]);
  const auto again = KMeansClustering::clusterWithCentroids(groups, 2, 100, 7);
  EXPECT_EQ(again.clusters, first.clusters);
  EXPECT_EQ(again.centroids, first.centroids);
  // Leaving the seed out behaves as seed 0.
  const auto absent = KMeansClustering::clusterWithCentroids(groups, 2, 100);
  const auto zero = KMeansClustering::clusterWithCentroids(groups, 2, 100, 0);
  EXPECT_EQ(absent.clusters, zero.clusters);
  EXPECT_EQ(absent.centroids, zero.centroids);

  // No iteration: the zero assignment with the initial (normalized) centroids.
  const auto none = KMeansClustering::clusterWithCentroids(groups, 2, 0, 7);
  EXPECT_EQ(none.clusters, std::vector<int>(6, 0));
  ASSERT_EQ(none.centroids.size(), 2u);
  // The initial centroids have unit length.
  EXPECT_NEAR(std::hypot(none.centroids[0][0], none.centroids[0][1]), 1.0, 1e-12);

  // Zero and near-zero vectors are left as they are.
  EXPECT_EQ(KMeansClustering::normalizeEmbeddings({{0, 0}, {1e-11, 0}, {4, 0}}),
            (Vectors{{0, 0}, {1e-11, 0}, {1, 0}}));
  // Zero vectors stay zero, so each centroid is either the zero vector or the normalized (1, 0)
  // direction.
  const auto zeros = KMeansClustering::clusterWithCentroids({{0, 0}, {4, 0}, {0, 0}, {5, 0}, {0, 0}}, 4, 100, 3);
  for (const auto& centroid : zeros.centroids) {
    EXPECT_TRUE(centroid == (std::vector<double>{0, 0}) || std::abs(centroid[0] - 1) < 1e-12);
  }

  // Empty vectors, k of 0 and no points give all-zero or empty assignments instead of throwing.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 2, 10).clusters, (std::vector<int>{0, 0}));
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(groups, 0, 10).clusters, std::vector<int>(6, 0));
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10).clusters.empty());
}

TEST(OfflineClusterers, RefuseEmbeddingsOfUnequalLength) {
  const std::vector<Vectors> ragged = {
      {{1, 0, 0}, {0, 1}},             // shorter after the first
      {{1, 0}, {0, 1}, {1, 0, 0, 1}},  // longer after the first
      {{}, {1, 0}, {0, 1}},            // empty first
      {{1, 0}, {0, 1}, {1, 1}, {}},    // empty last
  };
  for (const auto& vectors : ragged) {
    // Every clusterer rejects mismatched lengths with std::invalid_argument, including an empty
    // vector at the start or the end.
    EXPECT_THROW(AHCClustering().cluster(vectors, 0.5), std::invalid_argument) << vectors.size();
    EXPECT_THROW(KMeansClustering::clusterWithCentroids(vectors, 2, 10, 1), std::invalid_argument) << vectors.size();
    EXPECT_THROW(KMeansClustering::clusterWithCentroidsNInit(vectors, 2, 10, 3, 1), std::invalid_argument)
        << vectors.size();
  }
}

TEST(KMeansClustering, RestartsKeepTheEarliestSeedOfLeastInertia) {
  const auto points = randomPoints(11, 40, 4);
  const auto normalized = KMeansClustering::normalizeEmbeddings(points);
  std::optional<KMeansClustering::Result> best;
  double bestInertia = 0;
  // Runs seeds 5 to 14 by hand, replacing the best only on strictly lower inertia, so ties keep
  // the earlier seed.
  for (uint64_t seed = 5; seed < 15; ++seed) {
    auto run = KMeansClustering::clusterWithCentroids(points, 3, 100, seed);
    const double inertia = KMeansClustering::inertia(normalized, run);
    if (!best || inertia < bestInertia) {
      best = run;
      bestInertia = inertia;
    }
  }
  // Ten restarts from seed 5 must pick that same run; one restart equals a single run with seed 5.
  const auto kept = KMeansClustering::clusterWithCentroidsNInit(points, 3, 100, 10, 5);
  EXPECT_EQ(kept.clusters, best->clusters);
  EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(points, 3, 100, 1, 5).clusters,
            KMeansClustering::clusterWithCentroids(points, 3, 100, 5).clusters);
}

TEST(ConstrainedClusterAssignment, Rows) {
  // Rows sharing a chunk id compete: each cluster goes to at most one of them, for the highest
  // total score, and a row left without a cluster gets -2.
  struct Row {
    const char* name;
    Vectors scores;
    std::vector<int64_t> chunks;
    std::vector<int> expected;
  } rows[] = {
      {"empty", {}, {}, {}},
      {"the best total wins", {{0.9, 0.8}, {0.7, 0.1}}, {0, 0}, {1, 0}},
      {"three in a chunk, two clusters", {{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.9}}, {4, 4, 4}, {0, -2, 1}},
      {"one per chunk takes its best", {{0.9, 0.8}, {0.7, 0.1}, {0.2, 0.3}}, {0, 1, 2}, {0, 0, 1}},
      {"a NaN score counts below every finite one", {{kNaN, 0.5}, {0.4, 0.6}}, {1, 1}, {1, 0}},
  };
  // Examples: in the best-total row the swap scores 0.8 + 0.7 = 1.5 against 0.9 + 0.1 = 1.0; with
  // three rows, 0.9 + 0.9 = 1.8 beats 0.8 + 0.9 = 1.7, leaving the middle row at -2; in the NaN
  // row 0.5 + 0.4 beats a sum holding NaN.
  for (const auto& r : rows) EXPECT_EQ(ConstrainedClusterAssignment::assign(r.scores, r.chunks), r.expected) << r.name;
}

TEST(VBxClustering, MatchesTheFloat64Reference) {
  // Each case supplies the VBx settings, psi, features, initial clusters and the expected gamma,
  // pi and ELBO trace.
  const auto reference = *readJsonFile(parlune::testing::testDataDir() / "offline-clustering" / "vbx.json");
  for (const auto& c : reference["cases"]) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.vbx.maxIterations = c["maxIterations"];
    config.vbx.convergenceTolerance = c["tolerance"];
    config.clustering.warmStartFa = c["Fa"];
    config.clustering.warmStartFb = c["Fb"];
    const VBxClustering vbx(config, c["psi"].get<std::vector<double>>());
    const auto out = vbx.refine(c["features"].get<Vectors>(), c["initialClusters"].get<std::vector<int>>());
    const auto gamma = c["gamma"].get<Vectors>();
    const auto pi = c["pi"].get<std::vector<double>>();
    const auto elbos = c["elbos"].get<std::vector<double>>();
    ASSERT_EQ(out.gamma.size(), gamma.size());
    ASSERT_EQ(out.pi.size(), pi.size());
    ASSERT_EQ(out.elbos.size(), elbos.size());
    // Responsibilities and weights must match within 1e-9 absolute, ELBOs within 1e-9 relative to
    // their size.
    for (std::size_t t = 0; t < gamma.size(); ++t) {
      for (std::size_t s = 0; s < pi.size(); ++s) EXPECT_NEAR(out.gamma[t][s], gamma[t][s], 1e-9);
    }
    for (std::size_t s = 0; s < pi.size(); ++s) EXPECT_NEAR(out.pi[s], pi[s], 1e-9);
    for (std::size_t i = 0; i < elbos.size(); ++i) EXPECT_NEAR(out.elbos[i], elbos[i], 1e-9 * std::max(1.0, std::abs(elbos[i])));
    EXPECT_EQ(out.numClusters, static_cast<int>(pi.size()));
  }
}

TEST(VBxClustering, Rows) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  const Vectors features{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  {
    LogCapture log("OfflineVBx");
    const VBxClustering vbx(config, {1, 1, 1});
    // No frames gives zero clusters without a log line, while frames of length zero log an error
    // and return empty outputs.
    EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
    EXPECT_TRUE(log.lines().empty());
    const auto empty = vbx.refine({{}, {}}, {0, 1});
    EXPECT_TRUE(empty.gamma.empty() && empty.hardClusters.empty());
    EXPECT_TRUE(log.has(LogLevel::error, "VBx received empty feature vectors"));
  }
  {
    // No initial clusters gives one cluster of weight 1 owning every frame; equal initial ids
    // likewise collapse to cluster 0.
    const auto out = VBxClustering(config, {1, 1, 1}).refine(features, {});
    EXPECT_EQ(out.numClusters, 1);
    EXPECT_EQ(out.pi, std::vector<double>{1.0});
    EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{0, 0, 0, 0}}));
    for (const auto& row : out.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
    EXPECT_EQ(VBxClustering(config, {1, 1, 1}).refine(features, {3, 3, 3, 3}).hardClusters[0], std::vector<int>(4, 0));
  }
  {
    // Ids beyond S − 1 and below 0 are clamped; without iterations the smoothed warm start comes back.
    config.vbx.maxIterations = 0;
    // With no iterations the warm start comes back: a logit of 7 on each frame's initial cluster,
    // softmaxed over 4 clusters, gives e^7 / (e^7 + 3) there and 1 / (e^7 + 3) elsewhere, with
    // uniform pi.
    const auto out = VBxClustering(config, {1, 1, 1}).refine(features, {0, 5, -1, 1});
    EXPECT_EQ(out.numClusters, 4);
    EXPECT_EQ(out.hardClusters[0], (std::vector<int>{0, 3, 0, 1}));
    EXPECT_TRUE(out.elbos.empty());
    EXPECT_EQ(out.pi, std::vector<double>(4, 0.25));
    const double e7 = std::exp(7.0);
    EXPECT_NEAR(out.gamma[0][0], e7 / (e7 + 3), 1e-15);
    EXPECT_NEAR(out.gamma[0][1], 1 / (e7 + 3), 1e-15);
    config.vbx.maxIterations = 1;
    // A tolerance of 1e300 stops after the first ELBO; with the default tolerance this input stops
    // after two.
    config.vbx.convergenceTolerance = 1e300;
    EXPECT_EQ(VBxClustering(config, {1, 1, 1}).refine(features, {0, 1, 0, 1}).elbos.size(), 1u);
    config.vbx.maxIterations = 20;
    EXPECT_EQ(VBxClustering(config, {1, 1, 1}).refine(features, {0, 1, 0, 1}).elbos.size(), 2u);
  }
  {
    LogCapture log("OfflineVBx");
    config = OfflineDiarizerConfig::defaultConfig();
    const auto unit = VBxClustering(config, {1, 1, 1}).refine(features, {0, 1, 0, 1});
    // A psi of length 2 for 3-dimensional features falls back to identity and matches the results
    // of unit psi.
    const auto fallback = VBxClustering(config, {2, 2}).refine(features, {0, 1, 0, 1});
    EXPECT_TRUE(log.has(LogLevel::warning, "PLDA psi dimension (2) mismatches rho dimension (3); falling back to identity"));
    EXPECT_EQ(fallback.gamma, unit.gamma);
    EXPECT_EQ(fallback.elbos, unit.elbos);
  }
}

TEST(VBxClustering, RangeErrorsAreProcessingFailures) {
  const auto message = [](int64_t t, int64_t s, int64_t d) {
    try {
      // Only the sizes matter: with every array empty, one count of 2^31 must still produce that
      // count's range message.
      VBxClustering::runVBx({}, t, d, {}, {}, s, 1, 1e-4, 0.07, 0.8, 7.0);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const int64_t big = int64_t(1) << 31;
  EXPECT_NE(message(big, 1, 1).find("VBx frame count exceeds supported range"), std::string::npos);
  EXPECT_NE(message(1, big, 1).find("VBx speaker count exceeds supported range"), std::string::npos);
  EXPECT_NE(message(1, 1, big).find("VBx feature dimension exceeds supported range"), std::string::npos);
}

TEST(VBxOutput, ClusterCountsAndBounds) {
  VBxOutput out;
  out.numClusters = 4;
  // Without pi the active count is numClusters.
  EXPECT_EQ(out.activeClusterCount(), 4);
  out.pi = {0.5, 1e-7, 2e-7, kNaN, 0.3};
  // Of the five weights, 0.5 and 0.3 count, NaN does not, and only one of 1e-7 and 2e-7 passes the
  // cutoff.
  EXPECT_EQ(out.activeClusterCount(), 3);
  out.gamma = {{0.2, 0.8}, {0.9, 0.1}, {0.5, 0.5}, {}};
  // Non-empty rows vote for their largest responsibility, here clusters 1 and 0; the tied row adds
  // no new cluster and the empty row none.
  EXPECT_EQ(out.assignedClusterCount(), 2);
  out.gamma = {{}};
  // With no usable row the count falls back to the three active weights.
  EXPECT_EQ(out.assignedClusterCount(), 3);

  const auto bounds = SpeakerCountConstraints::resolve(10, {}, 2, 3);
  const Vectors training = randomPoints(5, 10, 4);
  {
    LogCapture log("OfflineVBx");
    VBxOutput five;
    five.pi = {0.2, 0.2, 0.2, 0.2, 0.2};
    five.numClusters = 5;
    five.gamma.assign(10, std::vector<double>(5, 0.0));
    // Each frame t belongs fully to cluster t mod 5, so five clusters are assigned, above the [2,
    // 3] bounds.
    for (std::size_t t = 0; t < 10; ++t) five.gamma[t][t % 5] = 1;
    const auto adjusted = VBxClustering::applyConstraints(five, training, bounds);
    EXPECT_TRUE(log.has(LogLevel::info, "Speaker count 5 outside bounds [2, 3]; re-clustering to 3"));
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.numClusters, 3);
    EXPECT_EQ(adjusted.originalClusterCount, 5);
    EXPECT_EQ(adjusted.centroids.size(), 3u);
    EXPECT_EQ(adjusted.gamma, five.gamma);
    // Re-clustering runs k-means with 10 restarts from seed 0 on the training vectors to the upper
    // bound, and leaves gamma as it was.
    EXPECT_EQ(adjusted.hardClusters[0], KMeansClustering::clusterWithCentroidsNInit(training, 3, 100, 10, 0).clusters);
    EXPECT_FALSE(VBxClustering::applyConstraints(five, training, std::nullopt).wasAdjusted);
  }
  {
    // One assigned cluster lies outside, so it counts although two weights are active.
    VBxOutput one;
    one.pi = {0.6, 0.4};
    one.numClusters = 2;
    // Every frame favours cluster 0, so only one cluster is assigned, below the minimum of 2, and
    // the count rises to 2.
    one.gamma.assign(10, {0.9, 0.1});
    const auto adjusted = VBxClustering::applyConstraints(one, training, bounds);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.originalClusterCount, 1);
    // One frame switching to cluster 1 brings the assigned count to 2, inside the bounds.
    one.gamma[0] = {0.1, 0.9};
    EXPECT_FALSE(VBxClustering::applyConstraints(one, training, bounds).wasAdjusted);
  }
}

namespace {

// A local speaker of a chunk whose embedding and rho point along `voice` (0–3), slightly tilted.
TimedEmbedding voiceEmbedding(int64_t chunk, int64_t speaker, int voice, double tilt = 0.05) {
  // Every component starts at tilt × (chunk mod 3) before the voice component is set to 1, so
  // chunks 0, 3 and 6 point exactly along their voice; rho is 6 times the embedding.
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256.assign(4, static_cast<float>(tilt * static_cast<double>(chunk % 3)));
  e.embedding256[static_cast<std::size_t>(voice)] = 1.0f;
  e.rho128.assign(4, 0.0);
  for (std::size_t k = 0; k < 4; ++k) e.rho128[k] = 6.0 * e.embedding256[k];
  return e;
}

SegmentationOutput shape(int64_t chunks, int64_t speakers) {
  SegmentationOutput s;
  s.numChunks = chunks;
  s.numSpeakers = speakers;
  // Ten frames of 0.1 s per chunk.
  s.numFrames = 10;
  s.frameDuration = 0.1;
  return s;
}

OfflineClusteringOutcome run(const std::vector<TimedEmbedding>& embeddings, const OfflineDiarizerConfig& config,
                             int64_t chunks = 8, int64_t speakers = 3) {
  // A psi of four ones matches the four-dimensional rho.
  return OfflineClustering::cluster(embeddings, shape(chunks, speakers), config, {1, 1, 1, 1}, AppLogger("OfflineDiarizer"));
}

}  // namespace

TEST(OfflineClustering, OneEmbeddingIsItsOwnCentroid) {
  const auto e = voiceEmbedding(0, 1, 2);
  const auto outcome = run({e}, OfflineDiarizerConfig::defaultConfig());
  EXPECT_EQ(outcome.assignments, std::vector<int>{0});
  EXPECT_EQ(outcome.vbx.numClusters, 1);
  ASSERT_EQ(outcome.centroids.size(), 1u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(outcome.centroids[0][k], e.embedding256[k], 1e-12);
  // Local speaker 1 of chunk 0 maps to cluster 0; the other two speakers, having no embedding, get
  // -2.
  EXPECT_EQ(outcome.chunkTable[0], (std::vector<int>{-2, 0, -2}));
}

TEST(OfflineClustering, NonFiniteEmbeddingsStayOutOfTrainingButGetAnAssignment) {
  LogCapture log("OfflineDiarizer");
  std::vector<TimedEmbedding> embeddings{voiceEmbedding(0, 0, 0), voiceEmbedding(0, 1, 1), voiceEmbedding(1, 0, 0),
                                         voiceEmbedding(1, 1, 1), voiceEmbedding(2, 0, 0)};
  embeddings[4].embedding256[3] = std::numeric_limits<float>::quiet_NaN();
  const auto outcome = run(embeddings, OfflineDiarizerConfig::defaultConfig());
  // The NaN embedding is left out of training but is still assigned a cluster afterwards.
  EXPECT_TRUE(log.has(LogLevel::debug, "Clustering will use 4/5 embeddings (NaN filtered)"));
  EXPECT_EQ(outcome.centroids.size(), 2u);
  ASSERT_EQ(outcome.assignments.size(), 5u);
  EXPECT_NE(outcome.assignments[0], outcome.assignments[1]);
  EXPECT_EQ(outcome.assignments[0], outcome.assignments[2]);
  EXPECT_EQ(outcome.assignments[1], outcome.assignments[3]);
  EXPECT_GE(outcome.assignments[4], 0);

  log.clear();
  for (auto& e : embeddings) e.embedding256[0] = std::numeric_limits<float>::infinity();
  const auto all = run(embeddings, OfflineDiarizerConfig::defaultConfig());
  // Only NaN is filtered: infinite values keep all five embeddings in training.
  EXPECT_TRUE(log.has(LogLevel::debug, "Clustering will use 5/5 embeddings (NaN filtered)"));
  EXPECT_EQ(all.assignments.size(), 5u);
}

TEST(OfflineClustering, AnExactCountReclustersByKMeansAndAssignsPlainly) {
  // Four voices, two local speakers of a chunk at a time; two speakers asked for.
  std::vector<TimedEmbedding> embeddings;
  for (int64_t chunk = 0; chunk < 8; ++chunk) {
    embeddings.push_back(voiceEmbedding(chunk, 0, static_cast<int>(chunk % 4)));
    embeddings.push_back(voiceEmbedding(chunk, 1, static_cast<int>((chunk + 2) % 4)));
  }
  auto config = OfflineDiarizerConfig::defaultConfig();
  // By default the four voices give four centroids.
  EXPECT_EQ(run(embeddings, config).centroids.size(), 4u);
  config.clustering.numSpeakers = 2;
  const auto outcome = run(embeddings, config);
  EXPECT_TRUE(outcome.vbx.wasAdjusted);
  EXPECT_EQ(outcome.vbx.originalClusterCount, 4);
  EXPECT_EQ(outcome.centroids, outcome.vbx.centroids);
  EXPECT_EQ(outcome.centroids.size(), 2u);
  Vectors features;
  for (const auto& e : embeddings) features.emplace_back(e.embedding256.begin(), e.embedding256.end());
  // With an exact count the centroids come from the k-means adjustment, and each embedding goes to
  // its best centroid without the chunk constraint.
  EXPECT_EQ(outcome.assignments, OfflineClustering::assignEmbeddings(features, outcome.centroids));
}

TEST(OfflineClustering, LocalSpeakersOfOneChunkGetDistinctClusters) {
  // Chunk 3 holds two local speakers nearest voice 0 and a third one: three speakers, two clusters.
  std::vector<TimedEmbedding> embeddings{voiceEmbedding(0, 0, 0), voiceEmbedding(0, 1, 1), voiceEmbedding(1, 0, 0),
                                         voiceEmbedding(1, 1, 1), voiceEmbedding(2, 0, 0, 0.0)};
  auto near0 = voiceEmbedding(3, 0, 0);
  auto alsoNear0 = voiceEmbedding(3, 1, 0, 0.2);
  auto third = voiceEmbedding(3, 2, 1);
  embeddings.insert(embeddings.end(), {near0, alsoNear0, third});
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.clustering.threshold = 0.5;
  auto outcome = run(embeddings, config);
  ASSERT_EQ(outcome.centroids.size(), 2u);
  const std::vector<int> chunk3(outcome.assignments.begin() + 5, outcome.assignments.end());
  // Three local speakers compete for two clusters, so exactly one gets -2, and the chunk 3 row of
  // the table agrees.
  EXPECT_EQ(std::count(chunk3.begin(), chunk3.end(), -2), 1) << ::testing::PrintToString(chunk3);
  EXPECT_EQ(std::count(chunk3.begin(), chunk3.end(), 0) + std::count(chunk3.begin(), chunk3.end(), 1), 2);
  for (std::size_t l = 0; l < 3; ++l) EXPECT_EQ(outcome.chunkTable[3][l], chunk3[l]);

  // Dropping the third speaker leaves two speakers near voice 0 in chunk 3: the constraint still
  // gives them different clusters, and without it both take the same one.
  embeddings.resize(7);
  outcome = run(embeddings, config);
  EXPECT_NE(outcome.assignments[5], outcome.assignments[6]);
  EXPECT_NE(outcome.assignments[5], -2);
  EXPECT_NE(outcome.assignments[6], -2);

  config.clustering.constrainedAssignment = false;
  outcome = run(embeddings, config);
  EXPECT_EQ(outcome.assignments[5], outcome.assignments[6]);
}

TEST(OfflineClustering, CentroidRulesAndTheChunkTable) {
  EXPECT_TRUE(OfflineClustering::computeCentroids({}, VBxOutput{}, {}).empty());
  // Clusters are ordered by id, 2 before 5: (0, 2) alone, then the mean of (1, 0) and (3, 0).
  EXPECT_EQ(OfflineClustering::computeCentroidsFromClusters({{1, 0}, {3, 0}, {0, 2}}, {5, 5, 2}),
            (Vectors{{0, 2}, {2, 0}}));
  // A cluster list whose length differs from the vector count gives no centroids.
  EXPECT_TRUE(OfflineClustering::computeCentroidsFromClusters({{1, 0}}, {0, 1}).empty());
  // The fallback is one centroid, the mean of all vectors.
  EXPECT_EQ(OfflineClustering::computeFallbackCentroids({{1, 0}, {3, 2}}), (Vectors{{2, 1}}));
  // Only active speakers, gamma-weighted over positive weights.
  VBxOutput vbx;
  vbx.gamma = {{1, 0, 0}, {0.5, 0, 0.5}};
  vbx.pi = {0.75, 0, 0.25};
  // Speaker 1 has weight 0 and is dropped; speaker 0's centroid is (2·1 + 0·0.5, 0·1 + 2·0.5) /
  // 1.5 = (4/3, 2/3), speaker 2's is (0, 2).
  EXPECT_EQ(OfflineClustering::computeCentroids({{2, 0}, {0, 2}}, vbx, {0, 0}), (Vectors{{4.0 / 3, 2.0 / 3}, {0, 2}}));
  // One centroid: everything in cluster 0; a NaN score never wins.
  EXPECT_EQ(OfflineClustering::assignEmbeddings({{1, 0}, {0, 1}}, {{1, 1}}), (std::vector<int>{0, 0}));
  EXPECT_EQ(OfflineClustering::assignEmbeddings({{kNaN, 0}, {0, 1}}, {{1, 0}, {0, 1}}), (std::vector<int>{0, 1}));
  EXPECT_EQ(OfflineClustering::assignEmbeddings({{1, 0}}, {}), (std::vector<int>{0}));
  // A zero vector, an empty vector or a centroid of other length scores 0, while (4, 0) against
  // (2, 0) scores 1.
  EXPECT_EQ(OfflineClustering::centroidScores({{0, 0}, {4, 0}, {}}, {{2, 0}, {1}}),
            (Vectors{{0, 0}, {1, 0}, {0, 0}}));

  std::vector<TimedEmbedding> embeddings{voiceEmbedding(0, 0, 0), voiceEmbedding(5, 0, 0), voiceEmbedding(1, 3, 0),
                                         voiceEmbedding(1, 1, 0), voiceEmbedding(1, 1, 1), voiceEmbedding(0, 2, 1)};
  // Entries outside 2 chunks or 3 speakers, or with a cluster id of 2 or more, are skipped; the
  // second entry for chunk 1, speaker 1 overwrites the first, so that slot holds 1.
  const auto table = OfflineClustering::buildChunkAssignments(shape(2, 3), embeddings, {1, 1, 1, 0, 1, 2}, 2);
  EXPECT_EQ(table, (std::vector<std::vector<int>>{{1, -2, -2}, {-2, 1, -2}}));
}
