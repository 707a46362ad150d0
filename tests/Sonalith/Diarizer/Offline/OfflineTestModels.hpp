#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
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

}  // namespace parlune::testing
