// Throughput of one 256 MiB file from the loopback hub: our downloader against the curl
// command-line tool, both writing to a file, alternating within one run so that drifts of
// the machine's load hit both sides alike.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Download/FileDownloader.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t fileSize = int64_t{256} << 20;
constexpr const char* repo = "Corvanti/bench";

std::string content() {
  std::string s(static_cast<size_t>(fileSize), '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

double secondsOf(const std::function<void()>& run) {
  // Each side starts with no dirty pages of the other's file left to write back.
  ::sync();
  const auto t0 = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void runCurl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", out.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no curl");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

void DownloadVsCurl(benchmark::State& state) {
  parlune::testing::TestHubServer hub;
  hub.setFile(repo, "big.bin", content());
  parlune::testing::TempDir temp{"sonalith-download-bench"};
  const std::string url = hub.baseURL() + "/" + repo + "/resolve/main/big.bin";
  const fs::path ours = temp / "ours.bin.partial";
  const fs::path theirs = temp / "curl.bin";

  auto oursOnce = [&] {
    sonalith::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = 60;
    // Default limits, so the stall watchdog and progress callbacks run as they do for users.
    auto done = sonalith::FileDownloader::download(request, "big.bin", fileSize, ours, [](int64_t, int64_t) {}, 1, 1.0,
                                                   sonalith::DownloadConfig::defaultConfig());
    if (fs::file_size(done) != static_cast<uintmax_t>(fileSize)) throw std::runtime_error("short download");
  };
  auto curlOnce = [&] {
    runCurl(url, theirs);
    if (fs::file_size(theirs) != static_cast<uintmax_t>(fileSize)) throw std::runtime_error("short curl download");
  };
  auto clean = [&] {
    std::error_code ec;
    fs::remove(ours, ec);
    fs::remove(sonalith::FileDownloader::sidecarPath(ours), ec);
    fs::remove(theirs, ec);
  };

  std::vector<double> oursSeconds, curlSeconds;
  for (auto _ : state) {
    clean();
    // Alternate which side goes first.
    if (oursSeconds.size() % 2 == 0) {
      oursSeconds.push_back(secondsOf(oursOnce));
      curlSeconds.push_back(secondsOf(curlOnce));
    } else {
      curlSeconds.push_back(secondsOf(curlOnce));
      oursSeconds.push_back(secondsOf(oursOnce));
    }
  }
  clean();
  // Medians, so that one round disturbed by the machine's other work does not decide.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double mib = static_cast<double>(fileSize) / (1 << 20);
  const double oursRate = mib / median(oursSeconds), curlRate = mib / median(curlSeconds);
  state.counters["ours_MiBps"] = oursRate;
  state.counters["curl_MiBps"] = curlRate;
  state.counters["ratio_pct"] = 100.0 * oursRate / curlRate;
  std::printf("download throughput (median of %zu rounds): ours %.0f MiB/s, curl %.0f MiB/s, ours/curl %.1f%%\n",
              oursSeconds.size(), oursRate, curlRate, 100.0 * oursRate / curlRate);
}
BENCHMARK(DownloadVsCurl)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
