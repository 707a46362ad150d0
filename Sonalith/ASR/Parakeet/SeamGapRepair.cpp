/*
 * Recovers speech lost in long gaps between consecutive tokens of a chunk's decode. Gaps that are
 * long enough and hold enough loud frames are re-decoded in a model-sized window with fresh
 * decoder state. Tokens inside the gap are trimmed of repeats of the neighbouring anchor tokens,
 * and of leading pieces that are not splice-safe, before being merged back. Up to kPasses passes
 * run, each over the merged result of the last, with kMaxAttempts gaps tried in all and each gap
 * start tried once. The speech threshold can come from adaptiveSpeechRmsThreshold, which reads the
 * whole recording.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/ASR/Parakeet/PieceText.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {
namespace {

namespace pt = piece_text;
// Samples per encoder frame; the timing below counts 0.08 s per frame.
constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int kMaxAttempts = 32;
constexpr int kPasses = 3;
constexpr int64_t kAnchorFrames = 6;

// Divides by the full frame length rather than by frame.size().
float frameRms(const std::vector<float>& frame) {
  float sum = 0;
  for (float s : frame) sum += s * s;
  return std::sqrt(sum / static_cast<float>(kFrame));
}

// An unknown id or an empty piece counts as content. Otherwise one scalar that is neither
// punctuation nor symbol is enough: "," is not content, while the marker alone (a symbol) is not
// either.
bool isContent(const Vocabulary& vocabulary, int id) {
  auto it = vocabulary.find(id);
  if (it == vocabulary.end() || it->second.empty()) return true;
  auto cs = pt::scalars(it->second);
  return std::any_of(cs.begin(), cs.end(), [](char32_t c) { return !pt::isPunctuation(c) && !pt::isSymbol(c); });
}

// Equal ids match; otherwise both pieces must be known and equal once lowercased, so "▁The"
// matches "▁the".
bool sameWord(const Vocabulary& vocabulary, int a, int b) {
  if (a == b) return true;
  auto ia = vocabulary.find(a);
  auto ib = vocabulary.find(b);
  if (ia == vocabulary.end() || ib == vocabulary.end()) return false;
  return pt::lowercased(ia->second) == pt::lowercased(ib->second);
}

std::string seconds(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2fs", value);
  return buffer;
}

}  // namespace

// Frames whose samples are all zero are skipped, so digital silence does not pull the percentile
// down. With no other frames the ceiling 0.008 is returned.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
  std::vector<float> values;
  std::vector<float> buffer;
  for (int64_t begin = 0; begin + kFrame <= totalSamples; begin += kFrame) {
    const std::span<const float> frame = readInto(buffer, begin, kFrame);
    float sum = 0;
    for (float s : frame) sum += s * s;
    if (sum == 0) continue;
    values.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
  }
  if (values.empty()) return 0.008f;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // The index is floor(n·0.75) capped at n−1: n=10 gives index 7, and n=1 gives index 0. A p75 of
  // 0.02 gives 0.006, and a p75 of 0.05 gives 0.015, which is clamped to 0.008.
  const float p75 = values[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.75))];
  return std::clamp(p75 * 0.3f, 0.0005f, 0.008f);
}

double ChunkProcessor::speechLikeSeconds(int64_t from, int64_t to, float threshold) const {
  int64_t count = 0;
  // Only whole frames inside [from, to) are counted, so 10 loud frames report 0.8 s.
  for (int64_t begin = from; begin + kFrame <= to; begin += kFrame) {
    if (frameRms(read(begin, kFrame)) > threshold) ++count;
  }
  return static_cast<double>(count) * 0.08;
}

ChunkTokens ChunkProcessor::repairSeamGaps(const ChunkTokens& input, AsrManager& manager, const RepairOptions& o,
                                           const Vocabulary& vocabulary, std::stop_token stop) const {
  // With fewer than two tokens there is no gap between neighbours.
  if (input.size() < 2) return input;
  // Example: minGapSeconds 0.4 gives 5 frames, and anything shorter than 0.16 s still needs 2.
  const int64_t minGapFrames = std::max<int64_t>(static_cast<int64_t>(o.minGapSeconds / 0.08), 2);
  // The window is rounded down to whole frames and never shorter than one frame.
  const int64_t windowSamples = std::max<int64_t>((o.maxModelSamples - 160) / kFrame * kFrame, kFrame);
  std::set<int64_t> attempted;
  int attempts = 0;
  ChunkTokens tokens = input;

  // Each window starts from cleared decoder state and is zero-padded to the model's input size.
  // globalFrameOffset carries the window's frame offset into inference, and the gap filter below
  // compares the returned timestamps with chunk frame indexes. A result with no tokens, or with
  // token, timestamp and confidence arrays of unequal length, yields nothing.
  auto decodeWindow = [&](int64_t start, int64_t end) {
    TdtDecoderState state = TdtDecoderState::make(o.decoderLayers);
    state.clear();
    const int64_t n = end - start;
    std::vector<float> samples = read(start, n);
    if (n < o.maxModelSamples) samples.resize(static_cast<size_t>(o.maxModelSamples), 0.0f);
    AsrManager::InferenceOptions options;
    options.originalLength = n;
    options.actualAudioFrames = static_cast<int>(std::ceil(static_cast<double>(n) / static_cast<double>(kFrame)));
    options.isLastChunk = start + windowSamples >= totalSamples;
    options.globalFrameOffset = static_cast<int>(start / kFrame);
    options.language = o.language;
    auto result = manager.executeMLInferenceWithTimings(samples, state, options, stop);
    const TdtHypothesis& h = result.hypothesis;
    ChunkTokens out;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) return out;
    if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) return out;
    const bool durations = h.tokenDurations.size() == h.ySequence.size();
    for (size_t k = 0; k < h.ySequence.size(); ++k) {
      out.push_back({h.ySequence[k], h.timestamps[k], h.tokenConfidences[k], durations ? h.tokenDurations[k] : 0});
    }
    return out;
  };

  for (int pass = 0; pass < kPasses; ++pass) {
    ChunkTokens found;
    const auto count = static_cast<int64_t>(tokens.size());
    // Tokens are not changed during a pass, so indexes j and j+1 stay valid.
    for (int64_t j = 0; j + 1 < count; ++j) {
      if (attempts >= kMaxAttempts) break;
      throwIfCancelled(stop);
      const ChunkToken& here = tokens[static_cast<size_t>(j)];
      // The gap begins after the token's duration, which counts as at least one frame.
      const int64_t gapStart = here.timestamp + std::max<int64_t>(here.duration, 1);
      const int64_t next = tokens[static_cast<size_t>(j + 1)].timestamp;
      if (next - gapStart < minGapFrames) continue;
      // Gap starts are remembered across passes. One is recorded only after it passes the speech
      // test below.
      if (attempted.count(gapStart)) continue;
      const int64_t startSample = gapStart * kFrame;
      const int64_t endSample = std::min(totalSamples, next * kFrame);
      if (startSample >= endSample) continue;
      // At least half a second of frames must exceed the threshold.
      if (speechLikeSeconds(startSample, endSample, o.speechRmsThreshold) < 0.5) continue;
      attempted.insert(gapStart);

      // Anchors: the nearest content tokens on either side of the gap.
      int64_t left = 0;
      // Searches back to index 1 and falls back to token 0. The right search stops at count−2 and
      // falls back to the last token.
      for (int64_t a = j; a >= 1; --a) {
        if (isContent(vocabulary, tokens[static_cast<size_t>(a)].token)) {
          left = a;
          break;
        }
      }
      int64_t right = count - 1;
      for (int64_t a = j + 1; a <= count - 2; ++a) {
        if (isContent(vocabulary, tokens[static_cast<size_t>(a)].token)) {
          right = a;
          break;
        }
      }
      const ChunkToken& leftAnchor = tokens[static_cast<size_t>(left)];
      const ChunkToken& rightAnchor = tokens[static_cast<size_t>(right)];

      // The window is first placed at the gap's start, then centred on the gap. The first
      // placement that leaves any tokens wins.
      const int64_t candidates[2] = {startSample, (startSample + endSample) / 2 - windowSamples / 2};
      for (int64_t c : candidates) {
        // Clamped so the window fits the recording, then aligned down to a frame. A recording
        // shorter than the window starts at 0.
        const int64_t start = std::max<int64_t>(0, std::min(c, totalSamples - windowSamples)) / kFrame * kFrame;
        const int64_t end = std::min(totalSamples, start + windowSamples);
        if (start >= end) continue;
        ChunkTokens kept;
        for (const auto& t : decodeWindow(start, end)) {
          // Strictly inside the gap: neither at gapStart nor in the last frame before the next
          // token.
          if (gapStart < t.timestamp && t.timestamp < next - 1) kept.push_back(t);
        }
        auto dropFront = [&](auto predicate) {
          size_t k = 0;
          while (k < kept.size() && predicate(kept[k])) ++k;
          kept.erase(kept.begin(), kept.begin() + static_cast<long>(k));
        };
        // The splice must begin with a splice-safe id.
        if (o.spliceSafeTokenIds) {
          dropFront([&](const ChunkToken& t) { return !o.spliceSafeTokenIds->count(t.token); });
        }
        // The window may decode again the word just before the gap. For example, a left anchor
        // "▁the" at frame 100 drops a leading "▁The" at 104.
        dropFront([&](const ChunkToken& t) {
          return sameWord(vocabulary, t.token, leftAnchor.token) &&
                 std::abs(t.timestamp - leftAnchor.timestamp) <= kAnchorFrames;
        });
        // The same applies at the back for a repeat of the right anchor within kAnchorFrames.
        while (!kept.empty() && sameWord(vocabulary, kept.back().token, rightAnchor.token) &&
               std::abs(rightAnchor.timestamp - kept.back().timestamp) <= kAnchorFrames) {
          kept.pop_back();
        }
        // After the trimming, leading pieces are dropped again while they are not splice-safe or
        // are known non-empty pieces of punctuation or symbols only. An empty vocabulary, or an
        // unknown or empty piece, stops this trimming.
        if (o.spliceSafeTokenIds) {
          dropFront([&](const ChunkToken& t) {
            if (!o.spliceSafeTokenIds->count(t.token)) return true;
            if (vocabulary.empty()) return false;
            auto it = vocabulary.find(t.token);
            if (it == vocabulary.end() || it->second.empty()) return false;
            return !isContent(vocabulary, t.token);
          });
        }
        if (kept.empty()) continue;
        logger.info("Seam-gap repair: recovered " + std::to_string(kept.size()) + " tokens in " +
                    seconds(static_cast<double>(gapStart) * 0.08) + "\xE2\x80\x93" +
                    seconds(static_cast<double>(next) * 0.08) + " gap");
        // Recovered tokens are held until the pass ends, because inserting them now would shift
        // the indexes being walked.
        found.insert(found.end(), kept.begin(), kept.end());
        break;
      }
      // Counted once per gap, whichever placements were decoded.
      ++attempts;
    }
    // A pass that recovers nothing ends the repair. Otherwise the stable sort keeps existing
    // tokens ahead of recovered ones that share a timestamp, and the next pass can find gaps
    // between them.
    if (found.empty()) break;
    tokens.insert(tokens.end(), found.begin(), found.end());
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  }
  return tokens;
}

}  // namespace sonalith
