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
#include <sstream>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// Sums the time of the library's model calls and mel front ends while it lives (one at a time).
struct StageTimes {
  static inline std::atomic<int64_t> modelNanos{0};
  static inline std::atomic<int64_t> melNanos{0};

  StageTimes() {
    reset();
    platform::setStageSink([](platform::Stage stage, int64_t ns) {
      if (stage == platform::Stage::copy) return;  // already inside the stages it overlays
      (stage == platform::Stage::modelCall ? modelNanos : melNanos).fetch_add(ns, std::memory_order_relaxed);
    });
  }
  ~StageTimes() { platform::setStageSink(nullptr); }
  StageTimes(const StageTimes&) = delete;
  StageTimes& operator=(const StageTimes&) = delete;
  void reset() {
    modelNanos = 0;
    melNanos = 0;
  }
  double modelSeconds() const { return double(modelNanos.load()) * 1e-9; }
  double melSeconds() const { return double(melNanos.load()) * 1e-9; }
};

// One measured stretch split into model calls, the mel front end and the rest (own work).
struct StageSplit {
  double total = 0, model = 0, mel = 0;
  int64_t units = 0;
  double own() const { return total - model - mel; }
  double ownShareOfModels() const { return own() / model; }
};

// Per-unit microseconds and the three shares of the total (they add up to 100).
inline std::map<std::string, double> splitCounters(const StageSplit& s, const std::string& unit) {
  const double perUnit = 1e6 / double(std::max<int64_t>(s.units, 1));
  return {{unit + "s", double(s.units)},
          {"us_" + unit + "_total", s.total * perUnit},
          {"us_" + unit + "_models", s.model * perUnit},
          {"us_" + unit + "_mel", s.mel * perUnit},
          {"us_" + unit + "_own_no_mel", s.own() * perUnit},
          {"models_pct_of_total", 100.0 * s.model / s.total},
          {"mel_pct_of_total", 100.0 * s.mel / s.total},
          {"own_no_mel_pct_of_total", 100.0 * s.own() / s.total},
          {"own_no_mel_pct_of_models", 100.0 * s.ownShareOfModels()}};
}

// The run of median own share among `runs` (sorted in place).
inline StageSplit medianSplit(std::vector<StageSplit>& runs) {
  std::sort(runs.begin(), runs.end(),
            [](const StageSplit& a, const StageSplit& b) { return a.ownShareOfModels() < b.ownShareOfModels(); });
  return runs[runs.size() / 2];
}

struct LastMinute {
  double seconds = 0;
  int64_t chunks = 0;
};

// Hands `audio` (16 kHz mono) to `feed` in pieces of `buffer` samples; times and counts the
// chunks (`manager.processedChunks()`) of its last `timedSeconds` only.
template <class Manager>
LastMinute streamLastMinute(Manager& manager, const std::vector<float>& audio, double timedSeconds,
                            std::size_t buffer, const std::function<void()>& timedStart,
                            const std::function<void(const float*, std::size_t)>& feed) {
  using Clock = std::chrono::steady_clock;
  const std::size_t timedFrom = audio.size() - static_cast<std::size_t>(timedSeconds * 16000);
  LastMinute m;
  Clock::time_point start;
  int64_t chunksBefore = 0;
  for (std::size_t at = 0; at < audio.size(); at += buffer) {
    if (at == timedFrom) {
      timedStart();
      chunksBefore = manager.processedChunks();
      start = Clock::now();
    }
    feed(audio.data() + at, std::min(buffer, audio.size() - at));
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.chunks = manager.processedChunks() - chunksBefore;
  return m;
}

}  // namespace parlune::testing
