/*
 * Turns audio into per-frame CTC log-probabilities and finds vocabulary terms in them.
 * computeLogProbs checks the samples and models first. It then either runs one window through
 * computeWithStagedModels (mel model, encoder, log-softmax per row, trimming of padded frames) or
 * splits long audio with chunkRanges. Every window reuses the same input array, and overlapping
 * rows are blended with logMeanProbability. spotKeywordsFromLogProbs derives a threshold per term
 * and turns CtcDPAlgorithm spots into timed detections, while ctcWordSpotConstrained scores one
 * term inside a given frame range.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

std::string shapeList(const std::vector<int64_t>& shape) {
  std::string out = "[";
  // Example: {1, 240000} becomes "[1, 240000]".
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Subtracting the row maximum before exp keeps exp from overflowing; each value becomes x - (m +
// log Σ exp(y - m)), so the exponentials of the row sum to one, and a temperature above one
// flattens the row first.
void logSoftmaxInPlace(std::vector<float>& row, float temperature) {
  if (row.empty()) return;
  if (temperature != 1.0f) {
    for (float& x : row) x /= temperature;
  }
  const float m = *std::max_element(row.begin(), row.end());
  float sum = 0;
  for (float y : row) sum += std::exp(y - m);
  const float shift = m + std::log(sum);
  for (float& x : row) x -= shift;
}

void normalizeRow(std::vector<float>& row, int64_t blankId, float temperature, float blankBias) {
  logSoftmaxInPlace(row, temperature);
  // The bias is taken off after normalization, so a nonzero bias leaves the row no longer summing
  // to one; a blank id outside the row skips the bias instead of indexing out of range.
  if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<int64_t>(row.size())) {
    row[static_cast<size_t>(blankId)] -= blankBias;
  }
}

// The "audio" input as the mel model declares it: [1, 240000] for a two-dimensional input,
// [240000] otherwise; 16-bit floats where declared, 32-bit floats otherwise.
MultiArray makeAudioArray(const platform::Model& mel) {
  const auto* declared = mel.modelDescription().input("audio");
  // An undeclared "audio" input leaves `declared` null, which yields a one-dimensional 32-bit
  // float array.
  const bool twoDimensional = declared && declared->multiArrayConstraint.shapeConstraint.rank() == 2;
  const bool half = declared && declared->multiArrayConstraint.dataType == MultiArrayDataType::Float16;
  std::vector<int64_t> shape = twoDimensional ? std::vector<int64_t>{1, CtcKeywordSpotter::maxModelSamples}
                                              : std::vector<int64_t>{CtcKeywordSpotter::maxModelSamples};
  return MultiArray(shape, half ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32);
}

// The first samples of the window, zeros after them; returns how many are real.
int64_t prepareAudioArray(MultiArray& audio, std::span<const float> samples) {
  // Samples past maxModelSamples are dropped here, so longer audio must be split into windows
  // before this call; the count returned becomes "audio_length".
  const int64_t real = std::min<int64_t>(static_cast<int64_t>(samples.size()), CtcKeywordSpotter::maxModelSamples);
  if (audio.dataType() == MultiArrayDataType::Float16) {
    auto* out = audio.data<uint16_t>();
    for (int64_t i = 0; i < real; ++i) out[i] = platform::floatToHalf(samples[static_cast<size_t>(i)]);
    // The zero fill matters because one array is reused across windows: a short last window would
    // otherwise keep the previous window's samples in its tail.
    std::fill(out + real, out + CtcKeywordSpotter::maxModelSamples, uint16_t{0});
  } else {
    auto* out = audio.data<float>();
    std::copy_n(samples.begin(), real, out);
    std::fill(out + real, out + CtcKeywordSpotter::maxModelSamples, 0.0f);
  }
  return real;
}

DictionaryFeatureProvider makeAudioFeatureProvider(MultiArray audio, int64_t length) {
  MultiArray audioLength({1}, MultiArrayDataType::Int32);
  audioLength.setValue(0, static_cast<double>(length));
  return DictionaryFeatureProvider({{"audio", std::move(audio)}, {"audio_length", std::move(audioLength)}});
}

DictionaryFeatureProvider makeEncoderInput(const MultiArray& melFeatures, std::optional<int64_t> melLength) {
  MultiArray length({1}, MultiArrayDataType::Int32);
  // Without a mel length, the features' last dimension is used, or 0 when the features have no
  // shape.
  length.setValue(0, static_cast<double>(melLength.value_or(melFeatures.shape().empty() ? 0 : melFeatures.shape().back())));
  DictionaryFeatureProvider input({{"melspectrogram_features", melFeatures}, {"mel_length", std::move(length)}});
  MultiArray one({1, 1, 1, 1}, MultiArrayDataType::Float16);
  one.setValue(0, 1.0);
  input.set("input_1", std::move(one));
  return input;
}

// [1, T, V] read at [0, t, v]; [1, V, 1, T] at [0, v, 0, t].
CtcLogProbs makeLogProbs(const MultiArray& output, int64_t blankId, float temperature, float blankBias) {
  const auto& shape = output.shape();
  if (shape.size() != 3 && shape.size() != 4) {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeList(shape));
  }
  const bool timeMajor = shape.size() == 3;
  // Example: [1, 100, 8] gives T = 100 frames and V = 8 tokens; the same data as [1, 8, 1, 100]
  // gives the same T and V.
  const int64_t T = timeMajor ? shape[1] : shape[3];
  const int64_t V = timeMajor ? shape[2] : shape[1];
  // A zero-length time or vocabulary dimension yields an empty matrix rather than an error.
  if (T < 1 || V < 1) return {};
  // Converting to 32-bit floats lets a half-precision head be read the same way, and reading
  // through the converted array's strides avoids assuming a contiguous layout.
  const MultiArray values = output.converted(MultiArrayDataType::Float32);
  const float* data = values.data<float>();
  const auto& strides = values.strides();
  CtcLogProbs rows(static_cast<size_t>(T), std::vector<float>(static_cast<size_t>(V)));
  for (int64_t t = 0; t < T; ++t) {
    auto& row = rows[static_cast<size_t>(t)];
    for (int64_t v = 0; v < V; ++v) {
      row[static_cast<size_t>(v)] = timeMajor ? data[t * strides[1] + v * strides[2]] : data[v * strides[1] + t * strides[3]];
    }
    normalizeRow(row, blankId, temperature, blankBias);
  }
  return rows;
}

}  // namespace

namespace CtcChunking {

// Windows step by 208000 samples, so neighbours share 32000. Example: n = 500000 gives [0,
// 240000), [208000, 448000), [416000, 500000). n = 240000 gives one range, and n <= 0 gives none.
std::vector<std::pair<int64_t, int64_t>> chunkRanges(int64_t n) {
  constexpr int64_t stride = CtcKeywordSpotter::maxModelSamples - CtcKeywordSpotter::chunkOverlapSamples;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (n <= 0) return ranges;
  for (int64_t start = 0;; start += stride) {
    const int64_t end = std::min(n, start + CtcKeywordSpotter::maxModelSamples);
    ranges.emplace_back(start, end);
    if (end >= n) break;
  }
  return ranges;
}

// Frames are taken to spread evenly over a full window. Example: 100 frames with 120000 real
// samples gives 2400 samples per frame and ceil(50) = 50 rows; a single real sample still keeps
// one row.
int64_t validFrameCount(int64_t frames, int64_t realSamples) {
  if (frames == 0 || realSamples >= CtcKeywordSpotter::maxModelSamples) return frames;
  const double samplesPerFrame = static_cast<double>(CtcKeywordSpotter::maxModelSamples) / static_cast<double>(frames);
  const auto valid = static_cast<int64_t>(std::ceil(static_cast<double>(realSamples) / samplesPerFrame));
  return std::clamp<int64_t>(valid, 1, frames);
}

// Computes log((e^a + e^b) / 2) shifted by the larger value; two -inf inputs return -inf directly,
// since -inf - (-inf) would give NaN. Equal inputs return themselves.
float logMeanProbability(float a, float b) {
  const float m = std::max(a, b);
  if (m == kNegativeInfinity) return kNegativeInfinity;
  return m + std::log(std::exp(a - m) + std::exp(b - m)) - std::numbers::ln2_v<float>;
}

}  // namespace CtcChunking

// The constructor leaves temperature_ at 1 and blankBias_ at 0, so rows get a plain log-softmax.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, int64_t blankId, float temperature,
                                               float blankBias) {
  // Works on a copy, so rawLogits is left untouched.
  CtcLogProbs out = rawLogits;
  for (auto& row : out) normalizeRow(row, blankId, temperature, blankBias);
  return out;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> audio,
                                                                       std::stop_token stop) const {
  // The sample check comes first, so non-finite audio fails before a missing model is reported;
  // empty audio with both models present returns an all-zero result.
  requireFiniteSamples(audio, static_cast<double>(sampleRate));
  if (!models_.melSpectrogram || !models_.encoder) throw ASRError::notInitialized();
  if (audio.empty()) return {};
  throwIfCancelled(stop);
  // One input array serves every window of the call.
  MultiArray window = makeAudioArray(*models_.melSpectrogram);
  // Exactly maxModelSamples samples still fit in one window.
  if (static_cast<int64_t>(audio.size()) <= maxModelSamples) return computeWithStagedModels(audio, window);
  return computeLogProbsChunked(audio, window, stop);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> samples,
                                                                               MultiArray& audio) const {
  const int64_t realLength = prepareAudioArray(audio, samples);
  // The mel model sees the zero-padded full array plus the real length.
  const auto melOutput = models_.melSpectrogram->prediction(makeAudioFeatureProvider(audio, realLength), {});
  const auto features = melOutput.multiArray("melspectrogram_features");
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  std::optional<int64_t> melLength;
  // A reported mel_length wins over the features' last dimension.
  if (const auto length = melOutput.multiArray("mel_length"); length && length->count() > 0) {
    melLength = static_cast<int64_t>(length->value(0));
  } else if (!features->shape().empty()) {
    melLength = features->shape().back();
  }
  // Four-dimensional features carry their frames in the third dimension.
  if (features->rank() == 4) melLength = features->shape()[2];
  // A missing or zero mel length is rejected before the encoder runs.
  if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

  const auto encoderOutput = models_.encoder->prediction(makeEncoderInput(*features, melLength), {});
  // The raw head is preferred. Either head goes through log-softmax, which leaves rows that are
  // already log-probabilities unchanged.
  auto head = encoderOutput.multiArray("ctc_head_raw_output");
  if (!head) head = encoderOutput.multiArray("ctc_head_output");
  if (!head) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }
  CtcLogProbs rows = makeLogProbs(*head, blankId_, temperature_, blankBias_);
  // Drops rows computed from the zero padding. Example: 100 rows for 120000 real samples keep 50.
  rows.resize(static_cast<size_t>(CtcChunking::validFrameCount(static_cast<int64_t>(rows.size()), realLength)));
  CtcLogProbResult result;
  result.totalFrames = static_cast<int64_t>(rows.size());
  // Seconds per kept row. Example: 120000 samples over 50 rows at 16000 Hz gives 0.15 s.
  result.frameDuration = rows.empty() ? 0.0
                                      : static_cast<double>(realLength) / static_cast<double>(rows.size()) /
                                            static_cast<double>(sampleRate);
  result.audioSamplesUsed = realLength;
  result.logProbs = std::move(rows);
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audio,
                                                                              MultiArray& window,
                                                                              std::stop_token stop) const {
  // Windows run one after another, with a cancellation check before each.
  std::vector<CtcLogProbResult> chunks;
  for (auto [start, end] : CtcChunking::chunkRanges(static_cast<int64_t>(audio.size()))) {
    throwIfCancelled(stop);
    chunks.push_back(
        computeWithStagedModels(audio.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)), window));
  }
  // The first window is always full, so its frame duration serves every window.
  if (chunks.empty() || chunks.front().frameDuration <= 0) return {};
  const double frameDuration = chunks.front().frameDuration;
  // Truncated. Example: a 2 s overlap at 0.15 s per frame gives 13 frames.
  const auto overlapFrames = static_cast<int64_t>(static_cast<double>(chunkOverlapSamples) /
                                                  static_cast<double>(sampleRate) / frameDuration);
  CtcLogProbs merged = std::move(chunks.front().logProbs);
  for (size_t c = 1; c < chunks.size(); ++c) {
    auto& rows = chunks[c].logProbs;
    if (rows.empty()) continue;
    // Capping by both sizes keeps a short last window or a short merged matrix from being indexed
    // past its end.
    const auto w = static_cast<size_t>(
        std::min({static_cast<int64_t>(rows.size()), static_cast<int64_t>(merged.size()), overlapFrames}));
    const size_t first = merged.size() - w;
    for (size_t i = 0; i < w; ++i) {
      auto& old = merged[first + i];
      const auto& fresh = rows[i];
      // Rows of different widths are cut to the narrower one before blending.
      old.resize(std::min(old.size(), fresh.size()));
      for (size_t v = 0; v < old.size(); ++v) old[v] = CtcChunking::logMeanProbability(old[v], fresh[v]);
    }
    // The new window's overlapping rows were blended into merged's tail, so only its rows after
    // the overlap are appended and each frame appears once.
    merged.insert(merged.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(w)),
                  std::make_move_iterator(rows.end()));
  }
  CtcLogProbResult result;
  result.totalFrames = static_cast<int64_t>(merged.size());
  result.logProbs = std::move(merged);
  result.frameDuration = frameDuration;
  // Counts all input samples, whereas a single window reports at most maxModelSamples.
  result.audioSamplesUsed = static_cast<int64_t>(audio.size());
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audio, const CustomVocabularyContext& vocabulary, std::optional<float> minScore,
    std::stop_token stop) const {
  CtcLogProbResult computed = computeLogProbs(audio, stop);
  return spotKeywordsFromLogProbs(std::move(computed.logProbs), computed.frameDuration, vocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    CtcLogProbs logProbs, double frameDuration, const CustomVocabularyContext& vocabulary,
    std::optional<float> minScore) const {
  SpotKeywordsResult result;
  // An empty matrix returns no detections, with zero frame duration and frame count.
  if (logProbs.empty()) return result;
  const auto totalFrames = static_cast<int64_t>(logProbs.size());
  for (const auto& term : vocabulary.terms) {
    // Terms with fewer graphemes than minTermLength are skipped.
    if (static_cast<int64_t>(graphemeCount(term.text())) < vocabulary.minTermLength) continue;
    // CTC-specific token ids are preferred; a term with neither list, or an empty list, is
    // skipped.
    const auto& chosen = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!chosen || chosen->empty()) continue;
    const auto tokenCount = static_cast<int64_t>(chosen->size());
    // The max keeps the token excess from going negative, so terms at or below the baseline count
    // use minScore unchanged.
    const float threshold =
        minScore ? *minScore - static_cast<float>(std::max<int64_t>(0, tokenCount - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                   ContextBiasingConstants::thresholdRelaxationPerToken
                 : ContextBiasingConstants::defaultMinSpotterScore;
    // Merging is on, so overlapping or touching spots of one term become a single detection.
    for (const auto& spot : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *chosen, threshold, true, blankId_)) {
      // Times are frame indices times frameDuration; endTime marks one past the last emitting
      // frame.
      result.detections.push_back({term, spot.score, totalFrames, spot.startFrame, spot.endFrame,
                                   static_cast<double>(spot.startFrame) * frameDuration,
                                   static_cast<double>(spot.endFrame) * frameDuration});
    }
  }
  // The matrix is moved into the result so candidate spans can be scored against it later.
  result.logProbs = std::move(logProbs);
  result.frameDuration = frameDuration;
  result.totalFrames = totalFrames;
  return result;
}

CtcSpot CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbs& logProbs, const std::vector<int64_t>& tokens,
                                                  int64_t searchStartFrame, int64_t searchEndFrame) const {
  // Clamps the search range to the matrix.
  const int64_t s = std::max<int64_t>(0, searchStartFrame);
  const int64_t e = std::min<int64_t>(searchEndFrame, static_cast<int64_t>(logProbs.size()));
  const auto N = static_cast<int64_t>(tokens.size());
  // The window must hold at least N frames, with wildcards counted in N; otherwise the result is
  // -inf with an empty span at s.
  if (N == 0 || e <= s || e - s < N) return {kNegativeInfinity, s, s};
  // The table covers only rows [s, e); row i means i frames into the window.
  const auto t = CtcDPAlgorithm::fillDPTable(logProbs, s, e, tokens, blankId_);
  size_t best = 0;
  float bestScore = -std::numeric_limits<float>::max();
  // Only rows from N on are considered, and the strict comparison keeps the earliest row among
  // equal scores.
  for (int64_t i = N; i <= e - s; ++i) {
    const float value = t.dp(static_cast<size_t>(i), static_cast<size_t>(N));
    if (value > bestScore) {
      bestScore = value;
      best = static_cast<size_t>(i);
    }
  }
  // The score is divided by the non-wildcard token count, and an all-wildcard term keeps its raw
  // score.
  const int64_t count = CtcDPAlgorithm::nonWildcardCount(tokens);
  const auto n = static_cast<size_t>(N);
  const float raw = t.dp(best, n);
  // backtrack and lastMatch are relative to the window, so s is added to map them back to matrix
  // frames.
  return {count > 0 ? raw / static_cast<float>(count) : raw, s + t.backtrack(best, n), s + t.lastMatch(best, n)};
}

}  // namespace sonalith
