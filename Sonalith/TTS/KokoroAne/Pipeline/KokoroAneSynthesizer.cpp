/*
 * Runs the seven Kokoro stage models over one token sequence to produce audio. It checks the speed
 * and style lengths, then builds the input arrays and runs albert, postAlbert, alignment, prosody,
 * noise, vocoder and tail in that order. Each stage's outputs are converted to the precision the
 * next stage takes. Durations from postAlbert are rounded, clamped and summed against the frame
 * cap before alignment. The result carries the samples together with the ids, durations and
 * per-stage timings; cancellation is checked between stages.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/CancellationError.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

namespace sonalith {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using Stage = KokoroAneStage;

// Returns the stage's field by reference so predict can write its time directly; the final return
// is reached only for a value outside the enumerators.
double& KokoroAneStageTimings::of(KokoroAneStage stage) {
  switch (stage) {
    case Stage::albert: return albert;
    case Stage::postAlbert: return postAlbert;
    case Stage::alignment: return alignment;
    case Stage::prosody: return prosody;
    case Stage::noise: return noise;
    case Stage::vocoder: return vocoder;
    case Stage::tail: return tail;
  }
  return albert;
}

namespace KokoroAneSynthesizer {

namespace {

// Required length of both style vectors, checked in synthesize before any array is built.
constexpr int styleLength = 128;

// Wraps each input as a feature value and runs the model. The elapsed milliseconds are written to
// timing only on success. Failures other than cancellation are rethrown as predictionFailed with
// the stage's raw name and the original exception.
DictionaryFeatureProvider predict(Stage stage, const platform::Model& model,
                                  const std::map<std::string, MultiArray>& inputs, double& timing) {
  std::map<std::string, platform::FeatureValue> values;
  for (const auto& [name, array] : inputs) values.emplace(name, platform::FeatureValue(array));
  const DictionaryFeatureProvider provider(std::move(values));
  const auto start = std::chrono::steady_clock::now();
  try {
    auto outputs = model.prediction(provider);
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    throw ZureriZizIduru::predictionFailed(std::string(rawValue(stage)), std::current_exception());
  }
}

// A missing output key throws unexpectedOutputShape naming the stage and the key.
MultiArray outputArray(const DictionaryFeatureProvider& outputs, const std::string& key, Stage stage) {
  auto array = outputs.multiArray(key);
  if (!array) {
    throw ZureriZizIduru::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'",
                                                "nil");
  }
  return *array;
}

// Rebuilds an output as a half-precision array of the same shape, the input form most later stages
// take.
MultiArray rebuild16(const DictionaryFeatureProvider& outputs, const std::string& key, Stage stage) {
  const auto source = outputArray(outputs, key, stage);
  return KokoroAneArrays::float16Array(source.shape(), source);
}

MultiArray rebuild32(const DictionaryFeatureProvider& outputs, const std::string& key, Stage stage) {
  const auto source = outputArray(outputs, key, stage);
  return KokoroAneArrays::float32Array(source.shape(), source);
}

std::shared_ptr<platform::Model> modelFor(const KokoroAneModelStore& store, Stage stage) { return store.model(stage); }

}  // namespace

// Checks every value before converting any, so one non-finite entry rejects the whole output. Each
// rounded value is clamped to the range 1..maxAcousticFrames, e.g. 0.4 gives 1, 2.5 gives 3 and -3
// gives 1.
std::vector<int32_t> predictedDurations(std::span<const float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) throw ZureriZizIduru::nonFiniteModelOutput("postAlbert", "duration");
  }
  std::vector<int32_t> out;
  out.reserve(values.size());
  for (const float v : values) {
    const float rounded = std::round(v);  // halves away from zero
    out.push_back(rounded <= 1.0f ? 1
                  : rounded > static_cast<float>(KokoroAneConstants::maxAcousticFrames)
                      ? KokoroAneConstants::maxAcousticFrames
                      : static_cast<int32_t>(rounded));
  }
  return out;
}

void checkSpeed(float speed) {
  // The duration stage reads the speed in half precision: one that is not above 0 there, or
  // overflows it, gives durations that are not finite.
  const float half = platform::halfToFloat(platform::floatToHalf(speed));
  // Written in negated form so that NaN also fails. E.g. speed 0, or 1e5 (infinite in half
  // precision), is rejected, while 1.0 passes.
  if (!(std::isfinite(half) && half > 0)) {
    throw ZureriZizIduru::inputProcessingFailed("speed must be a number above 0 and at most 65504 in half precision (got " +
                                                formatFloat(speed) + ")");
  }
}

KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store,
                                    std::stop_token stop) {
  checkSpeed(speed);
  if (styleS.size() != styleLength) {
    throw ZureriZizIduru::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
  }
  if (styleTimbre.size() != styleLength) {
    throw ZureriZizIduru::invalidVoicePack("style_timbre must be length 128, got " +
                                           std::to_string(styleTimbre.size()));
  }
  throwIfCancelled(stop);

  using namespace KokoroAneArrays;
  const auto length = static_cast<int64_t>(inputIds.size());
  const std::vector<int64_t> idShape{1, length};
  const std::vector<int64_t> styleShape{1, styleLength};
  const auto ids = int32Array(idShape, inputIds);
  // The attention mask marks every token as real, with one 1 per id.
  const std::vector<int32_t> ones(inputIds.size(), 1);
  const auto mask = int32Array(idShape, ones);
  const auto styleS16 = float16Array(styleShape, styleS);
  // style_timbre is built in both precisions: float32 for the noise stage and float16 for the
  // vocoder.
  const auto timbre32 = float32Array(styleShape, styleTimbre);
  const auto timbre16 = float16Array(styleShape, styleTimbre);
  const float speedValue[] = {speed};
  // Speed is passed as a one-element half-precision array.
  const auto speed16 = float16Array({1}, speedValue);
  KokoroAneStageTimings timings;

  // The model is fetched from the store for each stage, so a store cleaned up mid-run makes the
  // next stage throw modelNotLoaded.
  const auto run = [&](Stage stage, const std::map<std::string, MultiArray>& inputs) {
    const auto model = modelFor(store, stage);
    return predict(stage, *model, inputs, timings.of(stage));
  };

  const auto albert = run(Stage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
  const auto bertDur = rebuild16(albert, "bert_dur", Stage::albert);
  throwIfCancelled(stop);

  const auto post = run(Stage::postAlbert, {{"bert_dur", bertDur},
                                            {"input_ids", ids},
                                            {"style_s", styleS16},
                                            {"speed", speed16},
                                            {"attention_mask", mask}});
  const auto durationValues = readFloats(outputArray(post, "duration", Stage::postAlbert));
  auto durations = predictedDurations(durationValues);
  int64_t frames = 0;
  for (const auto d : durations) frames += d;
  // Each duration is clamped, but their sum can still exceed the cap. E.g. two tokens at
  // maxAcousticFrames each give twice the cap and are rejected before alignment runs.
  if (frames > KokoroAneConstants::maxAcousticFrames) {
    throw ZureriZizIduru::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
  }
  // The clamped integer durations, not the raw model output, drive alignment.
  const auto predDur = int32Array({1, static_cast<int64_t>(durations.size())}, durations);
  const auto d = rebuild16(post, "d", Stage::postAlbert);
  const auto tEn = rebuild16(post, "t_en", Stage::postAlbert);
  throwIfCancelled(stop);

  const auto alignment = run(Stage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
  const auto en = rebuild16(alignment, "en", Stage::alignment);
  const auto asr = rebuild16(alignment, "asr", Stage::alignment);
  throwIfCancelled(stop);

  const auto prosody = run(Stage::prosody, {{"en", en}, {"style_s", styleS16}});
  const auto f0 = outputArray(prosody, "F0", Stage::prosody);
  const auto n = outputArray(prosody, "N", Stage::prosody);
  throwIfCancelled(stop);
  // F0 feeds noise in float32 and the vocoder in float16, so the one output is converted twice; N
  // is converted only for the vocoder.
  const auto f0Curve32 = float32Array(f0.shape(), f0);

  const auto noise = run(Stage::noise, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
  throwIfCancelled(stop);
  const auto f0Curve16 = float16Array(f0.shape(), f0);
  const auto n16 = float16Array(n.shape(), n);
  const auto xSource0 = rebuild16(noise, "x_source_0", Stage::noise);
  const auto xSource1 = rebuild16(noise, "x_source_1", Stage::noise);

  const auto vocoder = run(Stage::vocoder, {{"asr", asr},
                                            {"F0_curve", f0Curve16},
                                            {"N_pred", n16},
                                            {"x_source_0", xSource0},
                                            {"x_source_1", xSource1},
                                            {"style_timbre", timbre16}});
  throwIfCancelled(stop);
  // x_pre goes to the tail in float32, unlike the half-precision inputs of the earlier stages.
  const auto xPre = rebuild32(vocoder, "x_pre", Stage::vocoder);

  const auto tail = run(Stage::tail, {{"x_pre", xPre}});
  auto samples = readFloats(outputArray(tail, "audio", Stage::tail));

  KokoroAneSynthesisResult result;
  result.samples = std::move(samples);
  result.sampleRate = KokoroAneConstants::sampleRate;
  // encoderTokens is the input id count, and acousticFrames is the sum of the clamped durations.
  result.encoderTokens = length;
  result.acousticFrames = frames;
  result.inputIds.assign(inputIds.begin(), inputIds.end());
  result.predictedDurations = std::move(durations);
  result.timings = timings;
  return result;
}

}  // namespace KokoroAneSynthesizer

}  // namespace sonalith
