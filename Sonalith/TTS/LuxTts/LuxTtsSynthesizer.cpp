/*
 * Runs one LuxTTS synthesis, from token ids and 24 kHz prompt audio to 48 kHz samples. The prompt
 * is trimmed, raised to a target level if quiet, and turned into log-mel frames. The text encoder
 * embeds the prompt and text tokens, and tokensIndex spreads them over the estimated frame count
 * as the text condition beside the scaled prompt mel. From seeded noise, the decoder gives a
 * velocity at each grid time and the anchored Euler update advances the state. The generated
 * frames then go to the first vocoder bucket that holds them; the audio is trimmed, clamped and
 * brought back to the prompt's level.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSolver.hpp"

namespace sonalith {

namespace C = LuxTtsConstants;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;

// Allocation failures become inferenceFailed so that callers see one error type.
MultiArray makeArray(std::vector<int64_t> shape, MultiArrayDataType type) {
  try {
    return MultiArray(std::move(shape), type);
  } catch (const std::exception& e) {
    throw LuxTtsError::inferenceFailed("allocation", e.what());
  }
}

// Formats shapes and strides for error messages, for example "[1, 100, 282]".
std::string listText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Runs one prediction and returns the named output array.
MultiArray predict(const std::string& stage, const platform::Model& model,
                   std::map<std::string, platform::FeatureValue> inputs, const char* output,
                   const char* missingText, double& seconds) {
  platform::DictionaryFeatureProvider result;
  const auto start = Clock::now();
  try {
    // Cancellation passes through unchanged; other prediction failures are tagged with the stage
    // name.
    result = model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
  } catch (const std::exception& e) {
    if (isCancellation(std::current_exception())) throw;
    throw LuxTtsError::inferenceFailed(stage, e.what());
  }
  // Only successful prediction time is added, so seconds sums model time across every stage of one
  // synthesis.
  seconds += std::chrono::duration<double>(Clock::now() - start).count();
  auto array = result.multiArray(output);
  // A prediction without the named output is an inference failure, reported with missingText.
  if (!array) throw LuxTtsError::inferenceFailed(stage, missingText);
  return *array;
}

// Rows 0 … rowCount − 1 of rowLength floats from the last two axes (index 0 on the others).
void copyRows(const MultiArray& from, std::span<float> into, int64_t rowCount, int64_t rowLength,
              const std::string& stage) {
  const auto& shape = from.shape();
  const auto& strides = from.strides();
  const size_t rank = shape.size();
  // The row read needs Float32 data, a contiguous last axis and at least rowCount × rowLength in
  // the last two axes. Leading axes are read at index 0, and `into` must already hold rowCount *
  // rowLength floats.
  if (from.dataType() != MultiArrayDataType::Float32 || rank < 2 || strides[rank - 1] != 1 ||
      shape[rank - 1] < rowLength || shape[rank - 2] < rowCount) {
    throw LuxTtsError::inferenceFailed(stage, "unexpected output layout: shape " + listText(shape) + " strides " +
                                                  listText(strides) + " " + "dtype " +
                                                  std::string(platform::dataTypeName(from.dataType())) + " for " +
                                                  std::to_string(rowCount) + "\u00d7" + std::to_string(rowLength) +
                                                  " read");
  }
  const float* base = from.data<float>();
  // Using the real row stride lets output with padded rows be read correctly.
  const int64_t rowStride = strides[rank - 2];
  for (int64_t r = 0; r < rowCount; ++r) {
    std::copy_n(base + r * rowStride, rowLength, into.begin() + r * rowLength);
  }
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const int32_t> promptTokenIds,
                                                    std::span<const int32_t> textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed, uint64_t seed,
                                                    std::stop_token stop) const {
  const int64_t P = int64_t(promptTokenIds.size());
  const int64_t T = int64_t(textTokenIds.size());
  if (P == 0) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
  if (T == 0) throw LuxTtsError::tokenizerFailed("text produced no tokens");
  if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
  // Written as !(speed > 0) so that NaN is refused here too.
  if (!(speed > 0)) throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + formatFloat(speed) + ")");
  // An infinite speed would estimate no frames at all and be blamed on the text.
  if (!std::isfinite(speed)) throw LuxTtsError::invalidPromptAudio("speed must be finite (got " + formatFloat(speed) + ")");

  // At most five seconds of prompt.
  const size_t maxSamples = size_t(C::maxPromptSeconds * double(C::melSampleRate));
  // The prompt is truncated, never resampled; the input must already be 24 kHz.
  std::vector<float> prompt(promptAudio24k.begin(), promptAudio24k.begin() + std::min(promptAudio24k.size(), maxSamples));

  double sumSquares = 0;
  for (float s : prompt) sumSquares += double(s) * double(s);
  const double meanSquare = sumSquares / double(prompt.size());
  // A NaN in the samples also fails this test and is reported as silence.
  if (!(meanSquare > 0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
  const float level = float(std::sqrt(meanSquare));
  // Only quiet prompts are raised, to the target RMS; the same gain is undone on the output below.
  const bool raised = level < C::targetRms;
  if (raised) {
    const float gain = C::targetRms / level;
    for (float& s : prompt) s *= gain;
  }

  // A fresh extractor per call; fewer than 128 samples give no frames.
  const auto mel = LuxTtsMelExtractor().extract(prompt);
  const int64_t m = int64_t(mel.size());
  if (m == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

  const int64_t N = P + T;
  // N tokens plus one pad slot must fit in maxTokens positions.
  if (N > C::maxTokens - 1) {
    throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(N) + " + pad slot > " +
                                    std::to_string(C::maxTokens));
  }
  const int64_t L = LuxTtsSolver::featuresLength(m, P, T, double(speed));
  // g counts only the generated frames; the first m frames of L are the prompt.
  const int64_t g = L - m;
  if (L > C::maxFrames) {
    throw LuxTtsError::inputTooLong("features length " + std::to_string(L) + " > " + std::to_string(C::maxFrames) +
                                    " frames " + "(shorter text or shorter prompt required)");
  }
  // At least two frames are needed because the output keeps (g − 1) × hop48k samples; one frame
  // would give none.
  if (g < 2) {
    throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(g) +
                                       " generated frames \u2014 text too short");
  }
  // The first bucket in vocoderBuckets' order that holds all g frames.
  const auto bucketIt = std::find_if(C::vocoderBuckets.begin(), C::vocoderBuckets.end(),
                                     [&](int64_t b) { return b >= g; });
  if (bucketIt == C::vocoderBuckets.end()) {
    throw LuxTtsError::inputTooLong("generated frames " + std::to_string(g) + " exceed the largest vocoder bucket (" +
                                    std::to_string(C::vocoderBuckets.back()) + ")");
  }
  const int64_t B = *bucketIt;
  constexpr int64_t D = C::featDim;
  double modelSeconds = 0;

  // Text encoder: the N tokens, then padding; position N is the pad slot.
  auto tokens = makeArray({1, C::maxTokens}, MultiArrayDataType::Int32);
  auto tokenMask = makeArray({1, C::maxTokens}, MultiArrayDataType::Float32);
  std::copy(promptTokenIds.begin(), promptTokenIds.end(), tokens.data<int32_t>());
  std::copy(textTokenIds.begin(), textTokenIds.end(), tokens.data<int32_t>() + P);
  // The mask is 1 from position N on, marking the pad slot and everything after it as padding.
  std::fill(tokenMask.data<float>() + N, tokenMask.data<float>() + C::maxTokens, 1.0f);
  throwIfCancelled(stop);
  // Models are fetched when needed, so a store unloaded meanwhile throws notInitialized here.
  const auto encoder = store_->textEncoder();
  const auto embedsArray = predict("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}},
                                   "token_embeds", "no token_embeds", modelSeconds);
  // N + 1 rows, so the pad-slot embedding is there for the leftover frames that tokensIndex maps
  // to N.
  std::vector<float> embeds(size_t((N + 1) * D));
  copyRows(embedsArray, embeds, N + 1, D, "TextEncoder");

  const auto map = LuxTtsSolver::tokensIndex(N, L);

  auto textCondition = makeArray({1, C::maxFrames, D}, MultiArrayDataType::Float32);
  auto speechCondition = makeArray({1, C::maxFrames, D}, MultiArrayDataType::Float32);
  auto frameMask = makeArray({1, C::maxFrames}, MultiArrayDataType::Float32);
  auto guidance = makeArray({1}, MultiArrayDataType::Float32);
  auto x = makeArray({1, C::maxFrames, D}, MultiArrayDataType::Float32);
  auto t = makeArray({1}, MultiArrayDataType::Float32);
  for (int64_t k = 0; k < L; ++k) {
    // Each of the first L frames gets its token's embedding row; frames past L are not written.
    std::copy_n(embeds.data() + map[size_t(k)] * D, D, textCondition.data<float>() + k * D);
  }
  for (int64_t k = 0; k < m; ++k) {
    float* row = speechCondition.data<float>() + k * D;
    // The prompt's mel, scaled by featScale, fills the first m frames of the speech condition.
    for (int64_t b = 0; b < D; ++b) row[b] = mel[size_t(k)][size_t(b)] * C::featScale;
  }
  // The frame mask is 1 past L, so the decoder ignores those frames.
  std::fill(frameMask.data<float>() + L, frameMask.data<float>() + C::maxFrames, 1.0f);
  guidance.data<float>()[0] = C::guidanceScale;

  // Only L × D values are evolved; the same seed gives the same start and, with the same inputs,
  // the same audio.
  std::vector<float> state = LuxTtsSolver::gaussianNoise(seed, size_t(L * D));
  std::vector<float> velocity(state.size());
  const auto grid = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
  const auto decoder = store_->fmDecoder();
  for (int64_t s = 0; s < C::numSteps; ++s) {
    const float tCur = float(grid[size_t(s)]);
    const float tNext = float(grid[size_t(s) + 1]);
    t.data<float>()[0] = tCur;
    // The decoder reads the full maxFrames-long x, but only its first L rows change from step to
    // step.
    std::copy(state.begin(), state.end(), x.data<float>());
    throwIfCancelled(stop);
    const std::string stage = "FmDecoder step " + std::to_string(s);
    const auto v = predict(stage, *decoder,
                           {{"t", t},
                            {"x", x},
                            {"text_condition", textCondition},
                            {"speech_condition", speechCondition},
                            {"guidance_scale", guidance},
                            {"padding_mask", frameMask}},
                           "v", "no v output", modelSeconds);
    // Only the first L rows of velocity are read, matching the state's size.
    copyRows(v, velocity, L, D, stage);
    // The final step passes isLast, so the state becomes the predicted data end directly.
    LuxTtsSolver::anchorEulerUpdate(std::span<float>(state), velocity, tCur, tNext, s == C::numSteps - 1);
  }

  // Generated frames only, band-major, the feature scale undone; the rest at the log floor.
  auto vocoderMel = makeArray({1, D, B}, MultiArrayDataType::Float32);
  // Bucket frames past g sit at the log-mel floor.
  const float logFloor = std::log(C::logMelFloor);
  const float unscale = 1.0f / C::featScale;
  float* melOut = vocoderMel.data<float>();
  for (int64_t b = 0; b < D; ++b) {
    float* row = melOut + b * B;
    // State is frame-major (frame m + j, band b); the vocoder wants band-major, with the prompt
    // frames left out.
    for (int64_t j = 0; j < g; ++j) row[j] = unscale * state[size_t((m + j) * D + b)];
    std::fill(row + g, row + B, logFloor);
  }
  throwIfCancelled(stop);
  // The bucket's vocoder loads on first use and is then kept by the store.
  const auto vocoder = store_->vocoder(B, stop);
  const std::string vocoderStage = "Vocoder" + std::to_string(B);
  const auto audio = predict(vocoderStage, *vocoder, {{"mel", vocoderMel}}, "audio", "no audio output", modelSeconds);
  // The last axis gives the sample count; an array without shape falls back to its element count.
  const int64_t n = audio.shape().empty() ? audio.count() : audio.shape().back();
  // For example, g = 100 keeps at most 99 × hop48k samples, dropping audio past the generated
  // frames.
  const int64_t keep = std::min(n, (g - 1) * C::hop48k);
  std::vector<float> samples;
  try {
    samples = readFloats(audio, std::max<int64_t>(keep, 0));
  } catch (const std::exception& e) {
    throw LuxTtsError::inferenceFailed(vocoderStage, e.what());
  }

  const float restore = level / C::targetRms;
  for (float& s : samples) {
    // Clamped before the gain is restored, so a raised prompt's output peaks at level / targetRms.
    s = std::clamp(s, -1.0f, 1.0f);
    if (raised) s *= restore;
  }

  logger_.info("LuxTTS synth: prompt " + std::to_string(m) + " frames, generated " + std::to_string(g) + " frames " +
               "(bucket " + std::to_string(B) + "), " + std::to_string(samples.size()) + " samples @48kHz");
  LuxTtsSynthesisResult result;
  result.samples = std::move(samples);
  result.sampleRate = C::outputSampleRate;
  result.promptFrames = m;
  result.generatedFrames = g;
  result.featuresLength = L;
  result.predictionSeconds = modelSeconds;
  return result;
}

}  // namespace sonalith
