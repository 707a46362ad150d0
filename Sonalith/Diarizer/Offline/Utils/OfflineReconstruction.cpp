/*
 * Rebuilds timed speaker segments from per-chunk segmentation weights and each chunk's map from
 * local speakers to global clusters. Every chunk frame is projected onto one global frame grid,
 * where activity sums give a speaker count per frame and activation sums rank which clusters fill
 * that count. When enabled, frame runs that have a speaker count but no cluster activation are
 * re-embedded and assigned to the nearest centroid. Open runs per cluster then become segments,
 * which are merged across small same-speaker gaps, filtered by minimum duration and optionally
 * trimmed so they do not overlap. buildSpeakerDatabase averages the final segment embeddings per
 * speaker id.
 */
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

namespace sonalith {

namespace {

// One open run of a cluster. scoreSum adds that cluster's mean activation for each frame, and
// frameCount starts at 1, so the average taken in emit never divides by zero.
struct Accumulator {
  double start = 0;
  double end = 0;
  double scoreSum = 0;
  int64_t frameCount = 0;
};

// NaN maps to 0 because of how std::max and std::min compare.
float clampUnit(double v) { return static_cast<float>(std::min(1.0, std::max(0.0, v))); }

// A stable sort keeps segments with equal starts in their prior order.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const OfflineSpanEmbedder& spanEmbedder) const {
  const double f = segmentation.frameDuration;
  // !(f > 0) also rejects a NaN frame duration.
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(f > 0) || !std::isfinite(f)) return {};

  const auto numChunks = static_cast<std::size_t>(segmentation.numChunks);
  // K is at least 1, so the per-frame arrays have a column even when there are no centroids.
  const auto K = static_cast<int>(std::max<std::size_t>(1, centroids.size()));
  const auto uK = static_cast<std::size_t>(K);
  // A missing or non-finite offset falls back to the window grid.
  std::vector<double> starts(numChunks);
  for (std::size_t k = 0; k < numChunks; ++k) {
    const bool stored = k < segmentation.chunkOffsets.size() && std::isfinite(segmentation.chunkOffsets[k]);
    starts[k] = stored ? segmentation.chunkOffsets[k]
                       : static_cast<double>(k) * config_.segmentation.windowDurationSeconds;
  }
  // T is the end of the latest chunk. For example, with 100 frames, f = 0.02 and starts {0, 1.0},
  // T = 3.0 and F = 150.
  double T = 0;
  for (double s : starts) T = std::max(T, s + static_cast<double>(segmentation.numFrames) * f);
  const auto F = static_cast<std::size_t>(std::max(1.0, std::ceil(T / f)));

  std::vector<std::vector<double>> activationSums(F, std::vector<double>(uK, 0.0));
  std::vector<std::vector<double>> contributions(F, std::vector<double>(uK, 0.0));
  std::vector<double> activity(F, 0.0), coverage(F, 0.0);

