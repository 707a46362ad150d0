#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

// SHA-256 digests as lower-case hex, the form the model hub publishes for large files.
namespace sonalith::FileDigest {

// Reads the file in blocks, so a file of any size costs one block of memory. Throws
// std::filesystem::filesystem_error when the file cannot be read, CancellationError when
// `stop` is requested between blocks.
std::string sha256OfFile(const std::filesystem::path& file, std::stop_token stop = {});

std::string sha256OfBytes(std::string_view bytes);

}  // namespace sonalith::FileDigest
