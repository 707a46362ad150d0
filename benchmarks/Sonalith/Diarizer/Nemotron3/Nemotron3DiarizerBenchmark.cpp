// The Nemotron 3 diarizer's own work per chunk against its model call, over the last minute of a
// 10-minute stream of eight voices in 100 ms buffers, for `fast` and "fast32-split", on generated
// models that spend a real model's arithmetic per call (a MatMul chain 1024 wide and 12 deep over
// every packed row, entering the outputs with weight 0). The first nine minutes run through the
// plain model of the same preset, which gives the same state.
//   own_us          incremental mel with pre-emphasis, chunk slicing, input copies (with the split
//                   pre-encode product), float16 read-back and the cache update with its
//                   compressions, per chunk: the chunk's time less its model call;
//   model_us        one model call, timed inside the same chunks;
//   own_fraction    own_us / model_us (target: at most 0.05);
//   preencode_us    the split graph's pre-encode product alone (split only);
//   compression_us  one compression of a cache overfull by one pop.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <chrono>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonalith::Nemotron3Config;
using sonalith::Nemotron3Models;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void LastMinuteOfTenMinutes(benchmark::State& state, const char* preset) {
  const auto config = *Nemotron3Config::preset(preset);
  const auto root = parlune::testing::testDataDir() / "nemotron3";
  const auto plain = Nemotron3Models::load(config, root / "local", platform::ComputeUnits::cpuOnly);
  const auto worked = Nemotron3Models::load(config, root / "bench", platform::ComputeUnits::cpuOnly);
  const sonalith::Nemotron3StateUpdater updater(config, plain.silenceEmbedding());
  parlune::testing::SpeakerTimelineOptions options;
  options.speakers = 8;
  options.seconds = 600;
  const auto audio = parlune::testing::SpeakerTimeline::random(45, options).audio();
  const size_t lastMinute = audio.size() - 60 * 16000;
  const size_t piece = 1600;

  double own = 0, model = 0, preencode = 0, compression = 0;
  int64_t chunks = 0, compressions = 0;
  for (auto _ : state) {
    sonalith::Nemotron3StreamingFrontend frontend(config);
    sonalith::Nemotron3StreamingState s(config);
    auto runChunk = [&](const Nemotron3Models& models, const sonalith::Nemotron3Chunk& c) {
      const auto out = config.splitGraph ? models.runSplit(c.features, c.length, s, config)
                                         : models.run(c.features, c.length, s, config);
      updater.update(s, out.chunkEmbeddings, out.chunkLength, out.predictions, out.highResPredictions,
                     (c.leftOffset + 4) / 8, (c.rightOffset + 7) / 8);
      return out.predictSeconds;
    };
    state.PauseTiming();
    for (size_t at = 0; at < lastMinute; at += piece) {
      frontend.append(std::span(audio).subspan(at, piece));
      while (auto c = frontend.nextChunk(false)) runChunk(plain, *c);
    }
    state.ResumeTiming();
    // Everything the stream does in its last minute, less the side measurements below.
    const auto t0 = Clock::now();
    double aside = 0;
    for (size_t at = lastMinute; at < audio.size(); at += piece) {
      frontend.append(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
      while (auto c = frontend.nextChunk(false)) {
        model += runChunk(worked, *c);
        ++chunks;
        const auto a0 = Clock::now();
        if (config.splitGraph) {
          // The pre-encode product on its own, as runSplit makes it.
          std::vector<float> encoded(static_cast<size_t>(config.chunkEncFrames() * 512));
          const auto p0 = Clock::now();
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(config.chunkEncFrames()), 512, 1024,
                      1.0f, c->features.data(), 1024, worked.preEncodeProjection()->data(), 512, 0.0f, encoded.data(),
                      512);
          preencode += since(p0);
          benchmark::DoNotOptimize(encoded.data());
        }
        // One compression of this cache overfull by one pop.
        const int64_t w = config.spkcacheLen + config.spkcacheUpdatePeriod;
        std::vector<float> embs(static_cast<size_t>(w * 512), 0.0f), preds(static_cast<size_t>(w * 8), 0.0f);
        std::copy(s.spkcache.begin(), s.spkcache.end(), embs.begin());
        std::copy(s.spkcachePreds.begin(), s.spkcachePreds.end(), preds.begin());
        for (int64_t f = config.spkcacheLen; f < w; ++f) preds[static_cast<size_t>(f * 8 + f % 8)] = 0.9f;
        const auto k0 = Clock::now();
        benchmark::DoNotOptimize(updater.compressSpkcache(embs, preds, w));
        compression += since(k0);
        ++compressions;
        aside += since(a0);
      }
    }
    own += since(t0) - aside;
  }
  own -= model;
  const double perModel = chunks ? model / static_cast<double>(chunks) : 0;
  const double perOwn = chunks ? own / static_cast<double>(chunks) : 0;
  state.counters["own_us"] = perOwn * 1e6;
  state.counters["model_us"] = perModel * 1e6;
  state.counters["own_fraction"] = perModel > 0 ? perOwn / perModel : 0;
  if (config.splitGraph) state.counters["preencode_us"] = preencode / static_cast<double>(chunks) * 1e6;
  state.counters["compression_us"] = compressions ? compression / static_cast<double>(compressions) * 1e6 : 0;
}

BENCHMARK_CAPTURE(LastMinuteOfTenMinutes, fast, "fast")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(LastMinuteOfTenMinutes, fast32_split, "fast32-split")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
