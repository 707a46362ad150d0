// The pinned model's file digest (streamed from a 512 MiB file in the page cache, as a warm-up
// after a download meets it) against one SHA-256 over the same bytes in memory, alternating
// within one run. "file_vs_memory" is the file's throughput as a share of the in-memory one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Base/FileDigest.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t fileSize = size_t{512} << 20;

std::string content() {
  std::string s(fileSize, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

double secondsOf(const std::function<std::string()>& run, const std::string& expected) {
  const auto t0 = Clock::now();
  const auto digest = run();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (digest != expected) throw std::runtime_error("digests differ");
  return seconds;
}

void FileDigestVsMemory(benchmark::State& state) {
  const std::string bytes = content();
  parlune::testing::TempDir temp{"pinned-digest-bench"};
  const auto file = temp / "model.safetensors";
  parlune::testing::writeFile(file, bytes);
  const auto expected = sonalith::FileDigest::sha256OfBytes(bytes);
  sonalith::FileDigest::sha256OfFile(file);  // the file's pages in the cache, as after its download

  double fileSeconds = 0, memorySeconds = 0;
  for (auto _ : state) {
    const double f = secondsOf([&] { return sonalith::FileDigest::sha256OfFile(file); }, expected);
    const double m = secondsOf([&] { return sonalith::FileDigest::sha256OfBytes(bytes); }, expected);
    fileSeconds += f;
    memorySeconds += m;
    state.SetIterationTime(f + m);
  }
  const double mib = static_cast<double>(fileSize) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["file_MiB_per_s"] = mib / fileSeconds;
  state.counters["memory_MiB_per_s"] = mib / memorySeconds;
  state.counters["file_vs_memory"] = memorySeconds / fileSeconds;
}

}  // namespace

BENCHMARK(FileDigestVsMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
