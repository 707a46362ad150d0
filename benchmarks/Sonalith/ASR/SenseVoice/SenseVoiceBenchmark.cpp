// SenseVoice's own work per 10 s clip (scaling, bucket copy, argmax, collapse, tags) against its
// model calls, attributed inside one run: the generated ONNX models' calls are timed where the
// library makes them, the preprocessor (SenseVoice's mel front end, a model of its own) apart
// from the encoder, and own work is the rest of the transcription.
//
// "own_pct_of_model_calls" is the goal figure (at most 10; "own_share" as a fraction): own work
// over both model calls, the preprocessor counted as a model call, as it always was.
// "own_no_mel_pct_of_models" is own work over the encoder alone and "own_with_mel_pct_of_models"
// counts the preprocessor as own work.
// The *_pct_of_total shares add up to 100. "rtf" is the whole transcription over the clip's length.
// All figures are those of the clip with the median goal figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "tests/support/StageTiming.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;

namespace {

constexpr int64_t kClipSamples = 10 * 16000;

std::filesystem::path generatedSet() { return parlune::testing::testDataDir() / "sensevoice" / "sensevoice-small"; }

std::vector<float> clip() {
  std::vector<float> audio(static_cast<size_t>(kClipSamples));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 320) / 1280.0f;
  return audio;
}

using Clock = std::chrono::steady_clock;

void BM_SenseVoiceTenSecondClip(benchmark::State& state) {
  const auto precision = state.range(0) == 0 ? SenseVoiceEncoderPrecision::fp16 : SenseVoiceEncoderPrecision::fp32;
  SenseVoiceManager manager(SenseVoiceModels::load(generatedSet(), precision));
  const auto audio = clip();
  benchmark::DoNotOptimize(manager.transcribeDetailed(audio));  // warm buffers and sessions

  parlune::testing::StageTimes times;
  std::vector<parlune::testing::StageSplit> clips;
  for (auto _ : state) {
    times.reset();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(manager.transcribeDetailed(audio));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    clips.push_back({seconds, times.modelSeconds(), times.melSeconds(), 1});
    state.SetIterationTime(seconds);
  }
  // The clip of median goal figure: on a shared machine a clip the scheduler interrupted
  // charges the pause to whichever stage was running.
  const auto goal = [](const parlune::testing::StageSplit& c) { return c.own() / (c.model + c.mel); };
  std::sort(clips.begin(), clips.end(), [&](const auto& a, const auto& b) { return goal(a) < goal(b); });
  const auto& split = clips[clips.size() / 2];
  for (const auto& [name, value] : parlune::testing::splitCounters(split, "clip")) state.counters[name] = value;
  state.counters["clips"] = double(clips.size());
  state.counters["own_pct_of_model_calls"] = 100.0 * goal(split);
  state.counters["own_share"] = goal(split);  // the same as a fraction, under its earlier name
  state.counters["own_with_mel_pct_of_models"] = 100.0 * (split.own() + split.mel) / split.model;
  state.counters["rtf"] = split.total / 10.0;
}
BENCHMARK(BM_SenseVoiceTenSecondClip)->Arg(0)->Arg(1)->ArgName("fp32")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
