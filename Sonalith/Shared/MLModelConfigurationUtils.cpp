/*
 * Builds runtime model configurations and resolves where model files live. The folder comes from
 * environment variables: XDG_DATA_HOME when absolute, otherwise HOME. defaultModelsDirectory falls
 * back to a relative path when neither is usable.
 */
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Base/Environment.hpp"

namespace sonalith {

platform::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits computeUnits) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

platform::ModelConfiguration MLModelConfigurationUtils::diarizerDefaultConfiguration() {
  return defaultConfiguration(Environment::get("CI") ? platform::ComputeUnits::cpuAndNeuralEngine
                                                     : platform::ComputeUnits::all);
}

std::string MLModelConfigurationUtils::computeUnitsName(platform::ComputeUnits units) {
  switch (units) {
    case platform::ComputeUnits::cpuOnly: return "cpuOnly";
    case platform::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case platform::ComputeUnits::all: return "all";
    case platform::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // This is reached only for a value outside the four named enumerators; the result shows its raw
  // number.
  return "unknown(" + std::to_string(platform::rawValue(units)) + ")";
}

std::optional<std::filesystem::path> MLModelConfigurationUtils::modelsRoot() { return modelsRoot("Sonalith"); }

std::optional<std::filesystem::path> MLModelConfigurationUtils::modelsRoot(std::string_view product) {
  std::filesystem::path support;
  // A relative XDG_DATA_HOME is skipped, not treated as missing. With HOME=/home/u, the result is
  // /home/u/.local/share/Sonalith/Models.
  if (auto xdg = Environment::get("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    support = *xdg;
  } else if (auto home = Environment::get("HOME"); home && !home->empty()) {
    support = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return support / product / "Models";
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::string_view repoFolder) {
  // Without a usable environment this resolves against the working directory, for example
  // ./.local/share/Sonalith/Models/<repoFolder>.
  auto dir = modelsRoot().value_or(std::filesystem::path(".") / ".local" / "share" / "Sonalith" / "Models");
  if (!repoFolder.empty()) dir /= repoFolder;
  return dir;
}

}  // namespace sonalith
