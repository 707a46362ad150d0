// The chunk road's own work against its model calls, per decode path: a 10-minute stream of tone
// bursts through the generated truth networks, fed one chunk at a time; the last minute is
// measured. Every network sits behind a scripted bundle that times the real prediction, so the
// model time and the wall time come from the same run. Target: own work at most 5% of the
// model time. Also reported: the mel share of the chunk time and the real-time factor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr int kChunk = 17920;

std::filesystem::path multilingualDir() { return parlune::testing::testDataDir() / "multilingual"; }

// Builds a model folder the streaming manager can load: metadata and tokenizer are copied from the
// assets, and each named network plus the encoder is served by a scripted bundle that forwards
// every call to the matching truth network and adds the call's time to one shared counter.
class TimedSet {
 public:
  TimedSet(const std::filesystem::path& folder, const std::vector<std::string>& networks) {
    std::filesystem::create_directories(folder);
    for (const char* f : {"metadata.json", "tokenizer.json"})
      std::filesystem::copy(multilingualDir() / "assets" / f, folder / f);
    std::vector<std::pair<std::string, std::string>> all = {{"encoder", "encoder"}};
    for (const auto& n : networks)
      all.emplace_back(n, n.starts_with("joint_noencproj_batched") ? "joint_noencproj_batched" : n);
    for (const auto& [from, to] : all) {
      auto real = platform::Model::load(multilingualDir() / "truth" / ("truth_" + from + ".mlmodelc"));
      parlune::testing::ScriptedModelSpec spec;
      // The scripted spec copies each real input and output's name, data type and shape, with the
      // dimensions joined by x; for example, {1, 128, 56} becomes "1x128x56".
      auto feature = [](const platform::FeatureDescription& f) {
        std::string shape;
        for (int64_t d : f.multiArrayConstraint.shapeConstraint.shape)
          shape += (shape.empty() ? "" : "x") + std::to_string(d);
        return parlune::testing::ScriptedFeature{f.name, f.multiArrayConstraint.dataType, shape};
      };
      for (const auto& f : real->modelDescription().inputs) spec.inputs.push_back(feature(f));
      for (const auto& f : real->modelDescription().outputs) spec.outputs.push_back(feature(f));
      wrappers_.push_back(std::make_unique<parlune::testing::ScriptedModel>(
          folder / (to + ".mlmodelc"), spec, [this, real](const platform::ScriptedCall& call) {
            // The clock starts before the input dictionary is built and stops after the outputs
            // are copied into arrays, so both conversions count as model time, not as the
            // manager's own work.
            const auto start = Clock::now();
            const auto out = real->prediction(platform::DictionaryFeatureProvider(
                std::map<std::string, platform::FeatureValue>(call.inputs.begin(), call.inputs.end())));
            std::map<std::string, platform::MultiArray> arrays;
            // Only outputs that read as multi-arrays are passed back; the scripted model returns
            // no other kind.
            for (const auto& [name, value] : out.dictionary())
              if (auto a = out.multiArray(name)) arrays.emplace(name, *a);
            nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            return arrays;
          }));
    }
  }
  int64_t modelNanos() const { return nanos_; }

 private:
  // One atomic sum of nanoseconds shared by every wrapped network, read around each chunk.
  std::atomic<int64_t> nanos_ = 0;
  std::vector<std::unique_ptr<parlune::testing::ScriptedModel>> wrappers_;
};

std::vector<float> stream(int chunks) {
  // Each chunk is 17920 samples, which at the 16 kHz rate used below is 1.12 s; the stream starts
  // silent.
  std::vector<float> out(static_cast<std::size_t>(chunks) * kChunk, 0.0f);
  std::mt19937 rng(1);
  // The fixed seed repeats the same stream on every run. Bursts start every 1280 × (4 to 9)
  // samples, and the at + 8000 bound keeps each 3200-sample burst inside the buffer.
  for (std::size_t at = 1280; at + 8000 < out.size(); at += 1280 * (4 + rng() % 6)) {
    // Tone pitch is 200 Hz to 3100 Hz in 100 Hz steps.
    const double f = 200.0 + 100.0 * static_cast<double>(rng() % 30);
    for (std::size_t s = 0; s < 3200; ++s) out[at + s] = 0.3f * static_cast<float>(std::sin(2 * M_PI * f * s / 16000));
  }
  return out;
}

void ChunkRoad(benchmark::State& state, std::vector<std::string> networks) {
  parlune::testing::TempDir dir;
  TimedSet set(dir.path() / "set", networks);
  const int chunks = 536;  // 10 minutes
  const int measured = 54;  // the last minute
  const auto audio = stream(chunks);
  double ownShare = 0, melShare = 0, rtf = 0;
  for (auto _ : state) {
    // A new manager is built and loaded on every iteration, so no state carries over between runs.
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(dir.path() / "set");
    int64_t wall = 0, model = 0;
    StreamingNemotronMultilingualAsrManager::Statistics before;
    for (int c = 0; c < chunks; ++c) {
      // The statistics are taken just before the first measured chunk, so the prepNanos difference
      // covers only the last 54 chunks.
      if (c == chunks - measured) before = m.statistics();
      const int64_t modelBefore = set.modelNanos();
      const auto start = Clock::now();
      m.process(std::span<const float>(audio.data() + static_cast<std::size_t>(c) * kChunk, kChunk));
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      // Only the final 54 chunks, about 60.5 s of audio, add to the wall and model totals; the
      // first 482 let the stream's state build up.
      if (c >= chunks - measured) {
        wall += elapsed;
        model += set.modelNanos() - modelBefore;
      }
    }
    const auto after = m.statistics();
    // Own work is wall time less model time, over model time; for example, a wall of 70 ms with 60
    // ms of model time gives about 16.7 %.
    ownShare = static_cast<double>(wall - model) / static_cast<double>(model);
    melShare = static_cast<double>(after.prepNanos - before.prepNanos) / static_cast<double>(wall);
    // The denominator is the measured audio's length in nanoseconds: 54 chunks of 1.12e9 ns each.
    rtf = static_cast<double>(wall) / (measured * 1.12e9);
    // finish runs outside the timed chunks, so its cost is not in any figure.
    benchmark::DoNotOptimize(m.finish());
  }
  state.counters["own_work_vs_models_pct"] = 100 * ownShare;
  state.counters["mel_share_pct"] = 100 * melShare;
  state.counters["real_time_factor"] = rtf;
}

// Every capture also wraps the encoder; with Iterations(1), the counters come from the one run.
BENCHMARK_CAPTURE(ChunkRoad, B1, std::vector<std::string>{"decoder_joint"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, B3B1, std::vector<std::string>{"decoder_joint_noencproj"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, B2, std::vector<std::string>{"decoder_joint_argmax"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, Bare, std::vector<std::string>{"decoder", "joint"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ChunkRoad, SpeculativeK8, std::vector<std::string>{"decoder", "joint", "joint_noencproj_batched_k8"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
