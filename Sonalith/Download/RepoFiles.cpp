/*
 * Downloads whichever of a repository's single files are not on disk yet. The catalogue revision
 * is mapped and percent-encoded once, and then each absent file is resolved to a URL, fetched
 * through the shared session and written whole.
 */
#include "Sonalith/Download/RepoFiles.hpp"

#include <string>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AppLogger.hpp"
#include "Base/AtomicFile.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"

namespace sonalith::RepoFiles {
namespace fs = std::filesystem;

void fetchMissing(const Repo& repo, const fs::path& repoDir, std::span<const std::string_view> files,
                  std::string_view label, const AppLogger& logger, std::stop_token stop) {
  const std::string remote(repo.remotePath());
  // This is worked out once, before the loop, so every file comes from the same mapped revision.
  const std::string revision =
      ModelRegistry::percentEncodePathSegments(ModelRegistry::mapRevision(remote, repo.revision()));
  for (auto name : files) {
    const fs::path target = repoDir / name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present. A failed
    // check leaves the status not existing, so that file is fetched.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::create_directories(target.parent_path());
    const std::string url = ModelRegistry::resolveModelFile(remote, name, revision);
    const std::string description = std::string(label) + " " + std::string(name);
    const std::string body = AssetDownloader::fetchData(url, description, HFClient::session(), logger, stop);
    // The write happens only after fetchData returns. A fetch that throws leaves no file, and
    // files written earlier in the loop stay.
    writeFileAtomically(target, body);
  }
}

}  // namespace sonalith::RepoFiles