  for (std::size_t k = 0; k < numChunks && k < segmentation.speakerWeights.size(); ++k) {
    const FrameRows& weights = segmentation.speakerWeights[k];
    if (weights.rows <= 0) continue;
    // -2 never matches a cluster, so a chunk without a map adds to activity and coverage only.
    const std::vector<int> noClusters(static_cast<std::size_t>(std::max<int64_t>(0, segmentation.numSpeakers)), -2);
    const std::vector<int>& map = k < hardClusters.size() ? hardClusters[k] : noClusters;
    for (int64_t j = 0; j < weights.rows; ++j) {
      const auto w = weights.row(j);
      // Rounds the frame's absolute time to the nearest global frame. For example, a start of 1.0
      // with j = 3 and f = 0.02 gives 53, and the result is clamped into [0, F-1].
      const double position = std::round((starts[k] + static_cast<double>(j) * f) / f);
      const auto g = static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(F - 1)));
      // Keeps the largest weight per cluster, so two local speakers mapped to one cluster count
      // once, not twice.
      std::vector<double> peak(uK, 0.0);
      double total = 0;
      for (std::size_t l = 0; l < w.size(); ++l) {
        // A weight that is not finite counts as silence.
        const double value = std::isfinite(w[l]) ? w[l] : 0.0;
        total += value;
        if (l < map.size() && map[l] >= 0 && map[l] < K && value > peak[static_cast<std::size_t>(map[l])]) {
          peak[static_cast<std::size_t>(map[l])] = value;
        }
      }
      // The activity total includes weights of unmapped speakers. Coverage counts how many chunk
      // frames landed on this grid frame.
      activity[g] += total;
      coverage[g] += 1;
      for (std::size_t c = 0; c < uK; ++c) {
        if (peak[c] > 0) {
          activationSums[g][c] += peak[c];
          contributions[g][c] += 1;
        }
      }
    }
  }

  // A cluster's score at a frame is its peak averaged over only the chunks where that cluster was
  // active.
  std::vector<std::vector<double>> means(F, std::vector<double>(uK, 0.0));
  for (std::size_t g = 0; g < F; ++g) {
    for (std::size_t c = 0; c < uK; ++c) {
      if (contributions[g][c] > 0) means[g][c] = activationSums[g][c] / contributions[g][c];
    }
  }

  // The count is the rounded mean activity per covering chunk, clamped to [0, min(numSpeakers,
  // K)]. For example, activity 2.6 over coverage 2 gives 1.3, which rounds to 1. Frames with no
  // coverage stay at 0.
  std::vector<int> speakerCount(F, 0);
  std::map<int, int64_t> histogram;
  const int64_t maxCount = std::min<int64_t>(segmentation.numSpeakers, K);
  for (std::size_t g = 0; g < F; ++g) {
    if (coverage[g] <= 0) continue;
    const double r = std::nearbyint(activity[g] / coverage[g]);
    speakerCount[g] = static_cast<int>(std::min<double>(static_cast<double>(maxCount), std::max(0.0, r)));
    ++histogram[speakerCount[g]];
  }
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [count, frames] : histogram) {
      if (!text.empty()) text += ", ";
      text += std::to_string(count) + ":" + std::to_string(frames);
    }
    logger_.debug("Speaker-count histogram " + text);
  }

  // Takes the speakerCount clusters with the largest activation sums, breaking ties by lower
  // index. If no cluster has any activation, a nonzero count still picks cluster 0 and the
  // following indices.
  std::vector<std::vector<int>> perFrameClusters(F);
  std::vector<int> order(uK);
  for (std::size_t g = 0; g < F; ++g) {
    if (speakerCount[g] < 1) continue;
    for (int c = 0; c < K; ++c) order[static_cast<std::size_t>(c)] = c;
    const auto& sums = activationSums[g];
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return sums[static_cast<std::size_t>(a)] > sums[static_cast<std::size_t>(b)];
    });
    perFrameClusters[g].assign(order.begin(), order.begin() + std::min(speakerCount[g], K));
  }

  // Re-embedding needs the option enabled, at least one centroid and a callable embedder.
  if (config_.zeroVoteReembed.enabled && !centroids.empty() && spanEmbedder) {
    applyZeroVoteReembed(perFrameClusters, speakerCount, activationSums, f, centroids, spanEmbedder);
  }

  // D is the length of the first centroid. emit uses the cluster's centroid as the embedding, or
  // zeros of length D for an index outside the centroids, and names the speaker "S" followed by c
  // + 1.
  const std::size_t D = centroids.empty() ? 0 : centroids.front().size();
  std::vector<TimedSpeakerSegment> emitted;
  const auto emit = [&](int c, const Accumulator& a, double end) {
    std::vector<float> embedding(D, 0.0f);
    if (static_cast<std::size_t>(c) < centroids.size()) {
      const auto& centroid = centroids[static_cast<std::size_t>(c)];
      embedding.assign(centroid.begin(), centroid.end());
    }
    emitted.emplace_back("S" + std::to_string(c + 1), std::move(embedding), static_cast<float>(a.start),
                         static_cast<float>(end), clampUnit(a.scoreSum / static_cast<double>(a.frameCount)));
  };
  // At each frame, open runs whose cluster is inactive are closed at t, and active clusters either
  // extend their run to t + f or start a new one. The map is ordered by cluster id, so segments
  // closed on the same frame are emitted in id order.
  std::map<int, Accumulator> open;
  for (std::size_t g = 0; g < F; ++g) {
    const double t = static_cast<double>(g) * f;
    const auto& active = perFrameClusters[g];
    const auto isActive = [&](int c) { return std::find(active.begin(), active.end(), c) != active.end(); };
    for (auto it = open.begin(); it != open.end();) {
      if (isActive(it->first)) {
        ++it;
        continue;
      }
      if (it->second.start < t) emit(it->first, it->second, t);
      it = open.erase(it);
    }
    for (int c : active) {
      // A cluster id outside [0, K) scores 0.
      const double score = c >= 0 && c < K ? means[g][static_cast<std::size_t>(c)] : 0.0;
      auto found = open.find(c);
      if (found != open.end()) {
        found->second.end = t + f;
        found->second.scoreSum += score;
        ++found->second.frameCount;
      } else {
        open.emplace(c, Accumulator{t, t + f, score, 1});
      }
    }
  }
  // Runs still open at the end of the grid are emitted with their own end time.
  for (const auto& [c, a] : open) {
    if (a.start < a.end) emit(c, a, a.end);
  }

  // Merging uses the larger of the two configured gap settings, and sanitize then filters the
  // merged list.
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(emitted), gap));
}

