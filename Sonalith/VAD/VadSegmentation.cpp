// Offline speech segmentation of VadManager: hysteresis over the chunk probabilities with
// minimum speech and silence, forced splits at the best silence seen so far, and padding
// shared between neighbouring ranges.
#include <algorithm>
#include <cmath>

#include "Sonalith/VAD/VadManager.hpp"

namespace sonalith {

namespace {

// A silence gap recorded while speech is open: its first sample, its length in samples and the
// lowest probability seen inside it.
struct CandidateSilence {
  int64_t start = 0;
  int64_t duration = 0;
  float minProbability = 1.0f;
};

// The silence to cut at: the longest that dipped to the split threshold, else the longest
// (or the most recent) of all. The earliest wins among equally long ones.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates,
                                            const VadSegmentationConfig& config) {
  const CandidateSilence* chosen = nullptr;
  for (const auto& c : candidates) {
    // Inclusive, and the strict duration comparison keeps the earliest of equally long candidates.
    if (c.minProbability <= config.silenceThresholdForSplit && (!chosen || c.duration > chosen->duration)) chosen = &c;
  }
  if (!chosen && !candidates.empty()) {
    if (config.useMaxPossibleSilenceAtMaxSpeech) {
      for (const auto& c : candidates) {
        if (!chosen || c.duration > chosen->duration) chosen = &c;
      }
    } else {
      chosen = &candidates.back();
    }
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

}  // namespace

// Probability i describes chunk i starting at sample i × 4096. The result is sorted, padded
// [start, end) sample ranges within the recording.
std::vector<std::pair<int64_t, int64_t>> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                              int64_t audioLengthSamples,
                                                                              float threshold,
                                                                              const VadSegmentationConfig& config) const {
  using Range = std::pair<int64_t, int64_t>;
  std::vector<Range> speeches;
  if (probabilities.empty()) return speeches;

  const int64_t L = audioLengthSamples;
  const float T = threshold;
  const float N = config.effectiveNegativeThreshold(T);
  const int64_t minSpeech = vadSecondsToSamples(config.minSpeechDuration);
  const int64_t pad = vadSecondsToSamples(config.speechPadding);
  const int64_t minSilence = vadSecondsToSamples(config.minSilenceDuration);
  const int64_t minSilenceAtMax = vadSecondsToSamples(config.minSilenceAtMaxSpeech);
  std::optional<int64_t> maxSpeech;
  if (!std::isinf(config.maxSpeechDuration)) {
    // Leaves room for one chunk and both paddings: the defaults give 224000 - 4096 - 3200 = 216704
    // samples.
    maxSpeech = std::max<int64_t>(0, vadSecondsToSamples(config.maxSpeechDuration) - chunkSize - 2 * pad);
  }

  bool triggered = false;
  int64_t start = 0;
  std::optional<int64_t> tempEnd;
  std::optional<float> lowest;
  std::vector<CandidateSilence> candidates;
  std::optional<int64_t> finalFrom;  // an open speech running to the end of the recording

  const std::size_t count = probabilities.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Uses the chunk's start sample, whereas the streaming machine uses the end of the input.
    const int64_t cur = static_cast<int64_t>(i) * chunkSize;
    const float p = probabilities[i];
    const bool last = i + 1 == count;

    if (p >= T) {
      // Recorded only when speech resumes; with the default 1568-sample minimum, any gap of one
      // whole chunk (4096) qualifies.
      if (tempEnd && cur - *tempEnd > minSilenceAtMax) {
        candidates.push_back({*tempEnd, cur - *tempEnd, lowest.value_or(1.0f)});
      }
      tempEnd.reset();
      lowest.reset();
      if (!triggered) {
        // Speech on the final chunk alone becomes an open range to the end, still subject to
        // minSpeech below.
        if (last) {
          finalFrom = cur;
          break;
        }
        triggered = true;
        start = cur;
        continue;
      }
    }
    if (!triggered) continue;  // p < T here; on the last chunk the loop ends

    int64_t silenceLength = 0;
    // Forced split: cut at the chosen silence's start, or at this chunk when none was recorded.
    if (maxSpeech && cur - start > *maxSpeech) {
      const auto chosen = chooseSplit(candidates, config);
      const int64_t cut = chosen ? chosen->start : cur;
      if (start < cut && cut - start >= minSpeech) speeches.emplace_back(start, std::min(L, cut));
      candidates.clear();
      // If the chosen silence ended before this chunk, speech continues from that silence's end;
      // otherwise detection disarms.
      if (chosen && chosen->start + chosen->duration < cur) {
        const int64_t silenceEnd = chosen->start + chosen->duration;
        start = silenceEnd;
        if (p < N) {
          tempEnd = cur;
          lowest = p;
          silenceLength = 0;  // straight to the minimum-silence check below
        } else {
          tempEnd.reset();
          lowest.reset();
          if (last) finalFrom = silenceEnd;
          continue;
        }
      } else {
        triggered = false;
        tempEnd.reset();
        lowest.reset();
        continue;
      }
    } else {
      // At or above N the chunk is not silence; a silence start from an earlier chunk is kept
      // while p stays below T.
      if (p >= N) {
        if (last) finalFrom = start;
        continue;
      }
      if (!tempEnd) tempEnd = cur;
      lowest = lowest ? std::min(*lowest, p) : p;
      silenceLength = cur - *tempEnd;
    }

    // With the default 12000 samples, silence must start at least three chunks (12288) before the
    // current one.
    if (silenceLength < minSilence) {
      if (last) finalFrom = start;
      continue;
    }
    // Speech ends where the silence began; shorter than minSpeech is discarded.
    if (start < *tempEnd && *tempEnd - start >= minSpeech) speeches.emplace_back(start, std::min(L, *tempEnd));
    triggered = false;
    tempEnd.reset();
    lowest.reset();
    candidates.clear();
  }

