/*
 * Turns per-chunk speaker embeddings into cluster assignments. Embeddings with only finite values
 * form the training set; agglomerative clustering gives a warm start that VBx refines on the rho
 * vectors, optionally under speaker-count constraints. Centroids are then taken from the VBx
 * result or the warm-start clusters, and every embedding, including the filtered ones, is scored
 * against them by cosine similarity and assigned. The assignments are finally laid out as a
 * chunk-by-speaker table.
 */
#include "Sonalith/Diarizer/Offline/Clustering/OfflineClustering.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith::OfflineClustering {

namespace {

// A vector whose squared length is not positive, such as all zeros, comes back unchanged, so its
// dot products with anything are 0.
std::vector<double> unitOrSelf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  if (s <= 0) return v;
  const double scale = 1.0 / std::sqrt(s);
  std::vector<double> out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = v[k] * scale;
  return out;
}

}  // namespace

std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const auto& e = timedEmbeddings[i].embedding256;
    if (std::all_of(e.begin(), e.end(), [](float v) { return std::isfinite(v); })) indices.push_back(i);
  }
  // If no embedding is fully finite, every index is used so clustering still gets input; an empty
  // list stays empty.
  if (indices.empty()) {
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) indices.push_back(i);
  }
  return indices;
}

std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<int>& clusters) {
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  // The ordered map makes centroid j the mean of the j-th smallest cluster id, not the j-th id to
  // appear; with ids 0..k-1 index and id coincide. Each sum takes its length from the cluster's
  // first member.
  std::map<int, std::pair<std::vector<double>, int>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto [it, added] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    for (std::size_t k = 0; k < it->second.first.size() && k < embeddings[i].size(); ++k) {
      it->second.first[k] += embeddings[i][k];
    }
    ++it->second.second;
  }
  std::vector<std::vector<double>> centroids;
  for (auto& [id, entry] : sums) {
    for (double& v : entry.first) v /= entry.second;
    centroids.push_back(std::move(entry.first));
  }
  return centroids;
}

std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                  const VBxOutput& vbxOutput, const std::vector<int>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  // Centroids from an adjusted VBx result take precedence; after them come gamma-weighted means,
  // then hard-cluster means.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    const std::size_t D = trainingEmbeddings.front().size();
    const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
    std::vector<std::vector<double>> centroids;
    for (std::size_t s = 0; s < vbxOutput.pi.size(); ++s) {
      // Only speakers whose pi exceeds the epsilon get a centroid, and the negated test also skips
      // NaN. Each centroid is a gamma-weighted mean: gammas 0.5 and 1.0 on vectors a and b give
      // (0.5a + b) / 1.5.
      if (!(vbxOutput.pi[s] > VBxOutput::activeClusterEpsilon)) continue;
      std::vector<double> sum(D, 0.0);
      double weight = 0;
      for (std::size_t t = 0; t < rows; ++t) {
        const double g = s < vbxOutput.gamma[t].size() ? vbxOutput.gamma[t][s] : 0.0;
        if (!(g > 0)) continue;
        for (std::size_t k = 0; k < D && k < trainingEmbeddings[t].size(); ++k) sum[k] += g * trainingEmbeddings[t][k];
        weight += g;
      }
      if (weight > 0) {
        for (double& v : sum) v /= weight;
      } else {
        // An active speaker with no positive gamma keeps an all-zero centroid, which scores 0
        // against every embedding.
        std::fill(sum.begin(), sum.end(), 0.0);
      }
      centroids.push_back(std::move(sum));
    }
    if (!centroids.empty()) return centroids;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings) {
  // One centroid, the mean of all features, so every embedding later lands in cluster 0.
  if (embeddings.empty()) return {};
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& e : embeddings) {
    for (std::size_t k = 0; k < mean.size() && k < e.size(); ++k) mean[k] += e[k];
  }
  for (double& v : mean) v /= static_cast<double>(embeddings.size());
  return {std::move(mean)};
}

std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                const std::vector<std::vector<double>>& centroids) {
  std::vector<std::vector<double>> units;
  units.reserve(centroids.size());
  for (const auto& c : centroids) units.push_back(unitOrSelf(c));
  std::vector<std::vector<double>> scores;
  scores.reserve(embeddingFeatures.size());
  for (const auto& e : embeddingFeatures) {
    const auto u = unitOrSelf(e);
    std::vector<double> row(units.size(), 0.0);
    for (std::size_t j = 0; j < units.size(); ++j) {
      // An empty embedding or one of another length keeps score 0 for that centroid.
      if (u.empty() || u.size() != units[j].size()) continue;
      double dot = 0;
      for (std::size_t k = 0; k < u.size(); ++k) dot += u[k] * units[j][k];
      row[j] = dot;
    }
    scores.push_back(std::move(row));
  }
  return scores;
}

std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                  const std::vector<std::vector<double>>& centroids) {
  if (centroids.empty()) return std::vector<int>(embeddingFeatures.size(), 0);
  std::vector<int> out;
  out.reserve(embeddingFeatures.size());
  for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
    // Ties keep the lowest index, and since NaN never compares greater, an all-NaN row goes to
    // cluster 0.
    double best = -std::numeric_limits<double>::infinity();
    int index = 0;
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (row[j] > best) {
        best = row[j];
        index = static_cast<int>(j);
      }
    }
    out.push_back(index);
  }
  return out;
}

