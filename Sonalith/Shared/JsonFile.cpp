/*
 * Reads and writes JSON files. A missing file reads as nothing, unreadable or malformed content
 * throws with the path, and writes go through an atomic file write.
 */
#include "Sonalith/Shared/JsonFile.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sonalith {

std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed existence check also reads as a missing file.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("malformed JSON in " + path.string() + ": " + e.what());
  }
}

void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value, int indent,
                   const AtomicWriteOptions& options) {
  // Invalid UTF-8 in strings is replaced rather than making dump throw.
  std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  writeFileAtomically(path, text, options);
}

}  // namespace sonalith
