// The sliding-window manager against calling the recognizer directly, in the same run, on a
// 10-minute stream through the generated Parakeet set on ONNX Runtime.
//
// Both sides make the same model calls: the manager necessarily decodes overlapping windows
// (2 s left context, 11 s centre, 2 s right context, hopping by the centre), so the reference
// calls transcribeChunk on exactly those windows, carrying the tokens and the decoder state the
// same way. The run checks that both sides make as many windows and end with the same text.
// What the manager adds is its own work: taking the buffers in, the sample buffer, cutting the
// windows, the token lists, the transcripts and the updates, and the hand-over to its
// recognition thread. The capture buffers are made before the clock starts: filling them is
// the audio source's work. While the queue is half full the feeder waits for the next window's
// update, so its waiting takes no CPU from the recognizer.
//
// Counters (medians over pairs of runs in alternating order; ratios taken per pair):
//   ratio         manager wall time / direct wall time (the goal: ≤ 1.05)
//   ratio_cpu     the same in process CPU time (every thread counted; steadier on a loaded machine)
//   ratio_best    the manager's fastest run / the reference's fastest: the runs the machine
//                 disturbed least
//   model_ratio   the manager's model-call time / the reference's: the same calls on the same
//                 inputs, so what it is off 1 is the machine (or the calls running slower on
//                 the manager's thread), not work of the manager's own
//   added_pct     the time the manager adds outside the model calls, (manager − its model
//                 calls) − (direct − its model calls), as a share of the direct run: the
//                 manager's own work, without the noise a shared machine puts into the calls
//   *_faults_per_window  page faults of the process per window on each side: fresh memory
//                 taken for every window shows here
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "tests/support/StageTiming.hpp"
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

