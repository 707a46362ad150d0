#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace sonalith {

struct MLModelConfigurationUtils {
  // A configuration with the given compute units and low-precision GPU accumulation allowed.
  static platform::ModelConfiguration defaultConfiguration(platform::ComputeUnits computeUnits);
  // "<Application Support>/Sonalith/Models", plus a repository's folder (`Repo::folderName()`)
  // when given.
  // Application Support is ${XDG_DATA_HOME:-~/.local/share}. Nothing is created.
  static std::filesystem::path defaultModelsDirectory(std::string_view repoFolder = {});
};

}  // namespace sonalith
