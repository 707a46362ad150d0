/*
 * Reads whole front-end asset files through the shared readers; the text variant also rejects
 * bytes that are not valid UTF-8, raising a filesystem_error with errc::illegal_byte_sequence.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

#include <system_error>

#include "Base/InputFiles.hpp"
#include "Base/TextUnits.hpp"

namespace fs = std::filesystem;

namespace sonalith {

std::string readMandarinAssetFile(const fs::path& path, size_t maxBytes) { return readAssetFile(path, maxBytes); }

std::string readMandarinUtf8File(const fs::path& path, size_t maxBytes) {
  std::string text = readTextFile(path, maxBytes);
  if (!isValidUtf8(text)) {
    throw fs::filesystem_error("not valid UTF-8", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

}  // namespace sonalith
