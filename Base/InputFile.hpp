#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::files {

// Why a file could not be read.
enum class FileProblem { none, missing, notRegular, tooLarge, unreadable };

// "is missing", "is not a regular file", ...: fit to follow the file's name in a message.
const char* describe(FileProblem problem);

// Opens `path` (links followed) for reading only when it is a regular file. The open itself does
// not block, so a FIFO, a device or a folder is refused at once rather than hanging the reader.
// Returns the descriptor (close-on-exec, blocking reads) or -1 with `problem` set.
int openRegularFile(const std::filesystem::path& path, FileProblem& problem);

// Checks, without opening it, that `path` names a regular file (links followed).
FileProblem regularFileProblem(const std::filesystem::path& path);

// Reads a whole regular file of at most `maxBytes` into `out`; a file that grows past the limit
// while being read is too large as well.
FileProblem readSmallFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& out);

// Text without a leading UTF-8 byte-order mark, which editors on some systems write first.
std::string_view withoutByteOrderMark(std::string_view text);
void dropByteOrderMark(std::string& text);

}  // namespace platform::files
