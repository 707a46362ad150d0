#pragma once

// The generated CTC model set (tools/make_ctc_models.py) and audio that carries its own
// transcript: the first sample of an 80 ms frame holds the code of the token "said" there.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace sonalith::testing {

namespace fs = std::filesystem;

inline constexpr int64_t kCtcFrameSamples = 1280;
inline constexpr int64_t kCtcBlank = 1024;

inline fs::path ctcTestData() { return parlune::testing::testDataDir() / "ctc"; }
inline fs::path ctcSet() { return ctcTestData() / "parakeet-ctc-110m-coreml"; }
inline fs::path ctcVariant(const std::string& bundle) { return ctcTestData() / "variants" / bundle; }

struct PlacedToken {
  int64_t id = 0;
  int64_t frame = 0;
};

// Quiet sound everywhere, a token code at the first sample of each placed frame.
inline std::vector<float> ctcAudio(int64_t samples, const std::vector<PlacedToken>& tokens) {
  std::vector<float> audio(static_cast<size_t>(samples));
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 16000.0));
  }
  for (const auto& t : tokens) {
    audio[static_cast<size_t>(t.frame * kCtcFrameSamples)] = 0.5f + static_cast<float>(t.id) / 2048.0f;
  }
  return audio;
}

// A copy of the generated set in `folder`, with bundles swapped for variants where asked.
inline void copyCtcSet(const fs::path& folder, const std::string& melVariant = {},
                       const std::string& encoderVariant = {}) {
  fs::create_directories(folder);
  fs::copy(ctcSet(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto swap = [&](const std::string& variant, const char* bundle) {
    if (variant.empty()) return;
    fs::remove_all(folder / bundle);
    fs::copy(ctcVariant(variant), folder / bundle, fs::copy_options::recursive);
  };
  swap(melVariant, "MelSpectrogram.mlmodelc");
  swap(encoderVariant, "AudioEncoder.mlmodelc");
}

}  // namespace sonalith::testing
