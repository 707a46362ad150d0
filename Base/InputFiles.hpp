#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace sonalith {

// Larger files are refused rather than read into memory: no asset of ours comes near it.
inline constexpr size_t kAssetFileLimit = size_t(1) << 30;

// The whole of a model, tokenizer, configuration or asset file. Regular files only, so that a FIFO
// or a device fails at once instead of blocking the load. Throws std::filesystem::filesystem_error
// naming the path: no_such_file_or_directory when it is missing, invalid_argument when it is not a
// regular file, file_too_large past `maxBytes`, io_error when it cannot be read.
std::string readAssetFile(const std::filesystem::path& path, size_t maxBytes = kAssetFileLimit);

// The same for a text file, without the UTF-8 byte-order mark some editors write first.
std::string readTextFile(const std::filesystem::path& path, size_t maxBytes = kAssetFileLimit);

}  // namespace sonalith
