#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace parlune {

// Where the local cleanup engine gets its model folder: the pinned-model store in the
// application, a script in tests. Everything but ensureDownloaded is quick.
class CleanupModelStore {
 public:
  struct Copy {
    std::filesystem::path folder;
    // Taken on the marker and file sizes alone, without hashing.
    bool checkedBySize = false;
  };
  // Fraction 0...1; called from any thread, possibly while ensureDownloaded runs.
  using Progress = std::function<void(double)>;

  virtual ~CleanupModelStore() = default;

  // False while the build pins no revision.
  virtual bool isPublished() const = 0;
  // Bytes of all files.
  virtual int64_t downloadSize() const = 0;
  // The files are on disk (marker and sizes; nothing hashed).
  virtual bool isDownloaded() const = 0;
  // The model's folder and the hub repository its files come from, for the shared load road.
  virtual std::filesystem::path modelFolder() const = 0;
  virtual std::string repository() const = 0;
  // The copy a finished download left, taken as it is (checkedBySize): the load tells whether
  // it is whole. Nothing when there is none.
  virtual std::optional<Copy> copyOnDisk() const = 0;
  // Blocks until the folder holds a verified copy; off the main thread. Honours `stop`.
  virtual Copy ensureDownloaded(const Progress& progress, std::stop_token stop) = 0;
  // A copy did not load: hashes every file and removes those that fail their pin, so that the
  // next ensureDownloaded fetches them again. Returns their names.
  virtual std::vector<std::string> removeUnverified(std::stop_token stop) = 0;
};

}  // namespace parlune
