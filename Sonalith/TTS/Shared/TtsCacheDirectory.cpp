/*
 * Finds the per-user synthesis cache root from the environment: root() only computes the path,
 * ensure() creates it when absent, and defaultCacheRoot() adds the Models folder beneath it
 * through ensure().
 */
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <system_error>

#include "Base/Environment.hpp"

namespace sonalith {

std::optional<std::filesystem::path> TtsCacheDirectory::root() {
  std::filesystem::path cache;
  // A relative XDG_CACHE_HOME falls through to HOME, so "cache" with HOME=/home/u gives
  // /home/u/.cache/sonalith.
  if (auto xdg = Environment::get("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    cache = *xdg;
  } else if (auto home = Environment::get("HOME"); home && !home->empty()) {
    cache = std::filesystem::path(*home) / ".cache";
  } else {
    return std::nullopt;
  }
  return cache / "sonalith";
}

std::filesystem::path TtsCacheDirectory::ensure() {
  auto dir = root();
  if (!dir) {
    throw std::filesystem::filesystem_error("No home folder for the synthesis cache",
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::error_code ec;
  // Whatever already stands there is returned as it is; its users report what they cannot read.
  if (std::filesystem::exists(std::filesystem::symlink_status(*dir, ec))) return *dir;
  std::filesystem::create_directories(*dir);
  return *dir;
}

std::filesystem::path defaultCacheRoot() {
  auto models = TtsCacheDirectory::ensure() / "Models";
  std::filesystem::create_directories(models);
  return models;
}

}  // namespace sonalith
