#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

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
  // Blocks until the folder holds a verified copy; off the main thread. Honours `stop`.
  virtual Copy ensureDownloaded(const Progress& progress, std::stop_token stop) = 0;
  // A copy taken by size did not load: the next ensureDownloaded hashes every file again.
  virtual void distrustCopy() = 0;
};

}  // namespace parlune
