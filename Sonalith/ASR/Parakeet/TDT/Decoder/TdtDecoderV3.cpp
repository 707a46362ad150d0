/*
 * Runs greedy token-and-duration decoding over one encoder window. The start frame is taken from
 * the carried state. For each frame the joint network is run, blank frames are skipped by their
 * predicted durations, and each token is recorded with a global frame index and fed back to the
 * prediction network. On the last window, a bounded flush emits any trailing tokens. When a
 * language is given, tokens whose text falls outside that language's script are swapped for the
 * best top-K candidate; French also swaps tokens from a fixed id list. `TdtDecoderV2` reuses this
 * loop with blank id 1024 and no language handling.
 */
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr std::string_view kWordStart = "\u2581";

// Removes every word mark, so "▁Ça" becomes "Ça". This lets the script check see only the piece's
// letters.
std::string withoutWordStarts(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kWordStart.size(), kWordStart) == 0) {
      i += kWordStart.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Built once from `ASRConstants::punctuationTokens`; used when the caller supplies no punctuation
// set.
const std::unordered_set<int>& defaultPunctuationTokenIds() {
  static const std::unordered_set<int> ids(ASRConstants::punctuationTokens.begin(),
                                           ASRConstants::punctuationTokens.end());
  return ids;
}

// NaN and infinities become 0, and other values are clamped to [0, 1]. For example, 1.2 gives 1
// and -0.1 gives 0.
float clampedProbability(float p) {
  if (!std::isfinite(p)) return 0;
  return std::max(std::min(p, 1.0f), 0.0f);
}

// The decoder network on one token: inputs from the state's arrays, outputs written back
// into them through the backings.
MultiArray runDecoderNetwork(const platform::Model& model, platform::PredictionOptions& options, int token,
                             MultiArray& targets, const MultiArray& targetLength, TdtDecoderState& state) {
  // `targets` is reused across calls, so the token is written into it before each prediction.
  targets.data<int32_t>()[0] = static_cast<int32_t>(token);
  platform::DictionaryFeatureProvider inputs({{"targets", platform::FeatureValue(targets)},
                                              {"target_length", platform::FeatureValue(targetLength)},
                                              {"h_in", platform::FeatureValue(state.hiddenState)},
                                              {"c_in", platform::FeatureValue(state.cellState)}});
  // The prediction options are shared by every call, so backings from a previous call are cleared
  // first. Each state array is registered only where `acceptsBacking` allows.
  options.outputBackings.clear();
  if (acceptsBacking(model, "h_out", state.hiddenState)) options.outputBackings.emplace("h_out", state.hiddenState);
  if (acceptsBacking(model, "c_out", state.cellState)) options.outputBackings.emplace("c_out", state.cellState);
  auto output = model.prediction(inputs, options);
  // The state takes the new hidden and cell arrays before the decoder output is read.
  state.update(output);
  return extractFeatureValue(output, "decoder", "Invalid decoder output");
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(AppLogger logger, ASRConfig config, TdtModelInference modelInference)
    : logger_(std::move(logger)), config_(std::move(config)), modelInference_(std::move(modelInference)) {}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
  static const std::unordered_set<int> ids = {
      506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
      4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
      3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
  return ids;
}

// Acts only on a non-blank label from the blocklist. It picks the highest-logit top-K id that is
// neither blank nor blocked, exists in the vocabulary, and whose text is empty or Latin. Its score
// becomes that candidate's softmax probability over all top-K logits.
void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         int blankId) {
  const auto& blocked = englishBlocklistIds();
  if (label == blankId || !blocked.count(label)) return;
  // Mismatched list lengths are truncated to the shorter one.
  size_t n = std::min(topKIds.size(), topKLogits.size());
  std::optional<size_t> best;
  for (size_t i = 0; i < n; ++i) {
    int id = topKIds[i];
    if (id == blankId || blocked.count(id)) continue;
    auto it = vocabulary.find(id);
    if (it == vocabulary.end()) continue;
    std::string text = withoutWordStarts(it->second);
    if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
    if (!best || topKLogits[i] > topKLogits[*best]) best = i;
  }
  // With no acceptable candidate, both label and score stay unchanged.
  if (!best) return;
  float maxLogit = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) maxLogit = std::max(maxLogit, topKLogits[i]);
  double sum = 0;
  // Subtracting the maximum keeps `exp` from overflowing. For example, logits [2, 1, 0] with the
  // candidate at index 1 give about 0.368 / 1.503, or 0.245.
  for (size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(topKLogits[i]) - maxLogit);
  label = topKIds[*best];
  score = sum > 0 ? static_cast<float>(std::exp(static_cast<double>(topKLogits[*best]) - maxLogit) / sum) : 0.0f;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       const std::optional<Language>& language, const Vocabulary* vocabulary,
                                       int blankId) {
  // Does nothing without a language, vocabulary or top-K data, or for a blank label.
  if (!language || !vocabulary || !topKIds || !topKLogits || label == blankId) return;
  if (!topKIds->empty() && !topKLogits->empty()) {
    auto it = vocabulary->find(label);
    if (it != vocabulary->end()) {
      std::string text = withoutWordStarts(it->second);
      Script script = sonalith::script(*language);
      // The label is replaced only when its text is non-empty and outside the script. If
      // `filterTopK` finds no candidate, the original label is kept.
      if (!text.empty() && !TokenLanguageFilter::matches(text, script)) {
        if (auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script)) {
          label = candidate->tokenId;
          score = clampedProbability(candidate->probability);
        }
      }
    }
  }
  // The French blocklist runs after the script step, whether or not that step changed the label.
  if (*language == Language::french) applyEnglishBlocklist(label, score, *topKIds, *topKLogits, *vocabulary, blankId);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const platform::Model& decoderModel,
                                              const platform::Model& jointModel, TdtDecoderState& state,
                                              const DecodeOptions& o, std::stop_token stop) {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;

  TdtHypothesis hyp;
  // Set first so that each early return carries the incoming state unchanged.
  hyp.decState = state;
  // A window shorter than 2 frames yields an empty hypothesis.
  if (encoderSequenceLength < 2) return hyp;

  EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

  // Start frame precedence: an explicit override; then the context adjustment when no jump is
  // carried; then the standard overlap when both the jump and the adjustment are 0; otherwise the
  // jump plus the adjustment, floored at 0. For example, a jump of 3 with an adjustment of -2
  // starts at frame 1.
  int t;
  if (o.initialTimeIndexOverride) {
    t = *o.initialTimeIndexOverride;
  } else if (!state.timeJump) {
    t = o.contextFrameAdjustment;
  } else if (*state.timeJump == 0 && o.contextFrameAdjustment == 0) {
    t = ASRConstants::standardOverlapFrames;
  } else {
    t = std::max(0, *state.timeJump + o.contextFrameAdjustment);
  }
  // Bounded by both the encoder length and the real audio. A start at or beyond this bound decodes
  // nothing and leaves the state untouched.
  const int L = std::min(encoderSequenceLength, actualAudioFrames);
  if (t >= L) return hyp;

  // Working buffers, made once per call and reused by every network call.
  MultiArray targets = MultiArray({1, 1}, MultiArrayDataType::Int32);
  MultiArray targetLength = MultiArray({1}, MultiArrayDataType::Int32);
  targetLength.data<int32_t>()[0] = 1;
  MultiArray encoderStep = ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, MultiArrayDataType::Float32, true);
  MultiArray decoderStep =
      ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1}, MultiArrayDataType::Float32, true);
  MultiArray tokenIdBacking = MultiArray({1, 1, 1}, MultiArrayDataType::Int32);
  MultiArray tokenProbBacking = MultiArray({1, 1, 1}, MultiArrayDataType::Float32);
  MultiArray durationBacking = MultiArray({1, 1, 1}, MultiArrayDataType::Int32);
  ReusableJointInputProvider jointInput(encoderStep, decoderStep);
  float* encoderDest = encoderStep.data<float>();
  // The element step along the hidden axis of `encoderStep`, into which `copyFrame` writes each
  // frame.
  const int64_t encoderDestStride = encoderStep.strides()[1];
  platform::PredictionOptions& options = modelInference_.predictionOptions;

  // The snapshot the hypothesis carries: the state's arrays with the fields it came in with.
  TdtDecoderState snapshot = state;
  // A fresh state is zeroed and primed with blank. The snapshot then drops the token and cache, so
  // a hypothesis restored from it primes again.
  if (!state.lastToken && !state.predictorOutput) {
    resetData(state.hiddenState, 0);
    resetData(state.cellState, 0);
    state.predictorOutput = runDecoderNetwork(decoderModel, options, blank, targets, targetLength, state);
    snapshot = state;
    snapshot.lastToken.reset();
    snapshot.predictorOutput.reset();
  }

  // Starts from the carried token, so that token is fed to the network again when no cached output
  // exists.
  std::optional<int> lastFed = state.lastToken;
  // Top-K candidates are requested only when a language filter will use them.
  const bool needsTopK = o.language.has_value();

  // Decoder output for the next joint call. Without a cache the network runs on the last
  // token fed (or blank); its output is kept so the same token is not fed again.
  auto decoderOutput = [&]() -> MultiArray {
    // Runs the network only when nothing is cached, then mirrors the new arrays into the snapshot.
    if (!state.predictorOutput) {
      state.predictorOutput =
          runDecoderNetwork(decoderModel, options, lastFed.value_or(blank), targets, targetLength, state);
      snapshot.hiddenState = state.hiddenState;
      snapshot.cellState = state.cellState;
    }
    return *state.predictorOutput;
  };
  // Every recorded token is fed to the network right away, so the next joint call sees the
  // prediction conditioned on it.
  auto feed = [&](int token) {
    state.predictorOutput = runDecoderNetwork(decoderModel, options, token, targets, targetLength, state);
    snapshot.hiddenState = state.hiddenState;
    snapshot.cellState = state.cellState;
    lastFed = token;
  };
  auto joint = [&](int64_t frame) {
    return modelInference_.runJointPrepared(frames, frame, jointModel, encoderDest, encoderDestStride, jointInput,
                                            tokenIdBacking, tokenProbBacking, durationBacking, needsTopK);
  };
  struct Decision {
    int label;
    float score;
    int duration;
  };
  auto postProcess = [&](const TdtJointDecision& d) {
    Decision out{d.token, clampedProbability(d.probability), 0};
    tokenLanguageFilter(out.label, out.score, d.topKIds, d.topKLogits, o.language, o.vocabulary, blank);
    // The duration bin is mapped through `durationBins` after any label swap, so a swapped label
    // keeps the original duration.
    out.duration = TdtDurationMapping::mapDurationBin(d.durationBin, tdt.durationBins);
    return out;
  };
  // Timestamps are global: a frame of 4 with an offset of 100 gives 104. Below
  // `emitTokensAfterGlobalFrame`, the token goes to the suppressed lists but still becomes
  // `hyp.lastToken`.
  auto record = [&](int token, float score, int frame, int duration) {
    int g = frame + o.globalFrameOffset;
    if (!o.emitTokensAfterGlobalFrame || g >= *o.emitTokensAfterGlobalFrame) {
      hyp.ySequence.push_back(token);
      hyp.score += score;
      hyp.timestamps.push_back(g);
      hyp.tokenConfidences.push_back(score);
      hyp.tokenDurations.push_back(duration);
    } else {
      hyp.suppressedTokens.push_back(token);
      hyp.suppressedTimestamps.push_back(g);
    }
    hyp.lastToken = token;
  };

  // Count and frame of emissions at the current frame, plus the tokens taken in this window.
  int symbolsAtFrame = 0;
  int lastEmissionFrame = -1;
  int tokensTaken = 0;
  while (t < L) {
    throwIfCancelled(stop);
    TdtModelInference::normalizeDecoderProjection(decoderOutput(), decoderStep);
    Decision d = postProcess(joint(t));
    // A second token at the same frame with duration 0 is made to step 1, so the loop cannot stall
    // on one frame.
    if (d.label != blank && d.duration == 0 && t == lastEmissionFrame) d.duration = 1;
    // A blank always advances at least one frame; a token may step 0 and emit again at the same
    // frame.
    int step = d.label == blank ? std::max(d.duration, 1) : d.duration;
    int next = t + step;
    // Skips consecutive blanks by their durations without running the prediction network, since
    // nothing is fed on a blank.
    while (d.label == blank && next < L) {
      throwIfCancelled(stop);
      t = next;
      d = postProcess(joint(t));
      step = d.label == blank ? std::max(d.duration, 1) : d.duration;
      next = t + step;
    }
    // Ending past the window records nothing. The overshoot stays in `t` and becomes the next
    // window's time jump.
    if (next >= L) {
      t = next;
      break;
    }
    // With the default of 150, the 151st token stops the window without being recorded.
    if (++tokensTaken > tdt.maxTokensPerChunk) {
      t = next;
      break;
    }
    record(d.label, d.score, t, step);
    feed(d.label);
    bool forceAdvance = false;
    // Repeated emissions at one frame are counted; reaching `maxSymbolsPerStep` forces a move. A
    // limit below 2 forces a move after every emission at a new frame.
    if (t == lastEmissionFrame) {
      if (++symbolsAtFrame >= tdt.maxSymbolsPerStep) forceAdvance = true;
    } else if (tdt.maxSymbolsPerStep < 2) {
      forceAdvance = true;
    } else {
      symbolsAtFrame = 1;
      lastEmissionFrame = t;
    }
    if (forceAdvance) {
      // A forced move goes one frame beyond `next` but never past L - 1. For example, t = 10 with
      // step 0 and L = 50 gives 11.
      next = std::min(next + 1, L - 1);
      symbolsAtFrame = 0;
      lastEmissionFrame = -1;
    }
    t = next;
  }

  // On the last window, up to `maxSymbolsPerStep` extra joint calls cycle through the current
  // frame, L - 1 and L - 2, each clamped to the last usable frame. These use the raw joint token
  // and stop after `consecutiveBlankLimit` blanks in a row.
  if (o.isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
    const int64_t lastUsable = frames.count - 1;
    int blanks = 0;
    for (int iteration = 0; iteration < tdt.maxSymbolsPerStep; ++iteration) {
      throwIfCancelled(stop);
      TdtModelInference::normalizeDecoderProjection(decoderOutput(), decoderStep);
      const int64_t candidates[3] = {std::min<int64_t>(t, lastUsable), std::min<int64_t>(L - 1, lastUsable),
                                     std::min<int64_t>(std::max(L - 2, 0), lastUsable)};
      TdtJointDecision raw = joint(candidates[iteration % 3]);
      float score = clampedProbability(raw.probability);
      int duration = TdtDurationMapping::mapDurationBin(raw.durationBin, tdt.durationBins);
      if (raw.token == blank) {
        ++blanks;
      } else {
        record(raw.token, score, std::min(t, L - 1), duration);
        feed(raw.token);
        blanks = 0;
      }
      // Each flush step advances at least one frame, capped at L.
      t = std::min(t + std::max(duration, 1), L);
      if (blanks >= tdt.consecutiveBlankLimit) break;
    }
  }
  // The cache does not outlive a recording's last window.
  if (o.isLastChunk) state.predictorOutput.reset();

  // The carried token changes only when something was fed during this call.
  if (lastFed) state.lastToken = lastFed;
  const auto& punctuation = o.punctuationTokenIds ? *o.punctuationTokenIds : defaultPunctuationTokenIds();
  // A punctuation last token drops the cache, so the next window reruns the network on it.
  if (state.lastToken && punctuation.count(*state.lastToken)) state.predictorOutput.reset();
  // The overshoot past the window is carried: L = 100 and t = 103 give a jump of 3. The last
  // window clears it so the next recording starts fresh.
  if (o.isLastChunk) {
    state.timeJump.reset();
  } else {
    state.timeJump = t - L;
  }
  // The hypothesis carries the snapshot rather than `state`, so its cached output and last token
  // are the ones the call started with.
  hyp.decState = snapshot;
  return hyp;
}

// Same configuration as passed in, except the blank id is forced to 1024.
TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(config) { config_.tdtConfig.blankId = 1024; }

TdtHypothesis TdtDecoderV2::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const platform::Model& decoderModel,
                                              const platform::Model& jointModel, TdtDecoderState& decoderState,
                                              TdtDecoderV3::DecodeOptions options, std::stop_token stop) const {
  // Clearing the language and vocabulary turns off both the script filter and the blocklist.
  options.language.reset();
  options.vocabulary = nullptr;
  // A new V3 decoder is built on each call. All decoding state travels in `decoderState`, not in
  // the decoder.
  TdtDecoderV3 decoder(AppLogger("TDT"), config_);
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                   decoderState, options, stop);
}

}  // namespace sonalith
