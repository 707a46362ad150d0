#pragma once

#include <vector>

#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// The timed embeddings of a run to speakers: training selection, agglomerative warm start, VBx
// with the speaker-count bounds, centroids, per-chunk assignment and the chunk table.
struct OfflineClusteringOutcome {
  std::vector<int> assignments;                // per embedding: a cluster, or −2
  std::vector<std::vector<double>> centroids;  // 256-dimensional, index = cluster
  std::vector<std::vector<int>> chunkTable;    // chunk → local speaker → cluster or −2
  VBxOutput vbx;
  double seconds = 0;  // the clustering clock
};

namespace OfflineClustering {

// Never throws; `logger` is the manager's. `psi` is the PLDA psi VBx reads.
OfflineClusteringOutcome cluster(const std::vector<TimedEmbedding>& timedEmbeddings,
                                 const SegmentationOutput& segmentation, const OfflineDiarizerConfig& config,
                                 const std::vector<double>& psi, const AppLogger& logger);

std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                  const VBxOutput& vbxOutput, const std::vector<int>& initialClusters);
std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<int>& clusters);
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);
std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                const std::vector<std::vector<double>>& centroids);
std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                  const std::vector<std::vector<double>>& centroids);
std::vector<std::vector<int>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                    const std::vector<TimedEmbedding>& timedEmbeddings,
                                                    const std::vector<int>& assignments, std::size_t clusterCount);

}  // namespace OfflineClustering

}  // namespace sonalith
