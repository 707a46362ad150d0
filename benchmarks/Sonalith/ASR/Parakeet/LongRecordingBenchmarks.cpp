// A 10-minute recording through the ground-truth timeline models with 1, 2 and 4 chunk
// workers. The scripted encoder spends a fixed amount of arithmetic per frame in place of a
// neural encoder, so the ratio of the runs shows how well the chunks decode in parallel.
//
// The worker counts are run in turns, round after round, and each count's median is reported:
// the machine is shared, and a busy spell then slows every count alike instead of one of them.
// Beside the speed-ups (goals: 1.9 with 2 workers, 3.5 with 4) the run prints what bounds them:
//   - machine_speedup_2/4: the same arithmetic in 2 and 4 plain threads against 1, what this
//     machine gives at best at that moment;
//   - the work done once per recording, which no worker shares (4 workers): serial_before_ms, until
//     the first window leaves the encoder when the encoder's arithmetic is taken out, and
//     serial_after_ms, from the last window's end to the transcript; overhead_ms_4 is the whole
//     run without the encoder's arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TimelineModels.hpp"

namespace {

using namespace sonalith;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;
using Clock = std::chrono::steady_clock;

constexpr int64_t kWorkPerWindow = 100000;
constexpr std::array<int64_t, 3> kWorkers{1, 2, 4};
constexpr int kRounds = 5;

struct Fixture {
  Timeline timeline = Timeline::random(7, 600.0);
  std::vector<float> audio = TimelineModels::audio(timeline);
  parlune::testing::TempDir dir{"timeline-bench"};
  parlune::testing::TempDir idleDir{"timeline-bench-idle"};
  std::mutex mutex;
  std::vector<Clock::time_point> windowsDone;  // when each encoder call of the current run ended
  TimelineModels models{dir.path(), options(kWorkPerWindow)};
  TimelineModels idleModels{idleDir.path(), options(0)};
  std::string truth = convertTokensToText(timeline.ids(), timeline.vocabulary);

  TimelineModels::Options options(int64_t work) {
    TimelineModels::Options o;
    o.lastSpeechFrame = timeline.tokens.back().frame + 2;
    o.workPerWindow = work;
    o.onWindow = [this](int64_t) {
      std::lock_guard lock(mutex);
      windowsDone.push_back(Clock::now());
    };
    return o;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Run {
  double seconds = 0;
  double beforeFirstWindow = 0;  // until the first encoder call ended
  double afterLastWindow = 0;    // from the last encoder call's end
};

// One transcription; false in `right` when the transcript is not the truth.
Run transcribeOnce(AsrManager& manager, Fixture& f, bool& right) {
  {
    std::lock_guard lock(f.mutex);
    f.windowsDone.clear();
  }
  const auto start = Clock::now();
  TdtDecoderState decoderState = TdtDecoderState::make(2);
  ASRResult result = manager.transcribe(std::span<const float>(f.audio), decoderState, Language::english);
  const auto end = Clock::now();
  right = right && result.text == f.truth;
  benchmark::DoNotOptimize(result);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  Run run{seconds(end - start)};
  std::lock_guard lock(f.mutex);
  if (!f.windowsDone.empty()) {
    const auto [first, last] = std::minmax_element(f.windowsDone.begin(), f.windowsDone.end());
    run.beforeFirstWindow = seconds(*first - start);
    run.afterLastWindow = seconds(end - *last);
  }
  return run;
}

// The encoder's arithmetic for 16 windows, shared by `threads` plain threads.
double arithmeticOnce(int64_t threads) {
  constexpr int64_t kWindows = 16, kFramesPerWindow = 188;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int64_t t = 0; t < threads; ++t) {
    pool.emplace_back([t, threads] {
      for (int64_t w = t; w < kWindows; w += threads) {
        volatile double sink = 0;
        for (int64_t i = 0; i < kWorkPerWindow * kFramesPerWindow; ++i) sink = sink + std::sqrt(static_cast<double>(i));
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TenMinuteRecording(benchmark::State& state) {
  Fixture& f = fixture();
  auto managerFor = [](int64_t workers, const TimelineModels& models, const Fixture& fx) {
    ASRConfig::Options c;
    c.parallelChunkConcurrency = workers;
    auto manager = std::make_unique<AsrManager>(ASRConfig(c));
    manager->loadModels(models.models(fx.timeline.vocabulary));
    return manager;
  };
  std::vector<std::unique_ptr<AsrManager>> managers;
  for (int64_t w : kWorkers) managers.push_back(managerFor(w, f.models, f));
  const auto idle = managerFor(kWorkers.back(), f.idleModels, f);

  for (auto _ : state) {
    std::array<std::vector<double>, kWorkers.size()> pipeline, machine;
    std::vector<double> overhead, before, after;
    bool right = true;
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts at another count, so that none is always first or last.
      for (std::size_t k = 0; k < kWorkers.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(round)) % kWorkers.size();
        const Run run = transcribeOnce(*managers[i], f, right);
        pipeline[i].push_back(run.seconds);
        if (i + 1 == kWorkers.size()) after.push_back(run.afterLastWindow);
        machine[i].push_back(arithmeticOnce(kWorkers[i]));
      }
      // Without the encoder's arithmetic a window ends as it starts.
      const Run idleRun = transcribeOnce(*idle, f, right);
      overhead.push_back(idleRun.seconds);
      before.push_back(idleRun.beforeFirstWindow);
    }
    if (!right) state.SkipWithError("transcript differs from the truth");

    std::array<double, kWorkers.size()> pipelineMedian{}, machineMedian{};
    for (std::size_t i = 0; i < kWorkers.size(); ++i) {
      pipelineMedian[i] = median(pipeline[i]);
      machineMedian[i] = median(machine[i]);
      state.counters["median_ms_" + std::to_string(kWorkers[i])] = pipelineMedian[i] * 1e3;
    }
    state.SetIterationTime(pipelineMedian.back());
    state.counters["speedup_2"] = pipelineMedian[0] / pipelineMedian[1];
    state.counters["speedup_4"] = pipelineMedian[0] / pipelineMedian[2];
    state.counters["machine_speedup_2"] = machineMedian[0] / machineMedian[1];
    state.counters["machine_speedup_4"] = machineMedian[0] / machineMedian[2];
    state.counters["overhead_ms_4"] = median(overhead) * 1e3;
    state.counters["serial_before_ms"] = median(before) * 1e3;
    state.counters["serial_after_ms"] = median(after) * 1e3;
  }
  state.counters["audio_s"] = 600.0;
}
BENCHMARK(BM_TenMinuteRecording)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
