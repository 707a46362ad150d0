/*
 * Reads a lexicon cache file as JSON and decodes it into the lexicon's maps and word set. The
 * decoding helpers report shape errors as DecodeError text without any path. `load` turns read
 * failures, a missing file and decode failures into one inputProcessingFailed error that names
 * only the file name.
 */
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {
namespace {

// A decoding failure, described without the file's path (the caller names the file).
struct DecodeError {
  std::string description;
};

// Each entry's array of strings is concatenated into one phoneme string, so ["a", "b"] gives "ab"
// and [] gives "". A non-object value, or any non-string piece, throws for the whole map.
KokoroAneLexicon::Map decodeMap(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) throw DecodeError{std::string("the value of \"") + key + "\" is not an object"};
  KokoroAneLexicon::Map map;
  map.reserve(value.size());
  for (const auto& [word, pieces] : value.items()) {
    if (!pieces.is_array()) {
      throw DecodeError{std::string("the entry \"") + word + "\" of \"" + key + "\" is not an array of strings"};
    }
    std::string joined;
    for (const auto& piece : pieces) {
      if (!piece.is_string()) {
        throw DecodeError{std::string("the entry \"") + word + "\" of \"" + key + "\" is not an array of strings"};
      }
      joined += piece.get_ref<const std::string&>();
    }
    map.insert_or_assign(word, std::move(joined));
  }
  return map;
}

KokoroAneLexicon decode(const nlohmann::json& json) {
  if (!json.is_object()) throw DecodeError{"the top level is not an object"};
  const auto lower = json.find("lower");
  if (lower == json.end()) throw DecodeError{"the key \"lower\" is missing"};
  KokoroAneLexicon lexicon;
  lexicon.lower = decodeMap(*lower, "lower");
  // A missing or null "caseSensitive" or "hAspire" key leaves that member empty; only "lower" is
  // required.
  if (const auto it = json.find("caseSensitive"); it != json.end() && !it->is_null()) {
    lexicon.caseSensitive = decodeMap(*it, "caseSensitive");
  }
  if (const auto it = json.find("hAspire"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodeError{"the value of \"hAspire\" is not an array of strings"};
    for (const auto& word : *it) {
      if (!word.is_string()) throw DecodeError{"the value of \"hAspire\" is not an array of strings"};
      lexicon.hAspireWords.insert(word.get<std::string>());
    }
  }
  return lexicon;
}

}  // namespace

const KokoroAneLexicon& KokoroAneLexicon::empty() {
  // A function-local static, built once on first use.
  static const KokoroAneLexicon value;
  return value;
}

KokoroAneLexicon KokoroAneLexicon::load(const std::filesystem::path& file, std::size_t maxBytes) {
  auto failed = [&](const std::string& why) {
    return ZureriZizIduru::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " + why);
  };
  std::optional<nlohmann::json> json;
  try {
    // An empty result from readJsonFile is reported below as a missing file.
    json = readJsonFile(file, maxBytes);
  } catch (const JsonFileError& e) {
    // what() starts with the path; the message names only the file.
    std::string why = e.what();
    const std::string prefix = file.string() + " ";
    // The "<path> " prefix is removed only when the message starts with it; other messages are
    // kept whole.
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    throw failed("the file " + why);
  }
  if (!json) throw failed("the file does not exist");
  try {
    return decode(*json);
  } catch (const DecodeError& e) {
    throw failed(e.description);
  }
}

}  // namespace sonalith
