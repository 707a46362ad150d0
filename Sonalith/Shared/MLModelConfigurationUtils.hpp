#pragma once

#include <filesystem>
#include <optional>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Repo.hpp"

namespace sonalith {

struct MLModelConfigurationUtils {
  // A configuration with the given compute units and low-precision GPU accumulation allowed.
  static platform::ModelConfiguration defaultConfiguration(platform::ComputeUnits computeUnits);
  // "<Application Support>/Sonalith/Models", plus the repository's folder when given.
  // Application Support is ${XDG_DATA_HOME:-~/.local/share}. Nothing is created.
  static std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo = std::nullopt);
};

}  // namespace sonalith
