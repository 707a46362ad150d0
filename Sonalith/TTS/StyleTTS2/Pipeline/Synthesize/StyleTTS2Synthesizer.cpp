/*
 * Runs one synthesis as a chain of model predictions taken from the shared model store, with host
 * arithmetic between them. Token ids feed the text encoder and a padded BERT. The reference mel
 * feeds the reference encoder. BERT's first output and noise from a seeded source feed the
 * sampler, whose predicted style is blended with the reference style. The duration predictor's
 * logits become an alignment that stretches the encoder features to frames, and these frames drive
 * the F0/N/harmonic model and the two decoder halves. Each prediction's time is added to the stage
 * timings, and cancellation is checked between stages.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith {

using platform::DictionaryFeatureProvider;
using platform::Model;
using platform::MultiArray;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;

namespace {

// Channel count expected from decoder_pre, checked against its value count before the upsampler
// runs.
constexpr int64_t decoderChannels = 512;
constexpr int64_t melBands = 80;
// Rows of auxiliary sampler noise, each styleDim values long.
constexpr int64_t auxNoiseRows = 4;

std::string text(int64_t v) { return std::to_string(v); }

// Wraps the named arrays as a feature provider, runs one prediction and adds its elapsed time to
// `milliseconds`, but only when the prediction succeeds. Any failure other than cancellation
// becomes inferenceFailed tagged with `stage`.
DictionaryFeatureProvider predict(const Model& model, const std::map<std::string, MultiArray>& inputs,
                                  const char* stage, double& milliseconds) {
  std::map<std::string, platform::FeatureValue> values;
  for (const auto& [name, array] : inputs) values.emplace(name, platform::FeatureValue(array));
  const DictionaryFeatureProvider provider(std::move(values));
  const auto start = std::chrono::steady_clock::now();
  try {
    auto out = model.prediction(provider);
    milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return out;
  } catch (...) {
    // Cancellation is rethrown unchanged, so the caller can tell a stop from a model failure.
    if (isCancellation(std::current_exception())) throw;
    throw StyleTTS2Error::inferenceFailed(stage, describe(std::current_exception()));
  }
}

// A one-output model's value: the first output its description lists (the name is free).
MultiArray singleOutput(const Model& model, const DictionaryFeatureProvider& outputs, const char* stage) {
  const auto& described = model.modelDescription().outputs;
  if (described.empty()) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  auto array = outputs.multiArray(described.front().name);
  if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return *array;
}

// A several-output model's values by ascending output name.
std::vector<MultiArray> orderedOutputs(const Model& model, const DictionaryFeatureProvider& outputs, size_t expected,
                                       const char* stage) {
  std::vector<std::string> names;
  for (const auto& d : model.modelDescription().outputs) names.push_back(d.name);
  // Sorting makes the result independent of the description's order: index 0 is the alphabetically
  // first output name. The callers below read positions by this order.
  std::sort(names.begin(), names.end());
  // A count mismatch is reported before any value is read.
  if (names.size() != expected) {
    throw StyleTTS2Error::inferenceFailed(stage, "expected " + text(static_cast<int64_t>(expected)) + " outputs, got " +
                                                     text(static_cast<int64_t>(names.size())));
  }
  std::vector<MultiArray> out;
  for (const auto& name : names) {
    auto array = outputs.multiArray(name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    out.push_back(std::move(*array));
  }
  return out;
}

// Channels of a [C, n] reading: the value count must be a positive multiple of n.
int64_t channelsOf(const MultiArray& array, int64_t n, const char* stage, const std::string& expected) {
  const auto count = array.count();
  // Example: 3584 values with n = 7 gives 512 channels. No values, n ≤ 0, or 3585 values with n =
  // 7 all throw.
  if (n <= 0 || count == 0 || count % n != 0) {
    throw StyleTTS2Error::invalidTensorShape(stage, expected, Arrays::shapeText(array.shape()));
  }
  return count / n;
}

// An output handed on as the next model's input of `shape`: as it is when it already is a dense
// float array of that shape, else rebuilt (the models' outputs need not match the next inputs).
MultiArray handedOn(const MultiArray& output, const std::vector<int64_t>& shape) {
  // Returning the output itself skips the copy. Otherwise the values are read in logical order,
  // through strides and element type, and repacked as dense Float32 of the new shape. The caller
  // must make the shape's count match.
  if (output.dataType() == platform::MultiArrayDataType::Float32 && output.isContiguous() && output.shape() == shape) {
    return output;
  }
  return Arrays::makeFloat32(Arrays::extractFloats(output), shape);
}

std::vector<float> styleOf(const MultiArray& array, const char* stage) {
  // Only the value count is checked, so any shape with exactly styleDim values passes.
  if (array.count() != StyleTTS2Constants::styleDim) {
    throw StyleTTS2Error::invalidTensorShape(stage, "[1, " + text(StyleTTS2Constants::styleDim) + "]",
                                             Arrays::shapeText(array.shape()));
  }
  return Arrays::extractFloats(array);
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const int32_t> tokenIds,
                                                    std::span<const float> referenceMel, int64_t referenceFrames,
                                                    float alpha, float beta, uint64_t noiseSeed, std::stop_token stop,
                                                    StyleTTS2StageTimings* timings) const {
  const auto n = static_cast<int64_t>(tokenIds.size());
  // T is the BERT length: defaultBertTokens for short inputs, otherwise the store's bucket for N.
  // The bucket lookup can throw before the checks below.
  const int64_t t = n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                               : StyleTTS2ModelStore::resolveBucket(n);
  // Checked before any model runs, so no step reads past an array.
  if (n == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
  // Example: 120 frames needs exactly 9600 values. Zero or negative frames always throw.
  if (referenceFrames < 1 || static_cast<int64_t>(referenceMel.size()) != melBands * referenceFrames) {
    throw StyleTTS2Error::invalidTensorShape(
        "ref_encoder", "[1, 1, 80, " + text(referenceFrames) + "] (" + text(melBands * referenceFrames) + " values)",
        text(static_cast<int64_t>(referenceMel.size())) + " values");
  }
  // A weight that is not finite turns the blended style, and every sample after it, into NaN.
  for (const auto& [name, weight] : {std::pair{"alpha", alpha}, std::pair{"beta", beta}}) {
    if (!std::isfinite(weight)) throw StyleTTS2Error::invalidTensorShape(name, "a finite weight", formatFloat(weight));
  }
  StyleTTS2StageTimings local;
  // Timings always have a target, so predict can add to them unconditionally. The target is zeroed
  // first, so values from an earlier call do not accumulate.
  auto& timing = timings ? *timings : local;
  timing = {};
  const auto& store = *store_;

  // 1. Text encoder: t_en [C_t, N].
  const auto ids = Arrays::makeInt32(tokenIds, {1, n});
  // input_lengths is a one-element int32 array holding N.
  const int32_t lengthValue[] = {static_cast<int32_t>(n)};
  // The all-zero N-wide text mask is reused by the duration predictor in step 5.
  const std::vector<float> zerosN(static_cast<size_t>(n), 0.0f);
  const auto textMask = Arrays::makeFloat32(zerosN, {1, n});
  const auto textEncoder = store.textEncoder();
  const auto tEnArray = singleOutput(
      *textEncoder,
      predict(*textEncoder,
              {{"tokens", ids}, {"input_lengths", Arrays::makeInt32(lengthValue, {1})}, {"text_mask", textMask}},
              "text_encoder", timing.textEncoder),
      "text_encoder");
  // C_t comes from the value count alone; the output's rank is not checked.
  const auto tChannels = channelsOf(tEnArray, n, "text_encoder", "[1, C, " + text(n) + "]");
  const auto tEn = Arrays::extractFloats(tEnArray);
  throwIfCancelled(stop);

  // 2. BERT over T positions: the ids then zeros, the mask ones then zeros.
  std::vector<int32_t> padded(static_cast<size_t>(t), 0);
  // Example: with N = 5 and T = 32, the ids are followed by 27 zeros, and the mask holds five ones
  // and then 27 zeros.
  std::copy(tokenIds.begin(), tokenIds.end(), padded.begin());
  std::vector<int32_t> attention(static_cast<size_t>(t), 0);
  std::fill_n(attention.begin(), n, 1);
  // BERT and the sampler are picked per N, and fetching them takes `stop`.
  const auto bert = store_->bertModel(n, stop);
  const auto bertOutputs = orderedOutputs(
      *bert,
      predict(*bert,
              {{"tokens", Arrays::makeInt32(padded, {1, t})}, {"attention_mask", Arrays::makeInt32(attention, {1, t})}},
              "bert", timing.bert),
      2, "bert");
  const auto& bertDurArray = bertOutputs[0];
  const auto bertChannels = channelsOf(bertDurArray, t, "bert", "[1, " + text(t) + ", C]");
  const auto& dEnArray = bertOutputs[1];
  const auto& dEnShape = dEnArray.shape();
  // d_en must have rank 3 with T last; only the first batch is used.
  if (dEnShape.size() != 3 || dEnShape[2] != t || dEnShape[0] < 1 || dEnShape[1] < 1) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + text(t) + "]", Arrays::shapeText(dEnShape));
  }
  const int64_t dEnChannels = dEnShape[1];
  std::vector<float> dEn(static_cast<size_t>(dEnChannels * n));
  {
    const auto full = Arrays::extractFloats(dEnArray);  // the first batch leads
    // Keeps the first N of the T columns in each channel and drops the padded positions. Channel c
    // starts at c·T in the full array and at c·N in dEn.
    for (int64_t c = 0; c < dEnChannels; ++c) {
      std::copy_n(full.begin() + c * t, n, dEn.begin() + c * n);
    }
  }
  throwIfCancelled(stop);

  // 3. Reference encoder: the reference style.
  const auto refEncoder = store.refEncoder();
  // refS is the reference's full style; step 5 mixes its halves with the prediction.
  const auto refS = styleOf(
      singleOutput(*refEncoder,
                   predict(*refEncoder, {{"mel", Arrays::makeFloat32(referenceMel, {1, 1, melBands, referenceFrames})}},
                           "ref_encoder", timing.refEncoder),
                   "ref_encoder"),
      "ref_encoder");
  throwIfCancelled(stop);

  // 4. Fused sampler: the whole diffusion runs inside; the host gives it only noise.
  StyleTTS2NoiseSource noise(noiseSeed);
  const auto noiseInit = noise.nextGaussianArray(StyleTTS2Constants::styleDim);
  const auto noisesAux = noise.nextGaussianArray(auxNoiseRows * StyleTTS2Constants::styleDim);
  const auto sampler = store_->samplerModel(n, stop);
  // The sampler takes the BERT embedding repacked as [1, T, C] and the reference style as its
  // features; its one output must be a single style vector.
  const auto sPred = styleOf(
      singleOutput(
          *sampler,
          predict(*sampler,
                  {{"noise_init", Arrays::makeFloat32(noiseInit, {1, 1, StyleTTS2Constants::styleDim})},
                   {"noises_aux", Arrays::makeFloat32(noisesAux, {auxNoiseRows, 1, 1, StyleTTS2Constants::styleDim})},
                   {"embedding", handedOn(bertDurArray, {1, t, bertChannels})},
                   {"features", Arrays::makeFloat32(refS, {1, StyleTTS2Constants::styleDim})}},
                  "fused_diffusion_sampler", timing.sampler),
          "fused_diffusion_sampler"),
      "fused_diffusion_sampler");
  throwIfCancelled(stop);

  // 5. Blend, then durations.
  const auto style = Glue::blendStyle(sPred, refS, alpha, beta);
  const auto s128 = Arrays::makeFloat32(style.s128, {1, StyleTTS2Constants::refSplit});
  const auto ref128 = Arrays::makeFloat32(style.ref128, {1, StyleTTS2Constants::refSplit});
  const auto durationPredictor = store.durationPredictor();
  const auto durationOutputs = orderedOutputs(
      *durationPredictor,
      predict(*durationPredictor,
              {{"d_en", Arrays::makeFloat32(dEn, {1, dEnChannels, n})}, {"s", s128}, {"text_mask", textMask}},
              "duration_predictor", timing.durationPredictor),
      2, "duration_predictor");
  // Position 0 holds the per-token prosody features, [N, C_p] as read below; C_p comes from its
  // value count.
  const auto pChannels = channelsOf(durationOutputs[0], n, "duration_predictor", "[1, " + text(n) + ", C]");
  const auto& logitsShape = durationOutputs[1].shape();
  const auto durations = Glue::roundDurations(durationOutputs[1]);
  // One duration per token is needed, or the alignment's rows would not match the N columns of the
  // features multiplied by it.
  if (static_cast<int64_t>(durations.size()) != n) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + text(n) + ", C]",
                                             Arrays::shapeText(logitsShape));
  }
  // Example: durations {2, 1, 3} give 6 frames, with token 0 on frames 0–1, token 1 on frame 2 and
  // token 2 on frames 3–5.
  const auto alignment = Glue::buildAlignmentMatrix(durations);
  const int64_t frames = alignment.totalFrames;
  // Only counts are logged.
  logger_.info("StyleTTS2 alignment: " + text(n) + " tokens \u2192 " + text(frames) + " frames");
  throwIfCancelled(stop);

  // 6. Aligned features, one frame later.
  const auto d = Arrays::extractFloats(durationOutputs[0]);  // [N, C_p]
  // d is [N, C_p]. Transposing it to [C_p, N] lets the product with the [N, F] alignment repeat
  // each token's column over its frames, giving [C_p, F].
  auto en = Glue::matmulAligned(Glue::transposeLast2D(d, n, pChannels), pChannels, n, alignment.matrix, frames);
  // t_en is already [C_t, N], so it needs no transpose.
  auto asr = Glue::matmulAligned(tEn, tChannels, n, alignment.matrix, frames);
  if constexpr (StyleTTS2Constants::applyHifiganAsrShift) {
    // The shift keeps F frames: each channel repeats its first frame and drops its last.
    en = Glue::hifiganShift(en, pChannels, frames);
    asr = Glue::hifiganShift(asr, tChannels, frames);
  }

  // 7. F0, N and the harmonic source.
  const auto f0n = store.fusedF0nHarSource();
  const auto curves =
      orderedOutputs(*f0n,
                     predict(*f0n, {{"en", Arrays::makeFloat32(en, {1, pChannels, frames})}, {"s", s128}},
                             "fused_f0n_har_source", timing.f0nHarSource),
                     3, "fused_f0n_har_source");
  // The three outputs, in name order, are taken as F0, N and the harmonic source. Whatever shape
  // the model gave, they are repacked flat as [1, L] and [1, 1, L].
  const auto f0 = handedOn(curves[0], {1, curves[0].count()});
  const auto nCurve = handedOn(curves[1], {1, curves[1].count()});
  const auto har = handedOn(curves[2], {1, 1, curves[2].count()});
  throwIfCancelled(stop);

  // 8. Decoder front and upsampler.
  const auto decoderPre = store.decoderPre();
  const auto xPreArray = singleOutput(*decoderPre,
                                      predict(*decoderPre,
                                              {{"asr", Arrays::makeFloat32(asr, {1, tChannels, frames})},
                                               {"f0_pred", f0},
                                               {"n_pred", nCurve},
                                               {"ref", ref128}},
                                              "decoder_pre", timing.decoderPre),
                                      "decoder_pre");
  // Example: F = 100 needs 512 × 200 = 102400 values, which is 512 channels at twice the frame
  // count.
  if (xPreArray.count() != decoderChannels * 2 * frames) {
    throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + text(2 * frames) + "]",
                                             Arrays::shapeText(xPreArray.shape()));
  }
  const auto xPre = handedOn(xPreArray, {1, decoderChannels, 2 * frames});
  // This is the last cancellation check; the upsampler's output is returned without another.
  throwIfCancelled(stop);
  const auto upsample = store.decoderUpsample();
  auto audio =
      Arrays::extractFloats(singleOutput(*upsample,
                                         predict(*upsample, {{"x_pre", xPre}, {"ref", ref128}, {"har_source", har}},
                                                 "decoder_upsample", timing.decoderUpsample),
                                         "decoder_upsample"));

  // 9. The last samples are the vocoder's edge.
  const auto trim = static_cast<size_t>(StyleTTS2Constants::tailTrimSamples);
  // Audio no longer than the trim becomes empty instead of underflowing the size.
  audio.resize(audio.size() > trim ? audio.size() - trim : 0);
  return audio;
}

}  // namespace sonalith
