#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace sonalith {

// A ".mlpackage" ready for the compiler: in place when it holds no link, otherwise a copy with
// every link replaced by what it leads to, in a private staging folder.
struct CuaKelvraFormsPackage {
  std::filesystem::path url;
  std::optional<std::filesystem::path> temporaryDirectory;  // removed by cleanup()

  // Throws CuaKelvraFormsError::invalidModel for a link cycle, a link to anything but a file or
  // folder, or a copy past the caps; filesystem errors pass through.
  static CuaKelvraFormsPackage prepare(const std::filesystem::path& package);
  void cleanup() const noexcept;

  // Far above any real package; a tree of links can otherwise grow without end.
  static constexpr uintmax_t maximumBytes = uintmax_t{2} << 30;
  static constexpr size_t maximumEntries = 10000;
};

}  // namespace sonalith
