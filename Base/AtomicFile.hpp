#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace sonalith {

struct AtomicWriteOptions {
  // Mode of a newly written file; stores holding the user's text use 0600.
  mode_t fileMode = 0644;
  // Mode for folders that have to be created on the way (0700 for private stores).
  mode_t folderMode = 0755;
  bool createFolders = true;
};

// Replaces `path` with `data`: written to a temporary file in the same folder, flushed to
// disk, then renamed over the old file, so a reader sees the old content or the new, never
// a mix. Throws std::filesystem::filesystem_error on failure; the old file is then untouched.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// The call that flushes a file or a folder to disk (::fsync unless replaced). Benchmarks put a
// slow one in its place to show what waits for the disk; nullptr brings ::fsync back. Safe from
// any thread.
using FileSync = int (*)(int fd);
void setFileSyncForTesting(FileSync sync);

}  // namespace sonalith
