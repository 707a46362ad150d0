#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// The generated offline-diarizer test data (tools/make_offline_diarizer_models.py).
inline std::filesystem::path offlineDataDir() { return testDataDir() / "offline-diarizer"; }
inline std::filesystem::path offlineRepoDir() { return offlineDataDir() / "speaker-diarization"; }

inline std::shared_ptr<platform::Model> loadOfflineModel(const std::filesystem::path& bundle) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  return platform::Model::load(bundle, configuration);
}

// The description of the OfflineDiarizationError `f` throws, or "no error".
inline std::string offlineFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const sonalith::OfflineDiarizationError& e) {
    return e.what();
  }
  return "no error";
}

// The default settings with a window of 160 samples (0.01 s).
inline sonalith::OfflineDiarizerConfig smallWindow(double stepRatio = 0.2) {
  auto config = sonalith::OfflineDiarizerConfig::defaultConfig();
  config.segmentation.windowDurationSeconds = 0.01;
  config.segmentation.stepRatio = stepRatio;
  return config;
}

// 1, 2, 3, …: every sample tells where it was read from.
inline std::vector<float> ramp(int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

}  // namespace parlune::testing
