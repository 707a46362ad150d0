/*
 * Reads a piece vocabulary from JSON, by position for an array and by decimal key for an object.
 */
#include "Sonalith/ASR/Shared/PieceVocabulary.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/ASRError.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {

namespace {

ASRError unparsableVocabulary() {
  return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace

TokenPieces loadPieceVocabulary(const std::filesystem::path& path) {
  std::optional<nlohmann::json> json;
  try {
    json = readJsonFile(path);
  } catch (const JsonFileError& e) {
    // Only content faults become parse errors; other read failures are rethrown unchanged.
    if (e.kind() == JsonFileError::Kind::malformed || e.kind() == JsonFileError::Kind::notUtf8) {
      throw unparsableVocabulary();
    }
    throw;
  }
  // An empty result from readJsonFile is reported as a missing file.
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, path, "No such file or directory");
  if (json->is_array()) {
    TokenPieces pieces;
    int64_t id = 0;
    for (const auto& piece : *json) {
      // A single non-string entry rejects the whole array. Ids never skip, so ["a", "b"] gives 0→a
      // and 1→b.
      if (!piece.is_string()) throw unparsableVocabulary();
      pieces.emplace(id++, piece.get<std::string>());
    }
    return pieces;
  }
  auto object = tokenPiecesOfObject(*json);
  if (!object) throw unparsableVocabulary();
  return std::move(object->pieces);
}

}  // namespace sonalith