const SlidingWindowAsrConfig& config() {
  static const SlidingWindowAsrConfig c = SlidingWindowAsrConfig::defaultConfig();
  return c;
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

struct Run {
  double wall = 0, cpu = 0, model = 0;
  long faults = 0;
  int64_t windows = 0;
  std::string text;
};

long faultsNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double cpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Window {
  int64_t start, end;
  bool last;
};

// The manager's windows: full ones while the audio lasts, then the tail.
std::vector<Window> windows(int64_t total) {
  const int64_t C = config().chunkSamples(), L = config().leftContextSamples(), R = config().rightContextSamples();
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

Run direct(AsrManager& asr, parlune::testing::StageTimes& stages) {
  const auto& a = audio();
  const std::vector<Window> schedule = windows(static_cast<int64_t>(a.size()));
  stages.reset();
  const auto t0 = Clock::now();
  const double c0 = cpuNow();
  const long f0 = faultsNow();
  TdtDecoderState state = TdtDecoderState::make(asr.decoderLayerCount());
  std::vector<int> tokens, frames;
  for (const Window& w : schedule) {
    const int64_t offset = w.start / ASRConstants::samplesPerEncoderFrame;
    auto r = asr.transcribeChunk(std::span<const float>(a).subspan(static_cast<size_t>(w.start),
                                                                    static_cast<size_t>(w.end - w.start)),
                                 state, tokens, tokens.empty() ? std::nullopt : std::optional(frames), offset, w.last,
                                 config().language);
    // As the manager does: a retraction that would take every earlier token is not applied.
    if (r.droppedPreviousTokens > 0 && r.droppedPreviousTokens < static_cast<int64_t>(tokens.size())) {
      tokens.resize(tokens.size() - static_cast<size_t>(r.droppedPreviousTokens));
      frames.resize(tokens.size());
    }
    for (size_t i = 0; i < r.tokens.size(); ++i) {
      tokens.push_back(r.tokens[i]);
      frames.push_back(static_cast<int>(r.timestamps[i] + offset));
    }
  }
  Run run;
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = cpuNow() - c0;
  run.faults = faultsNow() - f0;
  run.model = stages.modelSeconds();
  run.windows = static_cast<int64_t>(schedule.size());
  run.text = asr.convertTokensToText(tokens);
  return run;
}

Run managed(parlune::testing::StageTimes& stages) {
  const auto& a = audio();
  const auto format = *AudioFormat::monoFloat(16000);
  std::vector<PcmBuffer> buffers;
  buffers.reserve(a.size() / kBuffer + 1);
  for (size_t at = 0; at < a.size(); at += kBuffer) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(kBuffer, a.size() - at));
    auto buffer = PcmBuffer::make(format, n);
    buffer->setFrameLength(n);
    std::copy_n(a.data() + at, n, buffer->floatChannelData(0));
    buffers.push_back(std::move(*buffer));
  }
  SlidingWindowAsrManager manager(config());
  manager.loadModels(models());
  manager.startStreaming(AudioSource::microphone);
  // A caller reads the updates; each one is a window done, whose centre left the queue.
  const auto updates = manager.transcriptionUpdates();
  std::mutex mutex;
  std::condition_variable windowDone;
  std::thread reader([&] {
    while (updates->pop()) {
      { std::lock_guard lock(mutex); }  // not between the feeder's look and its wait
      windowDone.notify_one();
    }
  });
  stages.reset();
  const auto t0 = Clock::now();
  const double c0 = cpuNow();
  const long f0 = faultsNow();
  for (PcmBuffer& buffer : buffers) {
    // A file read faster than real time waits for the queue, as a caller should: until a window
    // is done, so the waiting takes no CPU from the recognizer (the timeout is a safety net).
    std::unique_lock lock(mutex);
    while (manager.queuedSeconds() > SlidingWindowAsrManager::maxQueuedSeconds / 2) {
      windowDone.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    manager.streamAudio(std::move(buffer));
  }
  Run run;
  run.text = manager.finish();
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu = cpuNow() - c0;
  run.faults = faultsNow() - f0;
  run.model = stages.modelSeconds();
  run.windows = manager.processedChunks();
  updates->close();
  reader.join();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pairs of runs in alternating order; the medians keep a busy machine's noise out of the ratio.
void BM_SlidingWindowOverhead(benchmark::State& state) {
  AsrManager asr(config().asrConfig());
  asr.loadModels(models());
  parlune::testing::StageTimes stages;
  std::vector<double> ratio, ratioCpu, modelRatio, addedPct, directWall, managerWall, directModel;
  std::vector<double> directFaults, managerFaults;
  int64_t windowCount = 0;
  for (auto _ : state) {
    Run d, m;
    if (ratio.size() % 2 == 0) {
      d = direct(asr, stages);
      m = managed(stages);
    } else {
      m = managed(stages);
      d = direct(asr, stages);
    }
    if (d.windows != m.windows || d.text != m.text) {
      state.SkipWithError("the manager and the reference decoded different windows or text");
      return;
    }
    windowCount = d.windows;
    ratio.push_back(m.wall / d.wall);
    ratioCpu.push_back(m.cpu / d.cpu);
    modelRatio.push_back(m.model / d.model);
    addedPct.push_back(((m.wall - m.model) - (d.wall - d.model)) / d.wall * 100.0);
    directWall.push_back(d.wall);
    managerWall.push_back(m.wall);
    directModel.push_back(d.model);
    directFaults.push_back(double(d.faults));
    managerFaults.push_back(double(m.faults));
  }
  const double n = static_cast<double>(windowCount);
  state.counters["windows"] = n;
  state.counters["direct_ms_per_window"] = median(directWall) / n * 1e3;
  state.counters["manager_ms_per_window"] = median(managerWall) / n * 1e3;
  state.counters["model_ms_per_window"] = median(directModel) / n * 1e3;
  state.counters["ratio"] = median(ratio);
  state.counters["ratio_cpu"] = median(ratioCpu);
  state.counters["ratio_best"] = *std::min_element(managerWall.begin(), managerWall.end()) /
                                 *std::min_element(directWall.begin(), directWall.end());
  state.counters["model_ratio"] = median(modelRatio);
  state.counters["added_pct"] = median(addedPct);
  state.counters["direct_faults_per_window"] = median(directFaults) / n;
  state.counters["manager_faults_per_window"] = median(managerFaults) / n;
  state.counters["rtfx"] = kSeconds / median(managerWall);
}
BENCHMARK(BM_SlidingWindowOverhead)->Unit(benchmark::kSecond)->Iterations(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
