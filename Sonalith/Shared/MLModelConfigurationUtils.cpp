#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Sonalith/Shared/Environment.hpp"

namespace sonalith {

platform::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits computeUnits) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::string_view repoFolder) {
  std::filesystem::path support;
  auto xdg = Environment::get("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    support = *xdg;
  } else {
    // Without a home the relative folder still names the same place under the working folder.
    auto home = Environment::get("HOME");
    support = std::filesystem::path(home && !home->empty() ? *home : ".") / ".local" / "share";
  }
  auto dir = support / "Sonalith" / "Models";
  if (!repoFolder.empty()) dir /= repoFolder;
  return dir;
}

}  // namespace sonalith
