#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace parlune {

// A language model pinned to one revision of one hub repository with the exact table of its
// files, kept verified on disk under "<models folder>/<folder>/<revision>/". The operations are
// synchronous and block on transfers and hashing: callers run them off the main thread.
struct PinnedModel {
  struct File {
    std::string name;
    int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const File&) const = default;
  };

  class DownloadError : public std::runtime_error {
   public:
    enum class Kind { download, integrity };
    // "<model> download failed: <reason>"
    static DownloadError download(const std::string& model, const std::string& reason);
    // "<model> file failed verification: <file>"
    static DownloadError integrity(const std::string& model, const std::string& file);
    Kind kind() const { return kind_; }

   private:
    DownloadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // What ensureDownloaded hands back. `checkedBySize` says the copy was taken on its marker and
  // file sizes alone (or by copyOnDisk on its marker alone), without hashing; see removeUnverified().
  struct Copy {
    std::filesystem::path folder;
    bool checkedBySize = false;
  };

  // Fraction 0...1; called from transfer threads, possibly while the caller runs.
  using Progress = std::function<void(double)>;

  std::string displayName;
  std::string folder;
  std::string repository;
  std::string revision;
  std::vector<File> files;
  // The hub's base address, ending with "/". Our own constant: the speech package's hub
  // settings are not followed. Tests point it at a loopback hub.
  std::string hubURL = defaultHubURL();

  static std::string defaultHubURL();
  // The local cleanup model. Its revision and digests are not published yet, so the revision
  // is empty and the engine reports the model as not available in this build.
  static PinnedModel tesselor();

  // "<Application Support>/Parlune/Models"; nothing when there is no data folder.
  static std::optional<std::filesystem::path> modelsFolder();
  // Deletes the folder of the retired model; never fails.
  static void removeRetiredModels();

  // The folder of a complete, verified copy, downloading and checking what is missing or
  // broken. Throws DownloadError, the transfer's URLError, CancellationError when `stop` is
  // requested, and file-system errors; std::logic_error for a model without a revision.
  Copy ensureDownloaded(const Progress& progress, std::stop_token stop = {}) const;
  // The marker exists and every file has its listed size; nothing is hashed. Never fails.
  bool isDownloaded() const;
  // The copy a finished download marked, taken as it is without checking sizes or digests
  // (checkedBySize): a copy that does not load goes to removeUnverified. Nothing without a
  // marker. Never fails.
  std::optional<Copy> copyOnDisk() const;
  // For a copy that failed to load: hashes every file, removes those that are missing or differ
  // from their pin, and with any of them the marker, so that the next ensureDownloaded fetches
  // just those. Returns their names. Throws CancellationError when `stop` is requested and
  // std::filesystem::filesystem_error when there is no data folder.
  std::vector<std::string> removeUnverified(std::stop_token stop = {}) const;
  // The sum of the listed sizes; throws std::overflow_error when it does not fit.
  int64_t totalSize() const;

  // These throw std::filesystem::filesystem_error when there is no data folder.
  std::filesystem::path folderPath() const;
  std::filesystem::path revisionFolder() const;
  std::filesystem::path verifiedMarker() const;
};

}  // namespace parlune
