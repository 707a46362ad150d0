/*
 * Replaces a file by writing its bytes to a hidden temporary file in the same folder, flushing it,
 * renaming it over the target and then flushing the folder. Every failure before the rename
 * removes the temporary file and throws filesystem_error carrying the errno of the step that
 * failed. Each flush goes through one swappable function pointer, which holds ::fsync by default.
 */
#include "Base/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "Base/WriteAll.hpp"

namespace sonalith {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Null means ::fsync; relaxed ordering is enough because only the pointer itself is shared.
std::atomic<FileSync> fileSync{nullptr};

int syncToDisk(int fd) {
  const FileSync sync = fileSync.load(std::memory_order_relaxed);
  return sync ? sync(fd) : ::fsync(fd);
}

// Creates the missing ancestors first, from the outermost down; EEXIST is accepted so a folder
// another process made in between does not fail the write.
void createFolders(const fs::path& dir, mode_t mode) {
  if (dir.empty() || fs::exists(dir)) return;
  createFolders(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create folder", dir);
}

}  // namespace

void setFileSyncForTesting(FileSync sync) { fileSync.store(sync, std::memory_order_relaxed); }

void writeFileAtomically(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (options.createFolders) createFolders(dir, options.folderMode);

  // The temporary file sits in the target's own folder so the rename stays on one filesystem;
  // mkstemp replaces the six X's with a unique suffix.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail("cannot create temporary file", dir);
  const fs::path tmp = tmpl;
  // errno is saved and restored because close and unlink may overwrite it, and fail reports errno.
  auto cleanup = [&] {
    int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
  };
  if (::fchmod(fd, options.fileMode) != 0) {
    cleanup();
    fail("cannot set file mode", tmp);
  }
  if (!writeAll(fd, data)) {
    cleanup();
    fail("cannot write temporary file", tmp);
  }
  if (syncToDisk(fd) != 0) {
    cleanup();
    fail("cannot flush temporary file", tmp);
  }
  // The descriptor is gone after close, even a failed one, so only the temporary file is unlinked
  // here.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot close temporary file", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot replace file", path);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The folder flush is best effort: the new file is already in place, so neither an open failure
  // nor a flush failure throws.
  if (dfd >= 0) {
    syncToDisk(dfd);
    ::close(dfd);
  }
}

}  // namespace sonalith
