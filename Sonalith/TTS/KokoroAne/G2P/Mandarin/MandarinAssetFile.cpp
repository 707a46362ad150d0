#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "Sonalith/Shared/TextUnits.hpp"

namespace fs = std::filesystem;

namespace sonalith {

std::string readMandarinAssetFile(const fs::path& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno != 0 ? errno : ENOENT;
    throw fs::filesystem_error("cannot read", path, std::error_code(error, std::generic_category()));
  }
  // Read at most one byte past the limit: a size from stat alone would miss files that grow.
  std::string bytes;
  char buffer[1 << 16];
  while (in && bytes.size() <= maxBytes) {
    in.read(buffer, sizeof buffer);
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  if (bytes.size() > maxBytes) {
    throw fs::filesystem_error("larger than " + std::to_string(maxBytes) + " bytes", path,
                               std::make_error_code(std::errc::file_too_large));
  }
  return bytes;
}

std::string readMandarinUtf8File(const fs::path& path, size_t maxBytes) {
  std::string text = readMandarinAssetFile(path, maxBytes);
  if (!isValidUtf8(text)) {
    throw fs::filesystem_error("not valid UTF-8", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

}  // namespace sonalith
