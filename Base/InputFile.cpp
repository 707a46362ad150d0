/*
 * Opens and reads regular files and reports why one cannot be used as a FileProblem. Opening
 * checks the file's type on the open descriptor itself, so the file checked is the file read.
 * readSmallFile builds on openRegularFile, reading up to a byte limit and returning an empty
 * string with any problem. Byte-order-mark helpers strip a leading UTF-8 BOM.
 */
#include "Base/InputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

const char* describe(FileProblem problem) {
  switch (problem) {
    case FileProblem::none: return "can be read";
    case FileProblem::missing: return "is missing";
    case FileProblem::notRegular: return "is not a regular file";
    case FileProblem::tooLarge: return "is too large";
    case FileProblem::unreadable: break;
  }
  return "cannot be read";
}

int openRegularFile(const std::filesystem::path& path, FileProblem& problem) {
  // O_NONBLOCK makes opening a FIFO return at once; it is cleared again once the type is known.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file, or a path through something that is not a folder, counts as missing; every
    // other open failure as unreadable.
    problem = errno == ENOENT || errno == ENOTDIR ? FileProblem::missing : FileProblem::unreadable;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    problem = FileProblem::unreadable;
    return -1;
  }
  // A folder, FIFO or device is closed here, before any read could block or misbehave.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    problem = FileProblem::notRegular;
    return -1;
  }
  // Clears O_NONBLOCK so later reads of the regular file behave as ordinary blocking reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    problem = FileProblem::unreadable;
    return -1;
  }
  problem = FileProblem::none;
  return fd;
}

FileProblem regularFileProblem(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? FileProblem::missing : FileProblem::unreadable;
  return S_ISREG(st.st_mode) ? FileProblem::none : FileProblem::notRegular;
}

FileProblem readSmallFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& out) {
  out.clear();
  FileProblem problem = FileProblem::none;
  const int fd = openRegularFile(path, problem);
  if (fd < 0) return problem;
  struct stat st {};
  // The size is only a first check; a failed fstat skips it and leaves the read loop's limit to
  // decide.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return FileProblem::tooLarge;
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // One byte past the limit tells "too large" from "exactly the limit" for a file that grows.
  char buffer[1 << 16];
  for (;;) {
    const ::ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = FileProblem::unreadable;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Reading stops as soon as the total passes maxBytes, so at most one buffer beyond the limit
    // is held.
    if (out.size() > maxBytes) {
      problem = FileProblem::tooLarge;
      break;
    }
  }
  ::close(fd);
  // On any problem the caller gets an empty string, never a partial file.
  if (problem != FileProblem::none) out.clear();
  return problem;
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

void dropByteOrderMark(std::string& text) {
  // skip is 3 when a BOM was present and 0 otherwise.
  const std::size_t skip = text.size() - withoutByteOrderMark(text).size();
  if (skip) text.erase(0, skip);
}

}  // namespace platform::files
