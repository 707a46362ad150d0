#pragma once

#include <filesystem>
#include <optional>

namespace sonalith {

// The root of every synthesizer's model cache.
struct TtsCacheDirectory {
  // "<cache>/sonalith", where the cache is $XDG_CACHE_HOME when it is an absolute path (a
  // relative value is ignored, as for the models folder) and ~/.cache otherwise. Nothing
  // without either. Creates nothing.
  static std::optional<std::filesystem::path> root();
  // root(), created with its parents when nothing exists there. Throws
  // std::filesystem::filesystem_error when creation fails or there is no home folder.
  static std::filesystem::path ensure();
};

// The common model folder of the synthesis engines: ensure() + "Models", created with its
// parents when missing. Filesystem errors pass through unchanged.
std::filesystem::path defaultCacheRoot();

}  // namespace sonalith
