#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// (start, end) in seconds → a fresh embedding of that span, or nothing when it fails.
using OfflineSpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

// The clustered windows laid onto one frame grid, cut into merged, overlap-free speaker turns.
class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config)
      : config_(std::move(config)), logger_("OfflineReconstruction") {}

  // `hardClusters`: chunk → local speaker → cluster (anything outside the centroids: none).
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const OfflineSpanEmbedder& spanEmbedder = {}) const;
  // Each speaker's mean segment embedding.
  std::unordered_map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
  void applyZeroVoteReembed(std::vector<std::vector<int>>& perFrameClusters, const std::vector<int>& speakerCountPerFrame,
                            const std::vector<std::vector<double>>& activationSums, double frameDuration,
                            const std::vector<std::vector<double>>& centroids,
                            const OfflineSpanEmbedder& spanEmbedder) const;

  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace sonalith
