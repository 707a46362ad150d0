#pragma once

// The generated StyleTTS2 repository (tools/make_styletts2_models.py): copied into a models root or
// served by the loopback hub, and what its models echo into the audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

inline constexpr const char* styleHubRepo = "Corvanti/StyleTTS-2-coreml";
inline constexpr const char* styleSubPath = "iteration_3/compiled";
inline constexpr const char* kokoroHubRepo = "Corvanti/kokoro-82m-coreml";

inline std::filesystem::path styleData() { return parlune::testing::testDataDir() / "styletts2"; }
inline std::filesystem::path styleHubFolder() { return styleData() / "hub" / styleSubPath; }

// Copies the named generated bundles (all when none are named) into root + "styletts2".
inline std::filesystem::path copyStyleBundles(const std::filesystem::path& root,
                                              const std::set<std::string>& only = {}) {
  const auto target = root / "styletts2";
  std::filesystem::create_directories(target);
  for (const auto& entry : std::filesystem::directory_iterator(styleHubFolder())) {
    const auto name = entry.path().filename().string();
    if (!only.empty() && !only.count(name)) continue;
    std::filesystem::copy(entry.path(), target / name, std::filesystem::copy_options::recursive);
  }
  return target;
}

// Every generated StyleTTS2 file and the Kokoro G2P and lexicon files, as the hub lists them.
inline void serveStyleRepositories(parlune::testing::TestHubServer& hub) {
  const auto add = [&](const std::filesystem::path& root, const std::string& repo, const std::string& prefix) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(repo, prefix + std::filesystem::relative(entry.path(), root).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
  };
  add(styleHubFolder(), styleHubRepo, std::string(styleSubPath) + "/");
  add(styleData() / "kokoro-hub", kokoroHubRepo, "");
}

// What the generated models compute, on the host.
struct StyleEcho {
  // The reference encoder: band means, maxima, minima, then 16 × the frame count.
  static std::vector<float> referenceStyle(const std::vector<float>& mel, int64_t frames) {
    std::vector<float> out(256);
    for (int64_t m = 0; m < 80; ++m) {
      const float* row = mel.data() + m * frames;
      double sum = 0;
      float hi = row[0], lo = row[0];
      for (int64_t t = 0; t < frames; ++t) {
        sum += row[t];
        hi = std::max(hi, row[t]);
        lo = std::min(lo, row[t]);
      }
      out[static_cast<size_t>(m)] = static_cast<float>(sum / static_cast<double>(frames));
      out[static_cast<size_t>(80 + m)] = hi;
      out[static_cast<size_t>(160 + m)] = lo;
    }
    for (int i = 240; i < 256; ++i) out[static_cast<size_t>(i)] = static_cast<float>(frames);
    return out;
  }

  // The sampler: embedding statistics (Σid, Σmask, T, Σposition·mask), then the reference style
  // plus the noise of the seed.
  static std::vector<float> predictedStyle(const std::vector<int32_t>& ids, int64_t t, const std::vector<float>& ref,
                                           uint64_t seed) {
    StyleTTS2NoiseSource noise(seed);
    const auto init = noise.nextGaussianArray(256);
    const auto aux = noise.nextGaussianArray(1024);
    std::vector<float> out(256);
    const auto n = static_cast<int64_t>(ids.size());
    double idSum = 0;
    for (const auto id : ids) idSum += id;
    out[0] = static_cast<float>(idSum);
    out[1] = static_cast<float>(n);
    out[2] = static_cast<float>(t);
    out[3] = static_cast<float>(n * (n - 1) / 2);
    for (size_t i = 4; i < 256; ++i) {
      float weighted = 0;
      for (size_t r = 0; r < 4; ++r) weighted += static_cast<float>(r + 1) * aux[r * 256 + i];
      out[i] = ref[i] + init[i] + weighted;
    }
    return out;
  }

  // Token durations: the id mod 5, at least one frame.
  static int64_t duration(int32_t id) { return std::max<int64_t>(1, id % 5); }
};

// One acoustic frame of the generated upsampler's 300 samples.
struct EchoedFrame {
  float id, position, length, idViaF0, positionViaN;
  std::vector<float> ref128;        // as the upsampler got it
  std::vector<float> s128;          // through the harmonic source
  std::vector<float> ref128ViaPre;  // the first 39, through the decoder front
};

inline EchoedFrame echoedFrame(const std::vector<float>& audio, size_t frame) {
  const float* f = audio.data() + frame * 300;
  EchoedFrame e{f[0], f[1], f[2], f[3], f[4], {f + 5, f + 133}, {f + 133, f + 261}, {f + 261, f + 300}};
  return e;
}

}  // namespace sonalith::testing
