#pragma once

// The generated Kokoro repository (tools/make_kokoro_models.py): copied into a models root or
// served by the loopback hub, and the decoding of what its stages echo into the samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

inline constexpr const char* kokoroHubRepo = "Corvanti/kokoro-82m-coreml";

inline std::filesystem::path kokoroData() { return parlune::testing::testDataDir() / "kokoro"; }

// Copies hub folder `sub` ("ANE", "ANE-zh", "ANE-ja") to where the downloader keeps it under `root`.
inline std::filesystem::path copyGeneratedRepository(const std::filesystem::path& root, const std::string& sub = "ANE") {
  const auto target = root / "kokoro-82m-coreml" / sub;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy(kokoroData() / "hub" / sub, target, std::filesystem::copy_options::recursive);
  return target;
}

// Puts every generated hub file (below `prefix` when given) into the hub's repository.
inline void serveGeneratedRepository(parlune::testing::TestHubServer& hub, const std::string& prefix = "") {
  const auto root = kokoroData() / "hub";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), root).generic_string();
    if (!prefix.empty() && relative.rfind(prefix, 0) != 0) continue;
    hub.setFile(kokoroHubRepo, relative, parlune::testing::readFile(entry.path()));
  }
}

// One token as the generated tail wrote it: every 600-sample frame carries twelve runs of 50
// samples, run k holding channel k / 2048.
struct EchoedToken {
  int id = 0;
  int position = 0;
  int frames = 0;
  int mask = 0;
  int idViaF0 = 0, positionViaN = 0, idViaNoise = 0;
  int styleSViaProsody = 0, styleSViaPostAlbert = 0;
  int timbreViaNoise = 0, timbreViaVocoder = 0;
  int speed64 = 0;
};

inline int echoedValue(const std::vector<float>& samples, size_t frame, int run) {
  return static_cast<int>(std::lround(samples[frame * 600 + static_cast<size_t>(run) * 50 + 25] * 2048.0));
}

// Consecutive frames of one position form one token.
inline std::vector<EchoedToken> decodeEcho(const std::vector<float>& samples) {
  std::vector<EchoedToken> tokens;
  for (size_t f = 0; f + 1 <= samples.size() / 600; ++f) {
    const int position = echoedValue(samples, f, 1);
    if (!tokens.empty() && tokens.back().position == position) {
      ++tokens.back().frames;
      continue;
    }
    EchoedToken t;
    t.id = echoedValue(samples, f, 0);
    t.position = position;
    t.mask = echoedValue(samples, f, 2);
    t.idViaF0 = echoedValue(samples, f, 3);
    t.positionViaN = echoedValue(samples, f, 4);
    t.styleSViaProsody = echoedValue(samples, f, 5);
    t.styleSViaPostAlbert = echoedValue(samples, f, 6);
    t.speed64 = echoedValue(samples, f, 7);
    t.idViaNoise = echoedValue(samples, f, 8);
    t.timbreViaNoise = echoedValue(samples, f, 9);
    t.timbreViaVocoder = echoedValue(samples, f, 10);
    t.frames = 1;
    tokens.push_back(t);
  }
  return tokens;
}

// The generated stages' duration of a token: (1 + id mod 3) / speed, before rounding.
inline float generatedDuration(int32_t id, float speed) { return static_cast<float>(1 + id % 3) / speed; }

}  // namespace sonalith::testing
