// SenseVoice's own work per 10 s clip (scaling, bucket copy, argmax, collapse, tags) against
// its two model calls, in the same run. The own work is the recognizer over scripted models
// that hand back ready-made outputs of the generated models' shapes, less those scripted models'
// bare predictions; the model calls are the generated ONNX models' bare predictions. "own_share" is own work / model calls (the goal is
// at most 0.10); "rtf" is the whole transcription with the ONNX models over the clip's length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

constexpr auto F32 = MultiArrayDataType::Float32;
constexpr int64_t kClipSamples = 10 * 16000;
constexpr int64_t kFrames = (kClipSamples + 959) / 960;  // the generated preprocessor's frames
constexpr int64_t kBucket = 256;
constexpr int64_t kVocabulary = 64;

std::filesystem::path generatedSet() { return parlune::testing::testDataDir() / "sensevoice" / "sensevoice-small"; }

std::vector<float> clip() {
  std::vector<float> audio(static_cast<size_t>(kClipSamples));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 320) / 1280.0f;
  return audio;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SenseVoiceTenSecondClip(benchmark::State& state) {
  const auto precision = state.range(0) == 0 ? SenseVoiceEncoderPrecision::fp16 : SenseVoiceEncoderPrecision::fp32;
  const auto logitsType = precision == SenseVoiceEncoderPrecision::fp16 ? MultiArrayDataType::Float16 : F32;
  const auto onnx = SenseVoiceModels::load(generatedSet(), precision);

  parlune::testing::TempDir dir("sensevoice-bench");
  MultiArray features({1, kFrames, 560}, F32);
  MultiArray logits({1, kBucket + 4, kVocabulary}, logitsType);
  for (int64_t f = 0; f < kBucket + 4; ++f) logits.setValue(f * kVocabulary + (f % 7 == 0 ? 15 : 0), 30.0);
  ScriptedModel preprocessor(dir / "SenseVoicePreprocessor.mlmodelc",
                             {.inputs = {{"waveform", F32, "1x1.."}}, .outputs = {{"features", F32, "1x1..x560"}}},
                             [features](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"features", features}}; });
  ScriptedModel encoder(dir / "SenseVoiceSmall.mlmodelc",
                        {.inputs = {{"speech", F32, "1x256x560"}, {"speech_lengths", MultiArrayDataType::Int32, "1"},
                                    {"language", MultiArrayDataType::Int32, "1"}, {"textnorm", MultiArrayDataType::Int32, "1"}},
                         .outputs = {{"ctc_logits", logitsType, "1x260x64"}}},
                        [logits](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{"ctc_logits", logits}}; });
  std::filesystem::copy_file(generatedSet() / "vocab.json", dir / "vocab.json");
  const auto scriptedModels = SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16);
  SenseVoiceManager scripted(scriptedModels);
  SenseVoiceManager real(onnx);

  const auto audio = clip();
  platform::DictionaryFeatureProvider preprocessorInput;
  MultiArray waveform({1, kClipSamples}, F32);
  for (int64_t i = 0; i < kClipSamples; ++i) waveform.data<float>()[i] = audio[static_cast<size_t>(i)] * 32768.0f;
  preprocessorInput.set("waveform", waveform);
  platform::DictionaryFeatureProvider encoderInput;
  encoderInput.set("speech", MultiArray({1, kBucket, 560}, F32));
  for (const char* name : {"speech_lengths", "language", "textnorm"}) encoderInput.set(name, MultiArray({1}, MultiArrayDataType::Int32));

  double own = 0, models = 0, whole = 0;
  for (auto _ : state) {
    const auto s0 = Clock::now();
    benchmark::DoNotOptimize(scriptedModels.preprocessor->prediction(preprocessorInput));
    benchmark::DoNotOptimize(scriptedModels.encoder->prediction(encoderInput));
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(scripted.transcribeDetailed(audio));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(onnx.preprocessor->prediction(preprocessorInput));
    benchmark::DoNotOptimize(onnx.encoder->prediction(encoderInput));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(real.transcribeDetailed(audio));
    const auto t3 = Clock::now();
    own += seconds(t1 - t0) - seconds(t0 - s0);
    models += seconds(t2 - t1);
    whole += seconds(t3 - t2);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own / n * 1e3;
  state.counters["models_ms"] = models / n * 1e3;
  state.counters["own_share"] = models > 0 ? own / models : 0;
  state.counters["rtf"] = whole / n / 10.0;
}
BENCHMARK(BM_SenseVoiceTenSecondClip)->Arg(0)->Arg(1)->ArgName("fp32")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
