/*
 * Reports whether each named file exists in a repository folder.
 */
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"

namespace sonalith::ChatterboxPlainFiles {
namespace fs = std::filesystem;

namespace {
bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present; an error yields a
  // status that exists() reports as false.
  return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

bool allPresent(const fs::path& repoDir, std::span<const std::string_view> files) {
  // An empty list gives true.
  for (auto name : files) {
    if (!present(repoDir / name)) return false;
  }
  return true;
}

}  // namespace sonalith::ChatterboxPlainFiles