std::vector<std::vector<int>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                    const std::vector<TimedEmbedding>& timedEmbeddings,
                                                    const std::vector<int>& assignments, std::size_t clusterCount) {
  const auto chunks = static_cast<std::size_t>(std::max<int64_t>(0, segmentation.numChunks));
  const auto speakers = std::max<int64_t>(0, segmentation.numSpeakers);
  // Slots start at -2; an embedding whose chunk, speaker or cluster id is out of range leaves its
  // slot so, and a later embedding for the same slot overwrites an earlier one.
  std::vector<std::vector<int>> table(chunks, std::vector<int>(static_cast<std::size_t>(speakers), -2));
  for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const auto& e = timedEmbeddings[i];
    const int a = assignments[i];
    if (e.chunkIndex >= 0 && static_cast<std::size_t>(e.chunkIndex) < chunks && e.speakerIndex >= 0 &&
        e.speakerIndex < speakers && a >= 0 && static_cast<std::size_t>(a) < clusterCount) {
      table[static_cast<std::size_t>(e.chunkIndex)][static_cast<std::size_t>(e.speakerIndex)] = a;
    }
  }
  return table;
}

OfflineClusteringOutcome cluster(const std::vector<TimedEmbedding>& timedEmbeddings,
                                 const SegmentationOutput& segmentation, const OfflineDiarizerConfig& config,
                                 const std::vector<double>& psi, const AppLogger& logger) {
  std::vector<std::vector<double>> features, rho;
  features.reserve(timedEmbeddings.size());
  rho.reserve(timedEmbeddings.size());
  // All embeddings are converted, not just the training ones, because every one is assigned at the
  // end.
  for (const auto& e : timedEmbeddings) {
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
  }
  // The timer starts after the copies, so seconds covers training selection through the chunk
  // table.
  const auto start = std::chrono::steady_clock::now();

  const auto training = selectTrainingEmbeddings(timedEmbeddings);
  std::vector<std::vector<double>> trainingFeatures, trainingRho;
  for (std::size_t i : training) {
    trainingFeatures.push_back(features[i]);
    trainingRho.push_back(rho[i]);
  }
  logger.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timedEmbeddings.size()) +
               " embeddings (NaN filtered)");

  std::vector<int> warmStart;
  // One training embedding is trivially cluster 0; none leaves the warm start empty, which skips
  // VBx below.
  if (training.size() == 1) warmStart = {0};
  if (training.size() >= 2) warmStart = AHCClustering().cluster(trainingFeatures, config.clustering.threshold);

  OfflineClusteringOutcome outcome;
  if (!trainingRho.empty() && !warmStart.empty()) {
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config.clustering;
    // Constraints are resolved only when some speaker-count option is set, against the number of
    // training embeddings.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<int>(training.size()), c.numSpeakers, c.minSpeakers,
                                                     c.maxSpeakers);
    }
    // VBx refines the agglomerative labels from the rho vectors and psi; the constraints are then
    // applied using the 256-value features.
    const auto refined = VBxClustering(config, psi).refine(trainingRho, warmStart);
    outcome.vbx = VBxClustering::applyConstraints(refined, trainingFeatures, constraints);
  } else {
    // Without VBx the warm start is the single hard-cluster row, and the count is its largest id
    // plus one, or 0 when empty.
    outcome.vbx.hardClusters = {warmStart};
    outcome.vbx.numClusters = warmStart.empty() ? 0 : *std::max_element(warmStart.begin(), warmStart.end()) + 1;
  }

  std::vector<int64_t> chunkIndices;
  chunkIndices.reserve(timedEmbeddings.size());
  for (const auto& e : timedEmbeddings) chunkIndices.push_back(e.chunkIndex);

  // Centroids come from training features only; if none result, the mean of all features becomes
  // the one centroid.
  outcome.centroids = computeCentroids(trainingFeatures, outcome.vbx, warmStart);
  if (outcome.centroids.empty()) outcome.centroids = computeFallbackCentroids(features);

  // The constrained solver gets the full cosine score matrix and each embedding's chunk, but only
  // when enabled, with at least two centroids and a VBx result that was not adjusted; otherwise
  // each embedding takes its best-scoring centroid.
  if (config.clustering.constrainedAssignment && !outcome.vbx.wasAdjusted && outcome.centroids.size() >= 2) {
    outcome.assignments = ConstrainedClusterAssignment::assign(centroidScores(features, outcome.centroids), chunkIndices);
  } else {
    outcome.assignments = assignEmbeddings(features, outcome.centroids);
  }
  // The centroid count bounds which assignments count as valid table entries.
  outcome.chunkTable = buildChunkAssignments(segmentation, timedEmbeddings, outcome.assignments, outcome.centroids.size());
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (outcome.assignments.empty()) {
    logger.debug("Clustering completed in " + formatDouble(outcome.seconds) + "s with no assignments");
  } else {
    // The ordered map logs cluster ids in ascending order.
    std::map<int, int> histogram;
    for (int a : outcome.assignments) ++histogram[a];
    logger.debug("Clustering completed in " + formatDouble(outcome.seconds) + "s with " +
                 std::to_string(outcome.centroids.size()) +
                 " centroids (assignment histogram: " + formatHistogram(histogram) + ")");
  }
  return outcome;
}

}  // namespace sonalith::OfflineClustering
