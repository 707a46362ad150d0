#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace sonalith {

// Front-end asset files are read whole; none of ours comes near this, so a larger file is refused
// before it is read into memory.
inline constexpr size_t kMandarinAssetFileLimit = size_t(256) << 20;

// The bytes of a whole file. Throws std::filesystem::filesystem_error when it cannot be read or
// holds more than `maxBytes` (errc::file_too_large).
std::string readMandarinAssetFile(const std::filesystem::path& path, size_t maxBytes = kMandarinAssetFileLimit);
// The same for a text file that must be UTF-8 (errc::illegal_byte_sequence otherwise).
std::string readMandarinUtf8File(const std::filesystem::path& path, size_t maxBytes = kMandarinAssetFileLimit);

}  // namespace sonalith
