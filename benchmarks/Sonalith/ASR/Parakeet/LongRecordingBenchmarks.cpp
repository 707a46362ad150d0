// A 10-minute recording through the ground-truth timeline models with 1, 2 and 4 chunk
// workers. The scripted encoder spends a fixed amount of arithmetic per frame in place of a
// neural encoder, so the ratio of the runs shows how well the chunks decode in parallel.
#include <benchmark/benchmark.h>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TimelineModels.hpp"

namespace {

using namespace sonalith;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;

struct Fixture {
  Timeline timeline = Timeline::random(7, 600.0);
  std::vector<float> audio = TimelineModels::audio(timeline);
  parlune::testing::TempDir dir{"timeline-bench"};
  TimelineModels models{dir.path(), [this] {
                          TimelineModels::Options o;
                          o.lastSpeechFrame = timeline.tokens.back().frame + 2;
                          o.workPerWindow = 100000;
                          return o;
                        }()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TenMinuteRecording(benchmark::State& state) {
  Fixture& f = fixture();
  ASRConfig::Options c;
  c.parallelChunkConcurrency = state.range(0);
  AsrManager manager{ASRConfig(c)};
  manager.loadModels(f.models.models(f.timeline.vocabulary));
  const std::string truth = convertTokensToText(f.timeline.ids(), f.timeline.vocabulary);
  for (auto _ : state) {
    TdtDecoderState decoderState = TdtDecoderState::make(2);
    ASRResult result = manager.transcribe(std::span<const float>(f.audio), decoderState, Language::english);
    if (result.text != truth) state.SkipWithError("transcript differs from the truth");
    benchmark::DoNotOptimize(result);
  }
  state.counters["audio_s"] = 600.0;
}
BENCHMARK(BM_TenMinuteRecording)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
