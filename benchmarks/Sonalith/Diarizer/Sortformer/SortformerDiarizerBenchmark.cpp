// The streaming Sortformer diarizer's own work per chunk against its model call, over the last
// minute of a 10-minute stream of four voices in 100 ms buffers, on the generated default model
// that spends a real model's arithmetic per call (a MatMul chain 256 wide and 12 deep over every mel frame,
// entering the outputs with weight 0):
//   own_us           incremental mel, chunk cut, input copies, the speaker-cache update with its
//                    compressions and the timeline feed, per chunk: the stream's time less its
//                    model calls, each call timed in the same run on the stream's own state;
//   model_us         one model call;
//   own_fraction     own_us / model_us (target: at most 0.05);
//   compression_us   one compression of an overfull cache;
//   stitch_us        the offline diarizer's stitching of one window (100 shared frames, 4 speakers).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonalith::SortformerConfig;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void LastMinuteOfTenMinutes(benchmark::State& state) {
  const auto config = SortformerConfig::defaults();
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  const sonalith::SortformerModels models(
      config,
      platform::Model::load(parlune::testing::testDataDir() / "sortformer" / "bench" / "Sortformer_v2.1.mlmodelc",
                            configuration),
      0);
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 4;
  options.seconds = 600;
  const auto audio = parlune::testing::SpeakerTimeline::random(11, options).audio();
  const size_t lastMinute = audio.size() - 60 * 16000;
  const size_t piece = 1600;
  const std::vector<float> chunk(static_cast<size_t>(config.chunkMelFrames() * config.melFeatures), -10.0f);

  double stream = 0, calls = 0, compression = 0;
  int64_t chunks = 0, timedCalls = 0, compressions = 0;
  for (auto _ : state) {
    sonalith::SortformerDiarizer d(config);
    d.initialize(models);
    const sonalith::SortformerStateUpdater updater(config);
    state.PauseTiming();
    for (size_t at = 0; at < lastMinute; at += piece) d.process(std::span(audio).subspan(at, piece));
    state.ResumeTiming();
    for (size_t at = lastMinute; at < audio.size(); at += piece) {
      const auto t0 = Clock::now();
      const auto update = d.process(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
      stream += since(t0);
      if (!update) continue;
      const int64_t n = update->chunkResult.finalizedFrameCount / config.chunkLen;
      chunks += n;
      // The same number of model calls on the stream's own cache and FIFO.
      const auto s = d.state();
      for (int64_t i = 0; i < n; ++i) {
        const auto c0 = Clock::now();
        benchmark::DoNotOptimize(
            models.runMainModel(chunk, config.chunkMelFrames(), s.spkcache, s.spkcacheLength, s.fifo, s.fifoLength, config));
        calls += since(c0);
        ++timedCalls;
      }
      // One compression of this cache grown by an update period.
      auto overfull = s;
      overfull.spkcache.resize(static_cast<size_t>((s.spkcacheLength + 31) * config.preEncoderDims), 0.0f);
      overfull.spkcachePreds->resize(static_cast<size_t>((s.spkcacheLength + 31) * config.numSpeakers), 0.6f);
      overfull.spkcacheLength += 31;
      const auto k0 = Clock::now();
      updater.compressSpkcache(overfull);
      compression += since(k0);
      ++compressions;
    }
  }
  const double model = timedCalls ? calls / static_cast<double>(timedCalls) : 0;
  const double own = chunks ? (stream - calls) / static_cast<double>(chunks) : 0;
  state.counters["own_us"] = own * 1e6;
  state.counters["model_us"] = model * 1e6;
  state.counters["own_fraction"] = model > 0 ? own / model : 0;
  state.counters["compression_us"] = compressions ? compression / static_cast<double>(compressions) * 1e6 : 0;
}

void StitchOneWindow(benchmark::State& state) {
  std::vector<float> global(400), window(400);
  for (size_t i = 0; i < 400; ++i) {
    global[i] = static_cast<float>((i * 7) % 10) / 10.0f;
    window[i] = static_cast<float>((i * 3) % 10) / 10.0f;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sonalith::SortformerSpeakerStitcher::alignment(global, window, 100, 4));
}

BENCHMARK(LastMinuteOfTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StitchOneWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
