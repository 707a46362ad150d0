#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sonalith {

// Token id → piece, as the models' vocabulary files list them.
using TokenPieces = std::map<int64_t, std::string>;

// A whole base-10 integer: an optional "+" or "-", then ASCII digits only, within int64_t.
// "+5" and "05" give 5; " 5", "5x", "" and values out of range give nothing.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

// A vocabulary file that is JSON but not an object of texts.
class TokenPieceFileError : public std::runtime_error {
 public:
  explicit TokenPieceFileError(const std::filesystem::path& path);
};

struct TokenPieceFile {
  TokenPieces pieces;
  size_t skippedKeys = 0;  // keys that are not decimal integers
};

// The members of a JSON object whose keys are decimal token ids and whose values are the
// pieces; nothing when the value is no object or a member's value is no text.
std::optional<TokenPieceFile> tokenPiecesOfObject(const nlohmann::json& object);

// Reads a JSON object whose keys are token ids in decimal and whose values are the pieces.
// Keys that do not parse are skipped; of keys naming the same id ("5", "05") one is kept. A missing file gives nothing; one that cannot be read or is not JSON throws
// JsonFileError; any other root or a value that is not a text throws TokenPieceFileError.
std::optional<TokenPieceFile> readTokenPieceFile(const std::filesystem::path& path);

}  // namespace sonalith
