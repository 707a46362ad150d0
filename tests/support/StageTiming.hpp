#pragma once

// For benchmarks that weigh their own work against the model calls, inside one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// What the timers themselves cost per scope, from empty scopes timed in the same run: `inner` is
// what an empty scope reports (it inflates its stage), `outer` what it costs beyond that (it
// inflates the work around it).
struct ScopeCost {
  double innerWall = 0, innerCpu = 0, outerWall = 0, outerCpu = 0;  // seconds per scope
};

struct StageSums {
  std::atomic<int64_t> wall{0}, cpu{0}, scopes{0};
  void add(platform::StageTime t) {
    wall.fetch_add(t.wallNanos, std::memory_order_relaxed);
    cpu.fetch_add(t.cpuNanos, std::memory_order_relaxed);
    scopes.fetch_add(1, std::memory_order_relaxed);
  }
  void reset() { wall = 0, cpu = 0, scopes = 0; }
};

// Sums the time of the library's model calls and mel front ends while it lives (one at a time):
// wall time, and with `threadCpu` also the CPU time of the thread that made the call. `model` and
// `mel` sum the scopes of every thread; `callerModel` and `callerMel` only those closed on the
// thread that made this object (the one that feeds the stream), so work the library hands to a
// thread of its own can be told from the caller's.
struct StageTimes {
  static inline StageSums model, mel, callerModel, callerMel;

  explicit StageTimes(bool threadCpu = false) : threadCpu_(threadCpu) {
    caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
    reset();
    install();
  }
  ~StageTimes() { platform::setStageSink(nullptr); }
  StageTimes(const StageTimes&) = delete;
  StageTimes& operator=(const StageTimes&) = delete;
  void reset() {
    model.reset();
    mel.reset();
    callerModel.reset();
    callerMel.reset();
  }
  double modelSeconds() const { return double(model.wall.load()) * 1e-9; }
  double melSeconds() const { return double(mel.wall.load()) * 1e-9; }
  double callerModelSeconds() const { return double(callerModel.wall.load()) * 1e-9; }
  double callerMelSeconds() const { return double(callerMel.wall.load()) * 1e-9; }
  double modelCpuSeconds() const { return double(model.cpu.load()) * 1e-9; }
  double melCpuSeconds() const { return double(mel.cpu.load()) * 1e-9; }
  int64_t scopes() const { return model.scopes.load() + mel.scopes.load(); }
  bool threadCpu() const { return threadCpu_; }

  // Times `n` empty scopes on this thread; the sums are left as they were.
  ScopeCost scopeCost(int n = 20000) {
    const int64_t saved[6] = {model.wall, model.cpu, model.scopes, mel.wall, mel.cpu, mel.scopes};
    const int64_t savedCaller[6] = {callerModel.wall, callerModel.cpu, callerModel.scopes,
                                    callerMel.wall,   callerMel.cpu,   callerMel.scopes};
    reset();
    const auto wall0 = std::chrono::steady_clock::now();
    const int64_t cpu0 = platform::threadCpuNanos();
    for (int i = 0; i < n; ++i) const platform::StageScope empty(platform::Stage::melFrontEnd);
    const int64_t cpu1 = platform::threadCpuNanos();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ScopeCost c;
    c.innerWall = double(mel.wall) * 1e-9 / n;
    c.innerCpu = double(mel.cpu) * 1e-9 / n;
    c.outerWall = std::max(0.0, wall / n - c.innerWall);
    c.outerCpu = threadCpu_ ? std::max(0.0, double(cpu1 - cpu0) * 1e-9 / n - c.innerCpu) : 0.0;
    model.wall = saved[0], model.cpu = saved[1], model.scopes = saved[2];
    mel.wall = saved[3], mel.cpu = saved[4], mel.scopes = saved[5];
    callerModel.wall = savedCaller[0], callerModel.cpu = savedCaller[1], callerModel.scopes = savedCaller[2];
    callerMel.wall = savedCaller[3], callerMel.cpu = savedCaller[4], callerMel.scopes = savedCaller[5];
    return c;
  }

