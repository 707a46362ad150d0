// The LS-EEND diarizer's own work per chunk against its model call, in the same run, over the
// last minute of a 10-minute stream of three voices, on the generated 500 ms model that spends a
// real model's arithmetic per call (a MatMul chain as wide as 256 units, entering the outputs with
// weight 0). The loop is the diarizer's flush, taken apart so that each part is timed:
//   own_us    queueing, mel over whole chunks with base-10 scaling and the running mean, window
//             and mask copies, the probability copy and the timeline feed, per chunk;
//   model_us  the model call alone, per chunk.
// Target: own_us at most 5 % of model_us (own_fraction); rtf is the whole loop's real-time factor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void LastMinuteOfTenMinutes(benchmark::State& state) {
  auto model = std::make_shared<sonalith::LSEENDModel>(
      parlune::testing::testDataDir() / "lseend" / "bench" / "ls_eend_ami_500ms.mlmodelc",
      platform::ComputeUnits::cpuOnly);
  const auto& m = model->metadata();
  parlune::testing::SpeakerTimelineOptions options;
  options.seconds = 600;
  const auto audio = parlune::testing::SpeakerTimeline::random(11, options).audio();
  const size_t lastMinute = audio.size() - 60 * 16000;
  const size_t piece = 1600;  // 100 ms buffers, as a live source delivers them

  double own = 0, calls = 0, wall = 0;
  int64_t chunks = 0;
  for (auto _ : state) {
    sonalith::LSEENDFeatureProvider provider(m);
    sonalith::DiarizerTimeline timeline(sonalith::DiarizerTimelineConfig::defaults(m.maxSpeakers, m.frameDurationSeconds));
    auto run = [&](size_t from, size_t to, bool timed) {
      for (size_t at = from; at < to; at += piece) {
        const auto t0 = Clock::now();
        double model_s = 0;
        provider.enqueueAudio(std::span(audio).subspan(at, std::min(piece, to - at)), 16000.0, true);
        std::vector<float> probabilities;
        probabilities.reserve(static_cast<size_t>(provider.readyChunks() * m.chunkSize * m.maxSpeakers));
        int64_t n = 0;
        while (auto* input = provider.emitNextChunk()) {
          const auto c0 = Clock::now();
          const auto rows = model->predict(*input);
          model_s += std::chrono::duration<double>(Clock::now() - c0).count();
          probabilities.insert(probabilities.end(), rows.begin(), rows.end());
          ++n;
        }
        if (!probabilities.empty()) benchmark::DoNotOptimize(timeline.addPredictions(probabilities, {}));
        if (!timed) continue;
        const double total = std::chrono::duration<double>(Clock::now() - t0).count();
        wall += total;
        calls += model_s;
        own += total - model_s;
        chunks += n;
      }
    };
    state.PauseTiming();
    run(0, lastMinute, false);
    state.ResumeTiming();
    run(lastMinute, audio.size(), true);
  }
  const double perChunk = chunks > 0 ? 1e6 / static_cast<double>(chunks) : 0;
  state.counters["own_us"] = own * perChunk;
  state.counters["model_us"] = calls * perChunk;
  state.counters["own_fraction"] = calls > 0 ? own / calls : 0;
  state.counters["rtf"] = wall / (60.0 * static_cast<double>(state.iterations()));
}

BENCHMARK(LastMinuteOfTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
