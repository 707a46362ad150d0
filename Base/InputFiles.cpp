/*
 * Turns the FileProblem from readSmallFile into std::filesystem::filesystem_error with a matching
 * std::errc and returns the bytes only on success. readTextFile reads the same way, then strips a
 * leading UTF-8 byte-order mark.
 */
#include "Base/InputFiles.hpp"

#include <system_error>

#include "Base/InputFile.hpp"

namespace sonalith {

std::string readAssetFile(const std::filesystem::path& path, size_t maxBytes) {
  using platform::files::FileProblem;
  std::string bytes;
  const FileProblem problem = platform::files::readSmallFile(path, maxBytes, bytes);
  // Stays io_error for unreadable, the one case that leaves it unchanged.
  std::errc code = std::errc::io_error;
  switch (problem) {
    case FileProblem::none: return bytes;
    case FileProblem::missing: code = std::errc::no_such_file_or_directory; break;
    case FileProblem::notRegular: code = std::errc::invalid_argument; break;
    case FileProblem::tooLarge: code = std::errc::file_too_large; break;
    case FileProblem::unreadable: break;
  }
  throw std::filesystem::filesystem_error(std::string("file ") + platform::files::describe(problem), path,
                                          std::make_error_code(code));
}

std::string readTextFile(const std::filesystem::path& path, size_t maxBytes) {
  std::string text = readAssetFile(path, maxBytes);
  platform::files::dropByteOrderMark(text);
  return text;
}

}  // namespace sonalith
