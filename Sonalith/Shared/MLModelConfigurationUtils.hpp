#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace sonalith {

struct MLModelConfigurationUtils {
  // A configuration with the given compute units and low-precision GPU accumulation allowed.
  static platform::ModelConfiguration defaultConfiguration(platform::ComputeUnits computeUnits);
  // The diarization models' default: every compute unit, or processor and neural engine only
  // when the environment has "CI" (any value, also empty).
  static platform::ModelConfiguration diarizerDefaultConfiguration();
  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", as load logs name them.
  static std::string computeUnitsName(platform::ComputeUnits computeUnits);
  // The one place that decides the package's models folder: "<Application Support>/Sonalith/Models",
  // where Application Support is $XDG_DATA_HOME when it is an absolute path (a relative value is
  // ignored, as the XDG base-directory rules ask) and ~/.local/share otherwise. Nothing without
  // either. Nothing is created.
  static std::optional<std::filesystem::path> modelsRoot();
  // The same rules for another product's models folder: "<Application Support>/<product>/Models".
  static std::optional<std::filesystem::path> modelsRoot(std::string_view product);
  // modelsRoot() plus a repository's folder (`Repo::folderName()`) when given. Without a home
  // the same relative folder under the working folder, so that it never fails.
  static std::filesystem::path defaultModelsDirectory(std::string_view repoFolder = {});
};

}  // namespace sonalith