  // An open range is kept only if at least minSpeech samples remain before L.
  if (finalFrom && *finalFrom < L && L - *finalFrom >= minSpeech) speeches.emplace_back(*finalFrom, L);
  if (speeches.empty()) return speeches;

  speeches.front().first = std::max<int64_t>(0, speeches.front().first - pad);
  for (std::size_t i = 0; i + 1 < speeches.size(); ++i) {
    auto& current = speeches[i];
    auto& next = speeches[i + 1];
    const int64_t gap = next.first - current.second;
    // Neighbours split a narrow gap: with pad 1600 a 2000-sample gap gives each side 1000, while a
    // 5000-sample gap gives each a full 1600.
    const int64_t share = gap < 2 * pad ? gap / 2 : pad;
    current.second = std::min(current.second + share, L);
    next.first = std::max<int64_t>(0, next.first - share);
  }
  speeches.back().second = std::min(speeches.back().second + pad, L);

  std::vector<Range> result;
  result.reserve(speeches.size());
  for (auto [s, e] : speeches) {
    s = std::clamp<int64_t>(s, 0, L);
    e = std::clamp<int64_t>(e, s, L);
    // Clamping can empty a range, and empty ranges are dropped.
    if (s < e) result.emplace_back(s, e);
  }
  return result;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  std::vector<VadSegment> segments;
  if (results.empty() || totalSamples <= 0) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  // The same speech threshold derivation as the streaming path, so both use the same T and N.
  const float threshold = config.speechThreshold(config_.defaultThreshold);
  for (auto [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
    start = std::clamp<int64_t>(start, 0, totalSamples);
    end = std::clamp<int64_t>(end, start, totalSamples);
    segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  // Runs the model over the whole recording with state threaded between chunks.
  const auto results = processAudioSamples(samples);
  return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> pieces;
  const auto count = static_cast<int64_t>(samples.size());
  for (const auto& segment : segmentSpeech(samples, config)) {
    // Converts seconds back to samples by truncation, clamped to the input so slicing stays in
    // range.
    int64_t start = std::clamp<int64_t>(static_cast<int64_t>(segment.startTime * sampleRate), 0, count);
    int64_t end = std::clamp<int64_t>(static_cast<int64_t>(segment.endTime * sampleRate), start, count);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

}  // namespace sonalith
