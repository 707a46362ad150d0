/*
 * Runs Cohere speech recognition on the neural runtime. loadModels() prepares the encoder, the
 * cache-external decoder and the vocabulary, and transcribe() or transcribeLong() turns float
 * samples into token ids and text. Each window of at most Config::maxSamples goes through the
 * log-mel front end, is padded to 3500 frames and is encoded once. It is then decoded greedily,
 * one token per decoder call, with each layer's key and value caches held here and passed back in
 * on every step. Longer audio is cut into overlapping windows whose token streams are merged, a
 * window that hits the token limit is decoded again as two overlapping halves, and mutex_ lets
 * only one transcription run at a time.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/ASR/Shared/TokenStreamMerge.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/SamplingChecks.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
namespace Config = CohereAsrConfig;
using Clock = std::chrono::steady_clock;

// Frame count that the encoder's input_features takes; feature_length tells the encoder how many
// of these frames carry audio.
constexpr int64_t kFixedFrames = 3500;
// Encoder frames that stand for all 3500 mel frames; encoderValidFrames scales by 438/3500.
constexpr int64_t kFullEncoderFrames = 438;
// Additive mask value for hidden positions in both attention masks.
constexpr float kMasked = -10000.0f;
// Far below any real logit, so the argmax passes over banned tokens unless every token is banned.
constexpr float kBanned = -1e9f;
constexpr int64_t kWindowHop = 480000;  // chunkHopSeconds × sampleRate
// Passed unchanged to mergeTokenStreams wherever two token streams are joined.
constexpr int64_t kMergeWindowTokens = 32;
constexpr int64_t kMergeMinMatch = 4;
// A window whose generation hit the token cap is decoded again as two halves overlapping by up
// to 5 s, and so on; a stretch shorter than twice 5 s is not split further.
constexpr int64_t kStretchOverlap = 80000;
constexpr int64_t kMinStretch = 80000;
// U+2581, the SentencePiece word-boundary mark, which convertTokensToText turns into a space.
constexpr std::string_view kBoundary = "\u2581";

const AppLogger& logger() {
  static const AppLogger instance("CoherePipeline");
  return instance;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets elements [from, to) (row-major) to one value, converted once for float16.
void fill(MultiArray& array, int64_t from, int64_t to, float value) {
  // Contiguous Float16, Float32 and Int32 arrays are written directly, with Int32 truncating the
  // value toward zero; every other case goes through setValue one element at a time.
  if (array.isContiguous()) {
    switch (array.dataType()) {
      case MultiArrayDataType::Float16:
        std::fill(array.data<uint16_t>() + from, array.data<uint16_t>() + to, platform::floatToHalf(value));
        return;
      case MultiArrayDataType::Float32:
        std::fill(array.data<float>() + from, array.data<float>() + to, value);
        return;
      case MultiArrayDataType::Int32:
        std::fill(array.data<int32_t>() + from, array.data<int32_t>() + to, static_cast<int32_t>(value));
        return;
      default: break;
    }
  }
  for (int64_t i = from; i < to; ++i) array.setValue(i, value);
}

// Only element 0 is set, so callers pass single-element shapes such as {1} or {1, 1}.
MultiArray int32Array(std::vector<int64_t> shape, int64_t value) {
  MultiArray array(std::move(shape), MultiArrayDataType::Int32);
  array.data<int32_t>()[0] = static_cast<int32_t>(value);
  return array;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> decimalKey(std::string_view key) {
  bool negative = false;
  // The sign is removed by hand because std::from_chars accepts a leading '-' but not a '+'.
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  // Keys such as "", "+", "1e3" or " 7" fail here.
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // A key too large for int64_t fails here with result_out_of_range.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return negative ? -value : value;
}

// For example, ("k", 3) gives "k_cache_3"; the matching decoder output adds "_out".
std::string cacheName(const char* kind, int layer) { return std::string(kind) + "_cache_" + std::to_string(layer); }

// The one shape both allocates each cache and checks every updated cache the decoder returns.
const std::vector<int64_t>& cacheShape() {
  static const std::vector<int64_t> shape{1, Config::numDecoderHeads, Config::maxSeqLen, Config::headDim};
  return shape;
}

}  // namespace

// Any variant other than v2 uses the v1 file name.
std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                       : "cohere_decoder_cache_external.mlmodelc";
}
// Only v2 takes a fixed-width self-attention mask.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }
std::string_view CoherePipeline::caseName(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : mel_(std::move(mel)) {}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir,
                                                        DecoderVariant decoderVariant,
                                                        platform::ComputeUnits computeUnits, std::stop_token stop) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const auto encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const auto decoderPath = decoderDir / std::string(compiledFileName(decoderVariant));
  std::error_code ec;
  // Only the decoder path is checked up front, so a missing variant fails with modelNotFound
  // before the encoder starts loading.
  if (!std::filesystem::exists(decoderPath, ec)) {
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + std::string(caseName(decoderVariant)) + ").");
  }
  logger().info("Loading encoder from " + encoderPath.string());
  auto encoder = ModelHub::loadModel(encoderPath, configuration, stop);
  logger().info("Loading decoder from " + decoderPath.string());
  auto decoder = ModelHub::loadModel(decoderPath, configuration, stop);
  // decodeCacheExternal feeds k_cache_N inputs, so a decoder without k_cache_0 is rejected here.
  if (!decoder->modelDescription().input("k_cache_0")) {
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  }
  // The vocabulary is read only after both models have loaded.
  return LoadedModels{std::move(encoder), std::move(decoder), loadVocabulary(vocabDir), decoderVariant};
}

std::map<int64_t, std::string> CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
  const auto path = vocabDir / "vocab.json";
  const auto json = readJsonFile(path);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, path, "no such file");
  // Every entry is checked before any is kept, so a bad value fails the load without returning a
  // partial map.
  if (!json->is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  for (const auto& [key, value] : json->items()) {
    if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  }
  std::map<int64_t, std::string> vocabulary;
  for (const auto& [key, value] : json->items()) {
    // Non-decimal keys are skipped. When keys name the same id, such as "7" and "+7", the one
    // later in the object's iteration order wins.
    if (auto id = decimalKey(key)) vocabulary[*id] = value.get<std::string>();
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

void CoherePipeline::requireModels(const LoadedModels& models) {
  if (!models.encoder || !models.decoder) {
    throw CohereAsrError::modelNotFound("the encoder and decoder are not loaded; call loadModels() first");
  }
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               Config::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram,
                                                               std::stop_token stop) const {
  // The checks run before the lock, so bad input fails without waiting for another transcription.
  requireFiniteSamples(audio, double(Config::sampleRate));
  sampling::checkRepetitionPenalty(repetitionPenalty);
  requireModels(models);
  // Held for the whole call, across every window and split.
  std::lock_guard lock(mutex_);
  // One pass sees 35 s; cutting the rest off would report a partial transcript as whole.
  if (audio.size() > std::size_t(Config::maxSamples)) {
    return transcribeWindows(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
  }
  const auto start = Clock::now();
  // A single window is not split again when it hits the token limit; only transcribeWindows goes
  // through transcribeStretch.
  auto window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
  TranscriptionResult result;
  result.text = convertTokensToText(window.tokens, models.vocabulary);
  result.tokenIds = std::move(window.tokens);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   Config::Language language, int maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram,
                                                                   std::stop_token stop) const {
  requireFiniteSamples(audio, double(Config::sampleRate));
  sampling::checkRepetitionPenalty(repetitionPenalty);
  requireModels(models);
  std::lock_guard lock(mutex_);
  return transcribeWindows(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeWindows(std::span<const float> audio,
                                                                      const LoadedModels& models,
                                                                      Config::Language language, int maxNewTokens,
                                                                      float repetitionPenalty, int noRepeatNgram,
                                                                      std::stop_token stop) const {
  const auto start = Clock::now();
  const auto n = static_cast<int64_t>(audio.size());
  const int64_t length = Config::maxSamples;
  TranscriptionResult result;
  // Windows of maxSamples start every kWindowHop samples, so consecutive windows overlap by
  // maxSamples − kWindowHop. The loop stops after the first window that reaches the end, so the
  // last one may be shorter. Empty audio yields one empty window, and transcribeWindow rejects it
  // with invalidInput.
  for (int64_t begin = 0;; begin += kWindowHop) {
    const int64_t end = std::min(n, begin + length);
    auto window = transcribeStretch(audio.subspan(std::size_t(begin), std::size_t(end - begin)), models, language,
                                    maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    // The first window's tokens are taken as they are; each later window is merged onto all tokens
    // gathered so far.
    result.tokenIds = result.tokenIds.empty()
                          ? std::move(window.tokens)
                          : mergeTokenStreams(result.tokenIds, window.tokens, kMergeWindowTokens, kMergeMinMatch);
    if (begin + length >= n) break;
  }
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::Window CoherePipeline::transcribeStretch(std::span<const float> audio, const LoadedModels& models,
                                                         Config::Language language, int maxNewTokens,
                                                         float repetitionPenalty, int noRepeatNgram,
                                                         std::stop_token stop) const {
  auto window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
  const auto n = static_cast<int64_t>(audio.size());
  // Without room for one new token there is nothing shorter windows could add.
  if (!window.capped || maxNewTokens < 1 || n < 2 * kMinStretch) return window;
  // For n = 480000: overlap 80000, middle 240000, left [0, 280000), right [200000, 480000). Each
  // half is at most n/2 + n/8, so every level is shorter and the recursion ends.
  const int64_t overlap = std::min(kStretchOverlap, n / 4);
  const int64_t middle = n / 2;
  const auto left = transcribeStretch(audio.first(std::size_t(middle + overlap / 2)), models, language, maxNewTokens,
                                      repetitionPenalty, noRepeatNgram, stop);
  const auto right = transcribeStretch(audio.subspan(std::size_t(middle - overlap / 2)), models, language,
                                       maxNewTokens, repetitionPenalty, noRepeatNgram, stop);
  Window joined;
  joined.tokens = mergeTokenStreams(left.tokens, right.tokens, kMergeWindowTokens, kMergeMinMatch);
  joined.capped = left.capped || right.capped;
  // The times include the discarded pass over the whole stretch.
  joined.encoderSeconds = window.encoderSeconds + left.encoderSeconds + right.encoderSeconds;
  joined.decoderSeconds = window.decoderSeconds + left.decoderSeconds + right.decoderSeconds;
  return joined;
}

CoherePipeline::Window CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                        Config::Language language, int maxNewTokens,
                                                        float repetitionPenalty, int noRepeatNgram,
                                                        std::stop_token stop) const {
  // Cancellation is checked here before the mel work, and again on every decoder step.
  throwIfCancelled(stop);
  auto mel = mel_.compute(audio);
  auto padded = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, kFixedFrames);
  // featureLength is 0 when the audio is shorter than one hop, because validFrames = samples /
  // hop.
  if (padded.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
  Window window;
  auto t = Clock::now();
  const auto encoded = runEncoder(padded.mel, padded.featureLength, *models.encoder);
  window.encoderSeconds = secondsSince(t);
  t = Clock::now();
  window.tokens = decodeCacheExternal(encoded, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                      *models.decoder, usesStaticSelfMask(models.decoderVariant), stop,
                                      window.capped);
  window.decoderSeconds = secondsSince(t);
  return window;
}

CoherePipeline::Encoded CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                   int64_t featureLength, const platform::Model& encoder) {
  const int64_t rows = Config::numMelBins;
  // Rows past numMelBins are ignored; fewer rows, or a row shorter than kFixedFrames, is rejected.
  if (int64_t(paddedMel.size()) < rows) {
    throw CohereAsrError::invalidInput("The mel matrix has " + std::to_string(paddedMel.size()) +
                                       " rows; 'input_features' takes " + std::to_string(rows));
  }
  MultiArray features({1, rows, kFixedFrames}, MultiArrayDataType::Float32);
  float* out = features.data<float>();
  for (int64_t r = 0; r < rows; ++r) {
    const auto& row = paddedMel[std::size_t(r)];
    if (int64_t(row.size()) < kFixedFrames) {
      throw CohereAsrError::invalidInput("Mel row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                         " frames; 'input_features' takes " + std::to_string(kFixedFrames));
    }
    // Row-major copy: row r starts at offset r · 3500.
    out = std::copy_n(row.begin(), kFixedFrames, out);
  }
  platform::DictionaryFeatureProvider input;
  input.set("input_features", features);
  input.set("feature_length", int32Array({1}, featureLength));
  const auto output = encoder.prediction(input);
  auto hidden = output.multiArray("hidden_states");
  if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  if (hidden->rank() < 2 || hidden->shape()[1] < 1) {
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                         platform::shapeText(hidden->shape()) + "; it needs frames on dimension 1");
  }
  const int64_t s = hidden->shape()[1];
  // The encoder's own frame count s may differ from 438, and the valid count is clipped to it.
  return Encoded{*hidden, encoderValidFrames(featureLength, s, kFixedFrames, kFullEncoderFrames)};
}

int64_t CoherePipeline::stepLimit(int maxNewTokens) {
  // 10 is the length of Config::promptSequence.
  const int64_t prompt = 10;
  return std::min<int64_t>(prompt + int64_t(maxNewTokens), Config::maxSeqLen);
}

std::vector<int64_t> CoherePipeline::decodeCacheExternal(const Encoded& encoded, Config::Language language,
                                                         int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                         const platform::Model& decoder, bool useStaticSelfMask,
                                                         const std::stop_token& stop, bool& capped) {
  capped = false;
  // The caches, and both masks, use the dtype of the model's k_cache_0 input; Float16 is used when
  // the description gives no multiarray type.
  MultiArrayDataType cacheType = MultiArrayDataType::Float16;
  if (const auto* k0 = decoder.modelDescription().input("k_cache_0");
      k0 && k0->type == platform::FeatureType::multiArray) {
    cacheType = k0->multiArrayConstraint.dataType;
  }
  std::vector<std::string> inNames, outNames;
  std::vector<MultiArray> caches;
  // Caches go k then v for each layer, so index i belongs to layer i / 2.
  for (int layer = 0; layer < Config::numDecoderLayers; ++layer) {
    for (const char* kind : {"k", "v"}) {
      inNames.push_back(cacheName(kind, layer));
      outNames.push_back(cacheName(kind, layer) + "_out");
      caches.emplace_back(cacheShape(), cacheType);  // zero-filled
    }
  }
  const int64_t s = encoded.hidden.shape()[1];
  // Built once, since the encoder's valid frames do not change while decoding.
  const auto crossMask = buildCrossAttentionMask(s, encoded.encoderValidFrames, cacheType);
  const auto prompt = Config::promptSequence(language);
  const auto promptCount = static_cast<int64_t>(prompt.size());
  const int64_t limit = stepLimit(maxNewTokens);
  std::vector<int64_t> history, output;
  history.reserve(std::size_t(Config::maxSeqLen));
  std::vector<float> scores;
  // The prompt is fed one token per step: step s feeds prompt[s] while s < promptCount. Only the
  // prediction of the last prompt step is kept.
  int64_t token = prompt[0];

  for (int64_t step = 0; step < Config::maxSeqLen; ++step) {
    throwIfCancelled(stop);
    platform::DictionaryFeatureProvider input;
    input.set("input_id", int32Array({1, 1}, token));
    input.set("position_id", int32Array({1, 1}, step));
    input.set("encoder_hidden_states", encoded.hidden);
    input.set("cross_attention_mask", crossMask);
    // Rebuilt on every step because its width (v1) or its visible count (v2) depends on the step.
    input.set("attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, cacheType));
    for (std::size_t i = 0; i < caches.size(); ++i) input.set(inNames[i], caches[i]);
    const auto result = decoder.prediction(input);

    const auto logits = result.multiArray("logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    if (logits->count() < 1) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
    scores = copyLogitsFloat32(*logits);
    // history holds the tokens fed at earlier steps, prompt tokens included, but not the token fed
    // at this step.
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    const int64_t best = LogitsArgmax::firstMaximum(scores);
    history.push_back(token);

    // The first kept prediction comes from the step that fed the last prompt token. An end token
    // stops decoding without being emitted, and capped stays false.
    if (step >= promptCount - 1) {
      if (best == Config::SpecialTokens::eosToken) return output;
      output.push_back(best);
    }
    for (std::size_t i = 0; i < caches.size(); ++i) {
      auto updated = result.multiArray(outNames[i]);
      const int layer = int(i / 2);
      if (!updated) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
      if (updated->shape() != cacheShape() || updated->dataType() != cacheType) {
        throw CohereAsrError::decodingFailed("Updated cache '" + outNames[i] + "' is " +
                                             std::string(platform::dataTypeName(updated->dataType())) + " " +
                                             platform::shapeText(updated->shape()) + ", not " +
                                             std::string(platform::dataTypeName(cacheType)) + " " +
                                             platform::shapeText(cacheShape()));
      }
      // Each output is checked before it replaces its cache, so a wrong shape or dtype never
      // reaches the next step.
      caches[i] = std::move(*updated);  // handed straight back, no copy
    }
    // ≥, not =: a limit at or below zero (maxNewTokens ≤ −10) ends after the first step too.
    // The limit ended the generation, not the end of speech: the window may hold more.
    if (step + 1 >= limit) {
      capped = true;
      return output;
    }
    // The next input is the next prompt token while any remain, and otherwise this step's argmax.
    token = step + 1 < promptCount ? prompt[std::size_t(step + 1)] : best;
  }
  capped = true;
  return output;
}

int64_t CoherePipeline::encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                           int64_t encoderFrames) {
  // For 1000 mel frames: ceil(1000 · 438 / 3500) = ceil(125.14) = 126. The result is kept within 1
  // … encoderSeqLen, so at least one frame stays visible even for a featureLength of 0.
  const auto scaled = static_cast<int64_t>(
      std::ceil(double(featureLength) * double(encoderFrames) / double(melFrames)));
  return std::max<int64_t>(1, std::min(encoderSeqLen, scaled));
}

void CoherePipeline::zeroFill(MultiArray& array) { fill(array, 0, array.count(), 0.0f); }

MultiArray CoherePipeline::buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid, MultiArrayDataType dtype) {
  MultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
  // Clamping keeps an out-of-range count from writing past the mask.
  const int64_t valid = std::clamp<int64_t>(encoderValid, 0, encoderSeqLen);
  fill(mask, 0, valid, 0.0f);
  fill(mask, valid, encoderSeqLen, kMasked);
  return mask;
}

MultiArray CoherePipeline::buildSelfAttentionMask(int64_t step, bool useStatic, MultiArrayDataType dtype) {
  // v1 takes one column per position fed so far, all of them visible.
  if (!useStatic) {
    MultiArray mask({1, 1, 1, step + 1}, dtype);
    zeroFill(mask);
    return mask;
  }
  const int64_t width = Config::maxSeqLen;
  MultiArray mask({1, 1, 1, width}, dtype);
  // For v2 at step 3, columns 0 … 3 are 0 and every later column is kMasked.
  const int64_t visible = std::clamp<int64_t>(step + 1, 0, width);
  fill(mask, 0, visible, 0.0f);
  fill(mask, visible, width, kMasked);
  return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) { return readFloats(logits); }

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const int64_t> history, float penalty) {
  // Each distinct id is penalized once, however often it appears. With a penalty of 1.5, 2.0
  // becomes 1.333 and −2.0 becomes −3.0, so a penalty above 1 lowers both. Ids outside the logits
  // are skipped.
  if (penalty == 1.0f || history.empty()) return;
  const std::set<int64_t> seen(history.begin(), history.end());
  for (int64_t id : seen) {
    if (id < 0 || id >= int64_t(scores.size())) continue;
    float& v = scores[std::size_t(id)];
    v = v >= 0 ? v / penalty : v * penalty;
  }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const int64_t> history, int n) {
  const auto count = static_cast<int64_t>(history.size());
  // n < 1 turns the check off; a history shorter than n − 1 leaves nothing to match.
  if (n < 1 || count < n - 1) return;
  const auto ban = [&](int64_t id) {
    if (id >= 0 && id < int64_t(scores.size())) scores[std::size_t(id)] = kBanned;
  };
  if (n == 1) {
    for (int64_t id : history) ban(id);
    return;
  }
  // Bans each token that followed an earlier occurrence of the last n − 1 tokens. For n = 3 and
  // history [a, b, c, a, b], the context [a, b] matches at 0, so c is banned.
  const auto context = history.subspan(std::size_t(count - (n - 1)));
  for (int64_t i = 0; i + n <= count; ++i) {
    if (std::equal(context.begin(), context.end(), history.begin() + i)) ban(history[std::size_t(i + n - 1)]);
  }
}

std::optional<uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
  // Only exactly "<0xHH>" passes; from_chars reads either case of hex, and two digits can never
  // exceed 0xFF.
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
  unsigned value = 0;
  const char* first = piece.data() + 3;
  const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
  if (ec != std::errc() || end != first + 2 || value > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::string CoherePipeline::convertTokensToText(std::span<const int64_t> tokens,
                                                const std::map<int64_t, std::string>& vocabulary) {
  if (tokens.empty()) return {};
  std::string text, pending;
  const auto flush = [&] {
    if (pending.empty()) return;
    text += fromScalars(scalars(pending));  // one U+FFFD per invalid sequence
    pending.clear();
  };
  for (int64_t id : tokens) {
    // Ids below 5 are dropped without a vocabulary lookup.
    if (id < 5) continue;
    const auto it = vocabulary.find(id);
    // Unknown ids, empty pieces and pieces starting with "<|" are dropped without flushing, so the
    // byte pieces around them stay one sequence.
    if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
    // Byte pieces are gathered raw, so a character spread over several tokens decodes whole at the
    // next flush.
    if (auto byte = parseByteFallback(it->second)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    flush();
    text += it->second;
  }
  flush();
  // Each boundary mark becomes a space, and the search resumes just after it; leading and trailing
  // spaces and tabs are then trimmed.
  for (auto at = text.find(kBoundary); at != std::string::npos; at = text.find(kBoundary, at + 1)) {
    text.replace(at, kBoundary.size(), " ");
  }
  return std::string(trimScalars(text, isSpaceOrTab));
}

}  // namespace sonalith
