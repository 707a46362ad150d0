#pragma once

// Pinned models over generated files, for the store's tests and the engine's. Header-only, so
// that only tests that link parlune_cleanup pull it in.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Parlune/Cleanup/PinnedModel.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/FileDigest.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune::testing {

// A commit identifier of the form the store pins (40 lower-case hex digits).
inline constexpr const char* testRevision = "0123456789abcdef0123456789abcdef01234567";

// Every regular file directly in `source`, by name, with its size and digest.
inline std::vector<PinnedModel::File> pinnedFilesOf(const std::filesystem::path& source) {
  std::vector<PinnedModel::File> files;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    files.push_back({entry.path().filename().string(), static_cast<int64_t>(entry.file_size()),
                     sonalith::FileDigest::sha256OfFile(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

// The Tesselor model with its revision set and its table replaced by the files of `source`,
// fetched from `hubURL` (a loopback hub's baseURL(); the trailing "/" is added).
inline PinnedModel pinnedModelOf(const std::filesystem::path& source, const std::string& hubURL) {
  auto model = PinnedModel::tesselor();
  model.revision = testRevision;
  model.files = pinnedFilesOf(source);
  model.hubURL = hubURL + "/";
  return model;
}

// Serves the files of `source` from the hub under the model's repository.
inline void publish(TestHubServer& hub, const PinnedModel& model, const std::filesystem::path& source) {
  for (const auto& file : model.files) hub.setFile(model.repository, file.name, readFile(source / file.name));
}

// A verified copy of `source` in the models folder, as a finished download leaves it, so that
// ensureDownloaded takes it by size without the hub. Returns the revision folder.
inline std::filesystem::path installVerifiedCopy(const PinnedModel& model, const std::filesystem::path& source) {
  const auto folder = model.revisionFolder();
  std::filesystem::create_directories(folder);
  for (const auto& file : model.files)
    std::filesystem::copy_file(source / file.name, folder / file.name,
                               std::filesystem::copy_options::overwrite_existing);
  sonalith::writeFileAtomically(model.verifiedMarker(), model.revision);
  return folder;
}

}  // namespace parlune::testing