// Only segments adjacent after sorting can merge, so another speaker's segment between two runs
// keeps them apart. A negative gap from overlap also merges. Quality is weighted by duration: 2 s
// at 0.8 and 1 s at 0.5 give 0.7.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return segments;
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
    if (next.speakerId == current.speakerId && gap <= gapThreshold) {
      const double d1 = current.endTimeSeconds - current.startTimeSeconds;
      const double d2 = next.endTimeSeconds - next.startTimeSeconds;
      const double q = d1 + d2 > 0 ? (d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2)
                                   : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2;
      current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(q));
    } else {
      merged.push_back(std::move(current));
      current = next;
    }
  }
  merged.push_back(std::move(current));
  return merged;
}

// Drops segments shorter than the larger of the two minimum durations.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::erase_if(segments, [&](const TimedSpeakerSegment& s) { return s.endTimeSeconds - s.startTimeSeconds < minimum; });
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(segments) : segments;
}

// Input must be sorted by start. Each kept segment begins no earlier than the previous kept end,
// so the ends only increase and back() holds the latest end. Quality scales with the fraction
// kept: [1, 3] after a kept end of 2 becomes [2, 3] with half the score. A remainder shorter than
// the minimum is dropped.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> result;
  for (const auto& s : segments) {
    const float a = s.startTimeSeconds, b = s.endTimeSeconds;
    const float start = result.empty() ? a : std::max(a, result.back().endTimeSeconds);
    if (b > start && b - start >= minimum) {
      const float factor = b - a > 0 ? (b - start) / (b - a) : 1.0f;
      const float score = std::max(0.0f, std::min(1.0f, s.qualityScore * factor));
      result.emplace_back(s.speakerId, s.embedding, start, b, score);
    }
  }
  return result;
}

// The first embedding of a speaker fixes the sum's length. Longer later embeddings are truncated,
// yet the sum is still divided by the full segment count.
std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::unordered_map<std::string, std::vector<float>> sums;
  std::unordered_map<std::string, int> counts;
  for (const auto& s : segments) {
    auto [it, added] = sums.try_emplace(s.speakerId, s.embedding);
    if (!added) {
      auto& sum = it->second;
      for (std::size_t k = 0; k < sum.size() && k < s.embedding.size(); ++k) sum[k] += s.embedding[k];
    }
    ++counts[s.speakerId];
  }
  for (auto& [speaker, sum] : sums) {
    const float scale = 1.0f / static_cast<float>(counts[speaker]);
    for (float& v : sum) v *= scale;
  }
  return sums;
}

// Runs are half-open frame ranges [a, b), converted to seconds as a * f and b * f. If embedding or
// assignment fails, the frames keep the clusters chosen earlier. Otherwise every frame in the run
// gets the single chosen cluster, and the log lists the similarity to each centroid.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<int>>& perFrameClusters,
                                                 const std::vector<int>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const OfflineSpanEmbedder& spanEmbedder) const {
  const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                   config_.zeroVoteReembed.minDurationSeconds);
  for (const auto& [a, b] : runs) {
    const double start = static_cast<double>(a) * frameDuration, end = static_cast<double>(b) * frameDuration;
    const std::string span = "Zero-vote re-embed [" + formatFixed(start, 2) + "s\u2013" + formatFixed(end, 2) + "s]: ";
    std::optional<ZeroVoteReembedder::Assignment> chosen;
    if (const auto embedding = spanEmbedder(start, end)) {
      chosen = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
    }
    if (!chosen) {
      logger_.warning(span + "embedding failed; keeping tie-break assignment");
      continue;
    }
    for (int64_t g = a; g < b; ++g) perFrameClusters[static_cast<std::size_t>(g)] = {chosen->clusterIndex};
    std::string cosines;
    for (double s : chosen->similarities) {
      if (!cosines.empty()) cosines += ", ";
      cosines += formatFixed(s, 3);
    }
    logger_.info(span + "assigned S" + std::to_string(chosen->clusterIndex + 1) + " (cosines [" + cosines + "])");
  }
}

}  // namespace sonalith