 private:
  static inline std::atomic<std::thread::id> caller{};
  void install() {
    platform::setStageSink(
        [](platform::Stage stage, platform::StageTime t) {
          if (stage == platform::Stage::copy) return;  // already inside the stages it overlays
          const bool isModel = stage == platform::Stage::modelCall;
          (isModel ? model : mel).add(t);
          if (std::this_thread::get_id() == caller.load(std::memory_order_relaxed))
            (isModel ? callerModel : callerMel).add(t);
        },
        threadCpu_);
  }
  bool threadCpu_;
};

// One measured stretch split into model calls, the mel front end and the rest (own work), in
// wall time; with `cpu` set, also in CPU time of the thread that fed the stream. Model calls run
// on the runtime's worker threads as well, so their calling-thread CPU is not their cost: own
// work's CPU is weighed against the model calls' wall time.
struct StageSplit {
  StageSplit() = default;
  StageSplit(double total, double model, double mel, int64_t units) : total(total), model(model), mel(mel), units(units) {}

  double total = 0, model = 0, mel = 0;
  int64_t units = 0;
  struct Cpu {
    double total = 0, model = 0, mel = 0;
  };
  std::optional<Cpu> cpu;
  int64_t modelScopes = 0, melScopes = 0;
  ScopeCost cost;  // taken out of the figures below

  double timerWall() const { return double(modelScopes + melScopes) * (cost.innerWall + cost.outerWall); }
  double modelWall() const { return model - double(modelScopes) * cost.innerWall; }
  double melWall() const { return mel - double(melScopes) * cost.innerWall; }
  double own() const { return total - model - mel - double(modelScopes + melScopes) * cost.outerWall; }
  double ownShareOfModels() const { return own() / modelWall(); }
  double ownCpu() const {
    return cpu ? cpu->total - cpu->model - cpu->mel - double(modelScopes + melScopes) * cost.outerCpu : 0.0;
  }
  double ownCpuShareOfModels() const { return ownCpu() / modelWall(); }
};

// Builds the split of a stretch measured with `times` (scope counts and cost from it).
inline StageSplit stageSplit(StageTimes& times, double totalWall, std::optional<double> totalCpu, int64_t units) {
  StageSplit s(totalWall, times.modelSeconds(), times.melSeconds(), units);
  if (totalCpu && times.threadCpu()) s.cpu = StageSplit::Cpu{*totalCpu, times.modelCpuSeconds(), times.melCpuSeconds()};
  s.modelScopes = StageTimes::model.scopes;
  s.melScopes = StageTimes::mel.scopes;
  s.cost = times.scopeCost();
  return s;
}

// Per-unit microseconds and the shares of the total (wall; model, mel and own add up to 100),
// with the timers' own cost taken out. Where CPU time was measured, `_cpu` figures are the feeding
// thread's CPU time, and own_no_mel_cpu_pct_of_models is own work's CPU time against the model
// calls' wall time.
inline std::map<std::string, double> splitCounters(const StageSplit& s, const std::string& unit) {
  const double perUnit = 1e6 / double(std::max<int64_t>(s.units, 1));
  const double total = s.total - s.timerWall();
  std::map<std::string, double> c{{unit + "s", double(s.units)},
                                  {"us_" + unit + "_total", total * perUnit},
                                  {"us_" + unit + "_models", s.modelWall() * perUnit},
                                  {"us_" + unit + "_mel", s.melWall() * perUnit},
                                  {"us_" + unit + "_own_no_mel", s.own() * perUnit},
                                  {"models_pct_of_total", 100.0 * s.modelWall() / total},
                                  {"mel_pct_of_total", 100.0 * s.melWall() / total},
                                  {"own_no_mel_pct_of_total", 100.0 * s.own() / total},
                                  {"own_no_mel_pct_of_models", 100.0 * s.ownShareOfModels()}};
  if (s.modelScopes + s.melScopes > 0) {
    c["scopes_per_" + unit] = double(s.modelScopes + s.melScopes) / double(std::max<int64_t>(s.units, 1));
    c["us_" + unit + "_timer_cost_removed"] = s.timerWall() * perUnit;
  }
  if (s.cpu) {
    const double timerCpu = double(s.modelScopes + s.melScopes) * (s.cost.innerCpu + s.cost.outerCpu);
    c["us_" + unit + "_total_cpu"] = (s.cpu->total - timerCpu) * perUnit;
    c["us_" + unit + "_models_cpu_calling_thread"] = (s.cpu->model - double(s.modelScopes) * s.cost.innerCpu) * perUnit;
    c["us_" + unit + "_mel_cpu"] = (s.cpu->mel - double(s.melScopes) * s.cost.innerCpu) * perUnit;
    c["us_" + unit + "_own_no_mel_cpu"] = s.ownCpu() * perUnit;
    c["own_no_mel_cpu_pct_of_models"] = 100.0 * s.ownCpuShareOfModels();
    c["us_" + unit + "_own_no_mel_wall_in_cpu_runs"] = s.own() * perUnit;
  }
  return c;
}

