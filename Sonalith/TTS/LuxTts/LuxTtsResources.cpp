/*
 * Finds the speech package's resource folder, from the environment or the build-time install path,
 * and files within it.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsResources.hpp"

#include <string>
#include <system_error>

#include "Base/Environment.hpp"

namespace sonalith {

std::filesystem::path packageResourcesDirectory() {
  // An empty variable is ignored, as if unset.
  if (auto dir = Environment::get("SONALITH_RESOURCES_DIR"); dir && !dir->empty()) return *dir;
  return SONALITH_RESOURCES_INSTALL_DIR;
}

std::optional<std::filesystem::path> packageResource(std::string_view name, std::string_view extension) {
  auto path = packageResourcesDirectory() / (std::string(name) + "." + std::string(extension));
  std::error_code ec;
  // A missing name or a directory both give nothing; the error_code form keeps filesystem errors
  // from throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace sonalith
