// The sliding-window manager's own cost per window (queue, copies, windows, trim, token lists,
// retraction, update) against the transcribeChunk calls it makes, on the same windows of a
// 10-minute stream through the generated Parakeet set on ONNX Runtime, in the same run.
// Counters: overhead_pct = (manager − direct) / direct × 100 in wall time, overhead_cpu_pct the
// same in process CPU time (both threads of the manager counted; steadier on a loaded machine);
// rtfx = audio seconds / manager seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 600.0;
constexpr size_t kBuffer = 4096;  // a capture callback's buffer

const AsrModels& models() {
  static const AsrModels m = AsrModels::loadLocal(
      parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml", AsrModelVersion::v3);
  return m;
}

// A burst of tone every 0.9 s: one word each for the generated set.
const std::vector<float>& audio() {
  static const std::vector<float> a = [] {
    std::vector<float> out(static_cast<size_t>(kSeconds * 16000), 0.0f);
    for (double start = 0.5; start + 0.4 < kSeconds; start += 0.9) {
      for (auto i = static_cast<size_t>(start * 16000); i < static_cast<size_t>((start + 0.4) * 16000); ++i) {
        out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
      }
    }
    return out;
  }();
  return a;
}

struct Times {
  double wall = 0, cpu = 0;
};

double cpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Window {
  int64_t start, end;
  bool last;
};

// The manager's windows for the default preset.
std::vector<Window> windows(int64_t total) {
  const int64_t C = 176000, L = 32000, R = 32000;
  std::vector<Window> out;
  int64_t center = 0;
  for (; center + C + R <= total; center += C) out.push_back({std::max<int64_t>(0, center - L), center + C + R, false});
  while (center < total) {
    const int64_t take = std::min(total - center, C), end = center + take;
    int64_t start = std::max<int64_t>(0, center - L);
    if (end >= total) start = std::min(start, std::max<int64_t>(0, end - C - L));
    out.push_back({start, end, end >= total});
    center += take;
  }
  return out;
}

Times directSeconds(AsrManager& asr) {
  const auto& a = audio();
  const auto t0 = Clock::now();
  const double c0 = cpuNow();
  TdtDecoderState state = TdtDecoderState::make(2);
  std::vector<int> tokens, frames;
  for (const Window& w : windows(static_cast<int64_t>(a.size()))) {
    auto r = asr.transcribeChunk(std::span<const float>(a).subspan(static_cast<size_t>(w.start),
                                                                    static_cast<size_t>(w.end - w.start)),
                                 state, tokens, tokens.empty() ? std::nullopt : std::optional(frames), w.start / 1280,
                                 w.last);
    tokens.resize(tokens.size() - static_cast<size_t>(std::min<int64_t>(r.droppedPreviousTokens, tokens.size())));
    frames.resize(tokens.size());
    for (size_t i = 0; i < r.tokens.size(); ++i) {
      tokens.push_back(r.tokens[i]);
      frames.push_back(static_cast<int>(r.timestamps[i] + w.start / 1280));
    }
  }
  benchmark::DoNotOptimize(tokens);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpuNow() - c0};
}

Times managerSeconds(int64_t& windowCount) {
  const auto& a = audio();
  SlidingWindowAsrManager manager(SlidingWindowAsrConfig::defaultConfig());
  manager.loadModels(models());
  manager.startStreaming(AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  const auto t0 = Clock::now();
  const double c0 = cpuNow();
  const auto format = *AudioFormat::monoFloat(16000);
  for (size_t at = 0; at < a.size(); at += kBuffer) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(kBuffer, a.size() - at));
    auto buffer = PcmBuffer::make(format, n);
    buffer->setFrameLength(n);
    std::copy_n(a.data() + at, n, buffer->floatChannelData(0));
    // A file read faster than real time waits for the queue, as a caller should.
    while (manager.queuedSeconds() > SlidingWindowAsrManager::maxQueuedSeconds / 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    manager.streamAudio(std::move(*buffer));
  }
  benchmark::DoNotOptimize(manager.finish());
  const Times t{std::chrono::duration<double>(Clock::now() - t0).count(), cpuNow() - c0};
  windowCount = manager.processedChunks();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pairs of runs in alternating order; the medians keep a busy machine's noise out of the ratio.
void BM_SlidingWindowOverhead(benchmark::State& state) {
  AsrManager asr;
  asr.loadModels(models());
  std::vector<double> direct, managed, directCpu, managedCpu;
  int64_t windowCount = 0;
  for (auto _ : state) {
    Times d, m;
    if (direct.size() % 2 == 0) {
      d = directSeconds(asr);
      m = managerSeconds(windowCount);
    } else {
      m = managerSeconds(windowCount);
      d = directSeconds(asr);
    }
    direct.push_back(d.wall);
    managed.push_back(m.wall);
    directCpu.push_back(d.cpu);
    managedCpu.push_back(m.cpu);
  }
  const double d = median(direct), m = median(managed);
  state.counters["overhead_cpu_pct"] = (median(managedCpu) - median(directCpu)) / median(directCpu) * 100.0;
  state.counters["windows"] = static_cast<double>(windowCount);
  state.counters["direct_ms_per_window"] = d / static_cast<double>(windowCount) * 1e3;
  state.counters["manager_ms_per_window"] = m / static_cast<double>(windowCount) * 1e3;
  state.counters["overhead_pct"] = (m - d) / d * 100.0;
  state.counters["rtfx"] = kSeconds / m;
}
BENCHMARK(BM_SlidingWindowOverhead)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