// The wall figures from runs timed by the wall clock alone (a clock read costs tens of
// nanoseconds), the `_cpu` ones from runs that also read the thread's CPU clock (a system call per
// read, whose cost is only estimated: those runs' own work is an upper bound).
inline std::map<std::string, double> splitCounters(const StageSplit& wall, const StageSplit& cpu,
                                                   const std::string& unit) {
  auto c = splitCounters(wall, unit);
  for (const auto& [name, value] : splitCounters(cpu, unit)) {
    if (name.find("_cpu") != std::string::npos) c[name] = value;
  }
  c["us_" + unit + "_timer_cost_removed_cpu"] = splitCounters(cpu, unit)["us_" + unit + "_timer_cost_removed"];
  return c;
}

// The run of median own share among `runs` (sorted in place): by CPU time where it was measured.
inline StageSplit medianSplit(std::vector<StageSplit>& runs) {
  std::sort(runs.begin(), runs.end(), [](const StageSplit& a, const StageSplit& b) {
    return a.cpu ? a.ownCpuShareOfModels() < b.ownCpuShareOfModels() : a.ownShareOfModels() < b.ownShareOfModels();
  });
  return runs[runs.size() / 2];
}

struct LastMinute {
  double seconds = 0;
  int64_t chunks = 0;
  double cpuSeconds = 0;  // of the feeding thread
};

// Hands `audio` (16 kHz mono) to `feed` in pieces of `buffer` samples, each made into a buffer
// by `make`; times and counts the chunks (`manager.processedChunks()`) of its last
// `timedSeconds` only. The timed pieces are made before the timing starts: making them is the
// caller's work, not the manager's.
template <class Manager, class Make, class Feed>
LastMinute streamLastMinute(Manager& manager, const std::vector<float>& audio, double timedSeconds,
                            std::size_t buffer, const std::function<void()>& timedStart, const Make& make,
                            const Feed& feed) {
  using Clock = std::chrono::steady_clock;
  const std::size_t timedFrom = audio.size() - static_cast<std::size_t>(timedSeconds * 16000);
  for (std::size_t at = 0; at < timedFrom; at += buffer) feed(make(audio.data() + at, std::min(buffer, timedFrom - at)));
  std::vector<decltype(make(audio.data(), buffer))> timed;
  for (std::size_t at = timedFrom; at < audio.size(); at += buffer)
    timed.push_back(make(audio.data() + at, std::min(buffer, audio.size() - at)));
  LastMinute m;
  timedStart();
  const int64_t chunksBefore = manager.processedChunks();
  const auto start = Clock::now();
  const int64_t cpuStart = platform::threadCpuNanos();
  for (const auto& piece : timed) feed(piece);
  m.cpuSeconds = double(platform::threadCpuNanos() - cpuStart) * 1e-9;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.chunks = manager.processedChunks() - chunksBefore;
  return m;
}

}  // namespace parlune::testing
