/*
 * Turns vocabulary JSON into id-to-piece maps. readTokenPieceFile reads the file and hands the
 * root to tokenPiecesOfObject, which keeps members whose keys parseDecimalInteger accepts and
 * counts the rest.
 */
#include "Sonalith/Shared/TokenPieceFile.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"

namespace sonalith {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars rejects a leading '+', so it is cut from text itself; a '-' stays in text for
  // from_chars and is skipped only in digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    digits = text;
  } else if (!text.empty() && text.front() == '-') {
    digits = text.substr(1);
  }
  // Requiring a digit first rejects "", "+", "-", "+-5" and " 5".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing characters such as "5x"; an out-of-range value sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TokenPieceFileError::TokenPieceFileError(const std::filesystem::path& path)
    : std::runtime_error(path.string() + " is not an object of token pieces") {}

std::optional<TokenPieceFile> tokenPiecesOfObject(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  TokenPieceFile file;
  for (const auto& [key, value] : object.items()) {
    // One non-text value rejects the whole object, even when its key would have been skipped.
    if (!value.is_string()) return std::nullopt;
    if (auto id = parseDecimalInteger(key)) {
      // The key later in iteration wins; nlohmann::json keeps object keys sorted, so of "05" and
      // "5" the value of "5" stays.
      file.pieces[*id] = value.get<std::string>();
    } else {
      ++file.skippedKeys;
    }
  }
  return file;
}

std::optional<TokenPieceFile> readTokenPieceFile(const std::filesystem::path& path) {
  const auto json = readJsonFile(path);
  if (!json) return std::nullopt;
  auto file = tokenPiecesOfObject(*json);
  // A missing file gave nullopt above; a file whose root is no object throws here instead.
  if (!file) throw TokenPieceFileError(path);
  return file;
}

}  // namespace sonalith
