/*
 * Reads a bundle's vocab JSON into a Vocabulary keyed by token id, from either an array where the
 * position is the id or an object with integer keys.
 */
#include "Sonalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"

namespace sonalith::parakeet_bundle {
namespace {

// Accepts one optional leading '+', then a base-10 int that must use the whole string. "+12" gives
// 12 and "-3" gives -3. "++1", "12a", "" and out-of-range values give nullopt.
std::optional<int> integerKey(const std::string& key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Vocabulary loadVocabulary(const std::filesystem::path& file, const AppLogger& logger, const std::string& displayName) {
  auto fail = [] { return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format"); };
  std::optional<nlohmann::json> read;
  try {
    read = readJsonFile(file);
  } catch (const JsonFileError& e) {
    // An unreadable file raises a runtime_error naming the path; any other JSON error raises the
    // fixed parse failure.
    if (e.kind() == JsonFileError::Kind::unreadable) throw std::runtime_error("Could not read " + file.string());
    throw fail();
  }
  // A null read means the file is absent.
  if (!read) throw AsrModelsError::modelNotFound("vocab.json", file);
  const nlohmann::json& json = *read;
  Vocabulary out;
  if (json.is_array()) {
    for (size_t i = 0; i < json.size(); ++i) {
      if (!json[i].is_string()) throw fail();
      out[static_cast<int>(i)] = json[i].get<std::string>();
    }
  } else if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) throw fail();
      // Non-integer keys are skipped, but their values must still be strings. When two keys give
      // the same id, such as "1" and "+1", the later one in iteration order wins.
      if (auto id = integerKey(key)) out[*id] = value.get<std::string>();
    }
  } else {
    throw fail();
  }
  logger.info("Loaded " + displayName + " vocabulary with " + std::to_string(out.size()) + " tokens from " +
              file.string());
  return out;
}

}  // namespace sonalith::parakeet_bundle
