/*
 * Transcribes one window of audio and trims its tokens against the output already produced. Given
 * previous tokens and their frames, the window is re-decoded from a fresh decoder state. Tokens
 * are emitted only after the start of the last earlier word, less a margin.
 * reconcileFinalWindowSeam then settles that word and the window's leading tokens. Finally,
 * removeDuplicateTokenSequence drops a leading overlap with the remaining earlier tokens. It uses
 * a tighter frame tolerance when re-decoding. Tokens, timestamps and confidences are trimmed by
 * the same counts.
 */
#include <algorithm>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/WindowSeam.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {
namespace {

// Frame counts: the emission margin below the anchor, then the seam's jitter and tolerance.
constexpr int kEmitAfterMarginFrames = 5;
constexpr int kSeamJitterFrames = 5;
constexpr int kSeamFrameTolerance = 10;
constexpr int64_t kDedupMaxOverlap = 12;
// The tolerance for re-decoded windows is tighter than the one for continued windows.
constexpr int64_t kDedupToleranceRedecoded = 10;
constexpr int64_t kDedupToleranceContinued = 25;

// Unknown ids, or no vocabulary at all, give an empty piece, so the result stays index-aligned
// with the tokens.
std::vector<std::string> piecesOf(const std::vector<int>& tokens, const Vocabulary* vocabulary) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (int t : tokens) {
    auto it = vocabulary ? vocabulary->find(t) : Vocabulary::const_iterator{};
    out.push_back(vocabulary && it != vocabulary->end() ? it->second : std::string());
  }
  return out;
}

// Converts window-local frames to global ones, narrowed back to int.
std::vector<int> shifted(const std::vector<int>& frames, int64_t offset) {
  std::vector<int> out(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) out[i] = static_cast<int>(frames[i] + offset);
  return out;
}

template <typename T>
void dropFront(std::vector<T>& v, size_t n) {
  // n is clamped to the size.
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

}  // namespace

AsrManager::ChunkTranscription AsrManager::transcribeChunk(std::span<const float> samples,
                                                           TdtDecoderState& decoderState,
                                                           const std::vector<int>& previousTokens,
                                                           const std::optional<std::vector<int>>& previousTokenTimestamps,
                                                           int64_t globalFrameOffset, bool isLastChunk,
                                                           std::optional<Language> language, std::stop_token stop) {
  const int64_t window = ASRConstants::maxModelSamples;
  // A longer window would not fit the models' fixed input.
  if (static_cast<int64_t>(samples.size()) > window) throw ASRError::invalidAudioData();
  requireFiniteSamples(samples, static_cast<double>(config_.sampleRate));

  FrameAlignedAudio aligned = frameAlignedAudio(samples, previousTokens.empty());
  // The frame-aligned length is kept before zero-padding to the fixed window, and is passed on as
  // originalLength.
  const int64_t actualLength = aligned.frameAlignedLength;
  aligned.samples.resize(static_cast<size_t>(window), 0.0f);

  const auto vocabulary = this->vocabulary();
  const bool redecode = !previousTokens.empty() && previousTokenTimestamps.has_value();
  std::optional<size_t> k;
  std::optional<int> emitAfter;
  if (redecode) {
    const std::vector<int>& frames = *previousTokenTimestamps;
    // The anchor is the latest previous frame. When the frames line up with the tokens and a
    // trailing word start exists, it is that word's first frame instead.
    int64_t anchor = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
    if (frames.size() == previousTokens.size()) {
      k = trailingWordStartIndex(piecesOf(previousTokens, vocabulary.get()));
      if (k) anchor = frames[*k];
    }
    // This is window-local: an anchor of 130, offset 100 and margin 5 give 25. It is never below
    // 0.
    emitAfter = static_cast<int>(std::max<int64_t>(0, anchor - globalFrameOffset - kEmitAfterMarginFrames));
    // Decoded afresh so the window does not lean on the cut word's decoder history.
    decoderState = TdtDecoderState::make(decoderLayerCount());
  }

  InferenceOptions options;
  options.originalLength = actualLength;
  options.isLastChunk = isLastChunk;
  // Frames come back window-local, so emitAfter, though a local frame, is passed as the global
  // threshold. Timestamps are shifted to global later.
  options.globalFrameOffset = 0;
  options.language = language;
  options.emitTokensAfterGlobalFrame = emitAfter;
  if (redecode) options.initialTimeIndexOverride = 0;
  InferenceResult result = executeMLInferenceWithTimings(aligned.samples, decoderState, options, stop);
  const TdtHypothesis& h = result.hypothesis;

  ChunkTranscription out;
  out.tokens = h.ySequence;
  out.timestamps = h.timestamps;
  out.confidences = h.tokenConfidences;
  out.encoderSequenceLength = result.encoderSequenceLength;

  // These are copies, since the seam step below cuts them to k.
  std::vector<int> prev = previousTokens;
  std::optional<std::vector<int>> prevFrames = previousTokenTimestamps;
  // Without a trailing word start there is no seam to settle; only the dedup below applies.
  if (redecode && k) {
    const std::vector<int> currentGlobal = shifted(out.timestamps, globalFrameOffset);
    const std::vector<int> suppressedGlobal = shifted(h.suppressedTimestamps, globalFrameOffset);
    const auto seam = reconcileFinalWindowSeam(
        prev, *prevFrames, *k, out.tokens, currentGlobal, piecesOf(out.tokens, vocabulary.get()),
        piecesOf(prev, vocabulary.get()), piecesOf(h.suppressedTokens, vocabulary.get()), suppressedGlobal,
        kSeamJitterFrames, kSeamFrameTolerance);
    if (seam.droppedCurrent > 0) {
      const auto dc = static_cast<size_t>(seam.droppedCurrent);
      dropFront(out.tokens, dc);
      dropFront(out.timestamps, dc);
      dropFront(out.confidences, dc);
    }
    // The last earlier word was settled above; leave it out of the repeat search.
    prev.resize(*k);
    prevFrames->resize(*k);
    if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0) {
      logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) + " trailing previous token(s), " +
                    std::to_string(seam.droppedCurrent) + " leading current token(s)");
    }
    out.droppedPreviousTokens = seam.droppedPrevious;
  }

  // Skipped when either side is empty. Global current frames are supplied only when previous
  // frames exist.
  if (!prev.empty() && !out.tokens.empty()) {
    std::optional<std::vector<int>> currentGlobal;
    if (prevFrames) currentGlobal = shifted(out.timestamps, globalFrameOffset);
    DedupResult dedup = removeDuplicateTokenSequence(prev, out.tokens, kDedupMaxOverlap, prevFrames, currentGlobal,
                                                     redecode ? kDedupToleranceRedecoded : kDedupToleranceContinued,
                                                     punctuationTokenIds());
    // Timestamps and confidences lose the same count from the front as the tokens.
    if (dedup.removedCount >= 1) {
      const auto r = static_cast<size_t>(dedup.removedCount);
      out.tokens = std::move(dedup.deduped);
      dropFront(out.timestamps, r);
      dropFront(out.confidences, r);
    }
  }
  return out;
}

}  // namespace sonalith
