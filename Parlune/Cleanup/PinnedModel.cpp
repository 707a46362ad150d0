/*
 * Keeps a pinned model's files on disk under <models folder>/<folder>/<revision>/ and fetches what
 * is missing. ensureDownloaded keeps files whose size and SHA-256 match the table. It downloads
 * each other file through ProgressReportingDownload into a uuid-named transient file in the model
 * folder, hashes it and renames it into place, and writes the .verified marker only after the last
 * file. isDownloaded and copyOnDisk trust that marker without hashing, and removeUnverified
 * deletes bad files and the marker when a copy fails to load. Settling on a revision also sweeps
 * away other revisions and leftover transient files.
 */
#include "Parlune/Cleanup/PinnedModel.hpp"

#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Parlune/Cleanup/ProgressReportingDownload.hpp"
#include "Parlune/Shared/StoreUuid.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Base/FileDigest.hpp"
#include "Base/LogCore.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace parlune {

namespace {

// Folder of a model no longer used; removeRetiredModels deletes it under the models folder.
constexpr const char* retiredModelFolder = "kelvra-mini";
// Lives in the revision folder and is written last, so its presence is what isDownloaded and
// copyOnDisk rely on.
constexpr const char* markerName = ".verified";

// Nothing when the file is missing or unreadable, so a missing file never equals a listed size,
// not even a listed 0.
std::optional<int64_t> sizeOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

// symlink_status looks at the link itself, not its target; any error reads as not a link.
bool isSymlink(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

// Deletes every entry of the model folder but the revision folder: old revisions and the
// transient copies an interrupted run left behind. A linked model folder is left alone.
void removeOtherRevisions(const fs::path& modelFolder, const std::string& revision) {
  if (isSymlink(modelFolder)) return;
  std::error_code ec;
  std::vector<fs::path> others;
  // Entries are collected first and removed afterwards, so the listing never runs over a folder
  // that is being changed.
  for (fs::directory_iterator it(modelFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != revision) others.push_back(it->path());
  // An error while listing removes nothing at all.
  if (ec) return;
  for (const auto& other : others) fs::remove_all(other, ec);
}

// Removes `path` when it leaves scope, ignoring errors; after a successful rename the path is
// gone, so only failed or cancelled transfers leave a file to delete.
struct RemovedAtScopeEnd {
  fs::path path;
  ~RemovedAtScopeEnd() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Fetches one file of the table into `transient`, a new file in the model folder, so that the
// move into place is a rename on one file system.
void download(const PinnedModel& model, const PinnedModel::File& file, const fs::path& transient,
              const std::function<void(int64_t)>& progress, std::stop_token stop) {
  const std::string address = model.hubURL + model.repository + "/resolve/" + model.revision + "/" + file.name;
  if (!sonalith::url::isValidHttpUrl(address))
    throw PinnedModel::DownloadError::download(model.displayName, "bad URL for " + file.name);
  ProgressReportingDownload transfer;
  // While this call runs, a stop request from any thread cancels the transfer; the download
  // accepts a cancel before or during start.
  std::stop_callback onStop(stop, [&transfer] { transfer.cancel(); });
  // The listed size is the byte limit, so a body longer than the table entry is stopped and
  // reported as an integrity error.
  const auto outcome = transfer.start(address, transient, file.size, progress);
  if (outcome.exceededLimit) throw PinnedModel::DownloadError::integrity(model.displayName, file.name);
  if (outcome.statusCode != 200)
    throw PinnedModel::DownloadError::download(
        model.displayName, "HTTP " + std::to_string(outcome.statusCode) + " for " + file.name);
}

}  // namespace

PinnedModel::DownloadError PinnedModel::DownloadError::download(const std::string& model, const std::string& reason) {
  return DownloadError(Kind::download, model + " download failed: " + reason);
}

PinnedModel::DownloadError PinnedModel::DownloadError::integrity(const std::string& model, const std::string& file) {
  return DownloadError(Kind::integrity, model + " file failed verification: " + file);
}

// Adds the trailing slash that download() relies on when it appends the repository.
std::string PinnedModel::defaultHubURL() { return std::string(sonalith::ModelRegistry::defaultEndpoint) + "/"; }

PinnedModel PinnedModel::tesselor() {
  return PinnedModel{
      .displayName = "Tesselor",
      .folder = "tesselor",
      .repository = "parlune/tesselor-0.8b",
      .revision = "",
      .files = {{"chat_template.jinja", 7'755, ""},
                {"config.json", 60'445, ""},
                {"model.safetensors", 540'713'766, ""},
                {"model.safetensors.index.json", 60'784, ""},
                {"tokenizer.json", 19'989'339, ""},
                {"tokenizer_config.json", 1'502, ""}},
  };
}

std::optional<fs::path> PinnedModel::modelsFolder() {
  return sonalith::MLModelConfigurationUtils::modelsRoot(sonalith::applicationProduct);
}

void PinnedModel::removeRetiredModels() {
  const auto root = modelsFolder();
  if (!root) return;
  std::error_code ec;
  // Errors, including a folder that does not exist, are ignored.
  fs::remove_all(*root / retiredModelFolder, ec);
}

fs::path PinnedModel::folderPath() const {
  const auto root = modelsFolder();
  if (!root)
    throw fs::filesystem_error("No folder for application data: neither an absolute XDG_DATA_HOME nor HOME is set",
                               std::error_code(ENOENT, std::generic_category()));
  return *root / folder;
}

fs::path PinnedModel::revisionFolder() const { return folderPath() / revision; }

fs::path PinnedModel::verifiedMarker() const { return revisionFolder() / markerName; }

int64_t PinnedModel::totalSize() const {
  int64_t total = 0;
  // __builtin_add_overflow stores the wrapped sum and returns true on overflow, so every step is
  // checked, not just the end.
  for (const auto& file : files)
    if (__builtin_add_overflow(total, file.size, &total)) throw std::overflow_error(displayName + ": file sizes overflow");
  return total;
}

bool PinnedModel::isDownloaded() const {
  const auto root = modelsFolder();
  // A model without a revision is never reported downloaded. Nothing is hashed, so a corrupt file
  // of the right size passes here and is caught only by removeUnverified.
  if (!root || revision.empty()) return false;
  const auto folder = *root / this->folder / revision;
  std::error_code ec;
  if (!fs::exists(folder / markerName, ec)) return false;
  return std::all_of(files.begin(), files.end(), [&](const File& f) { return sizeOf(folder / f.name) == f.size; });
}

std::optional<PinnedModel::Copy> PinnedModel::copyOnDisk() const {
  const auto root = modelsFolder();
  if (!root || revision.empty()) return std::nullopt;
  const auto modelFolder = *root / folder;
  std::error_code ec;
  if (!fs::exists(modelFolder / revision / markerName, ec)) return std::nullopt;
  // A marker means this revision is complete, so taking it also clears old revisions and transient
  // leftovers.
  removeOtherRevisions(modelFolder, revision);
  return Copy{modelFolder / revision, true};
}

std::vector<std::string> PinnedModel::removeUnverified(std::stop_token stop) const {
  std::vector<std::string> removed;
  if (revision.empty()) return removed;
  const auto revisionDir = revisionFolder();
  std::error_code ec;
  for (const auto& file : files) {
    sonalith::throwIfCancelled(stop);
    const auto path = revisionDir / file.name;
    bool intact = false;
    // A file that cannot be read counts as broken: only filesystem_error is swallowed, and any
    // other exception, such as cancellation, propagates.
    try {
      intact = sizeOf(path) == file.size && sonalith::FileDigest::sha256OfFile(path, stop) == file.sha256;
    } catch (const fs::filesystem_error&) {
    }
    if (intact) continue;
    fs::remove(path, ec);
    removed.push_back(file.name);
  }
  // Once the marker is gone the folder is no longer trusted, and the next ensureDownloaded fetches
  // only the removed files.
  if (!removed.empty()) fs::remove(revisionDir / markerName, ec);
  return removed;
}

PinnedModel::Copy PinnedModel::ensureDownloaded(const Progress& progress, std::stop_token stop) const {
  // An empty revision would make the model folder its own revision folder.
  if (revision.empty()) throw std::logic_error(displayName + " has no pinned revision");
  const auto modelFolder = folderPath();
  const auto revisionDir = modelFolder / revision;
  const auto marker = revisionDir / markerName;

  if (isDownloaded()) {
    removeOtherRevisions(modelFolder, revision);
    // checkedBySize is true: this copy was taken on its marker and sizes alone.
    return {revisionDir, true};
  }

  // A linked model folder is replaced by a real one, so transient files and renames stay inside
  // it.
  if (isSymlink(modelFolder)) fs::remove(modelFolder);
  fs::create_directories(revisionDir);
  std::error_code ignored;
  // The marker goes before any file changes, so an interrupted run never leaves a marker over a
  // partial set.
  fs::remove(marker, ignored);

  const int64_t total = totalSize();
  // Bytes become a fraction, e.g. 270'000'000 of 540'000'000 gives 0.5; a total of 0 reports 1.0
  // instead of dividing by zero.
  auto report = [&](int64_t bytes) {
    if (progress) progress(total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) : 1.0);
  };
  report(0);

  int64_t done = 0;
  for (const auto& file : files) {
    sonalith::throwIfCancelled(stop);
    const auto dest = revisionDir / file.name;
    // The size check comes first, so a file of the wrong length is never hashed.
    if (sizeOf(dest) == file.size && sonalith::FileDigest::sha256OfFile(dest, stop) == file.sha256) {
      done += file.size;
      continue;
    }
    fs::remove(dest, ignored);

    // A fresh name means the exclusive create never meets an earlier leftover.
    const RemovedAtScopeEnd transient{modelFolder / (folder + "-" + uuidText(QUuid::createUuid()))};
    // Clamping to file.size keeps progress within this file's share, e.g. done 60'000, size 7'755,
    // received 8'000 reports 67'755.
    download(*this, file, transient.path, [&](int64_t received) { report(done + std::min(file.size, received)); },
             stop);
    // The digest is checked before the rename, so dest only ever receives a verified file.
    if (sonalith::FileDigest::sha256OfFile(transient.path, stop) != file.sha256)
      throw DownloadError::integrity(displayName, file.name);
    fs::rename(transient.path, dest);
    done += file.size;
  }

  // Written only once every file is in place and verified.
  sonalith::writeFileAtomically(marker, revision);
  removeOtherRevisions(modelFolder, revision);
  // checkedBySize is false: every file was hashed, either in place or after its download.
  return {revisionDir, false};
}

}  // namespace parlune
