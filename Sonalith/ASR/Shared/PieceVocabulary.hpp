#pragma once

#include <filesystem>

#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith {

// A "vocab.json" as an array of pieces (id = position) or an object of decimal ids (keys that
// are no ids skipped). A file that cannot be read throws its reading error; one that is not
// JSON or of any other shape ASRError::processingFailed.
TokenPieces loadPieceVocabulary(const std::filesystem::path& path);

}  // namespace sonalith
