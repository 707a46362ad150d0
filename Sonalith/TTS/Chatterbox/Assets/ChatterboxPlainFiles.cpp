#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxPlainFiles.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/RepoFiles.hpp"
#include "Sonalith/Shared/ErrorDescription.hpp"

namespace sonalith::ChatterboxPlainFiles {
namespace fs = std::filesystem;

namespace {
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

bool allPresent(const fs::path& repoDir, std::span<const std::string_view> files) {
  for (auto name : files) {
    if (!present(repoDir / name)) return false;
  }
  return true;
}

void readWithOneRefetch(const Repo& repo, const fs::path& repoDir, std::span<const std::string_view> files,
                        std::string_view label, const AppLogger& logger, const std::function<void()>& read,
                        std::stop_token stop) {
  try {
    read();
    return;
  } catch (...) {
    const auto error = std::current_exception();
    if (HFClient::offlineMode()) {
      logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " + describe(error));
      throw;
    }
    if (isCancellation(error)) throw;
    logger.warning("Aux assets failed to load (" + describe(error) + "); re-fetching");
  }
  for (auto name : files) {
    std::error_code ec;
    fs::remove(repoDir / name, ec);
  }
  RepoFiles::fetchMissing(repo, repoDir, files, label, logger, stop);
  read();
}

}  // namespace sonalith::ChatterboxPlainFiles
