/*
 * Loads the pronunciation lexicon JSON under a mutex, keeps only the phoneme tokens in the
 * caller's allowed set, and publishes the "lower" and "caseSensitive" maps as immutable shared
 * maps. ensureLoaded does the reading and checking; lexicons hands out the current pointers, so a
 * caller keeps its snapshot even if a later failed read swaps in empty maps. Until ensureLoaded
 * succeeds, lexicons returns empty maps.
 */
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"

namespace sonalith {
namespace {

using PhonemeMap = LexiconAssetCache::PhonemeMap;

// Throws if the member is missing or not an object, an entry is not an array, or a token is not a
// string. A word whose tokens are all disallowed is still kept, with an empty vector:
// ["a","X","b"] with allowed {a,b} gives ["a","b"].
PhonemeMap filtered(const nlohmann::json& payload, const char* member,
                    const std::set<std::string, std::less<>>& allowed) {
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_object()) throw std::runtime_error(std::string("member \"") + member + "\" is missing or not an object");
  PhonemeMap out;
  out.reserve(it->size());
  for (const auto& [word, tokens] : it->items()) {
    if (!tokens.is_array()) throw std::runtime_error("the entry for a word of \"" + std::string(member) + "\" is not an array");
    std::vector<std::string> kept;
    kept.reserve(tokens.size());
    for (const nlohmann::json& token : tokens) {
      if (!token.is_string()) throw std::runtime_error("a phoneme token of \"" + std::string(member) + "\" is not a string");
      const std::string& t = token.get_ref<const std::string&>();
      if (allowed.contains(t)) kept.push_back(t);
    }
    out.emplace(word, std::move(kept));
  }
  return out;
}

}  // namespace

// Both pointers share one empty map, so lexicons() before a load yields empty maps, never null.
LexiconAssetCache::LexiconAssetCache()
    : wordToPhonemes_(std::make_shared<const PhonemeMap>()), caseSensitiveWordToPhonemes_(wordToPhonemes_) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string, std::less<>>& allowedTokens) {
  std::lock_guard lock(mutex_);
  // The case-sensitive map must also be non-empty to return early, so a file with an empty
  // "caseSensitive" is read again on every call.
  if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
  std::filesystem::path file = kokoroDirectory / fileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    throw TTSError(TTSError::Kind::processingFailed, "Missing lexicon cache (expected us_lexicon_cache.json)");
  // Parsing goes into locals so the published maps are replaced only once both members have been
  // read.
  PhonemeMap lower, caseSensitive;
  try {
    std::optional<nlohmann::json> payload = readJsonFile(file);
    if (!payload) throw std::runtime_error("the file went away while it was read");
    if (!payload->is_object()) throw std::runtime_error("the file is not a JSON object");
    lower = filtered(*payload, "lower", allowedTokens);
    caseSensitive = filtered(*payload, "caseSensitive", allowedTokens);
  } catch (const std::exception& error) {
    // A read or shape failure discards any earlier load: both pointers go to one empty map and
    // isLoaded_ turns false.
    wordToPhonemes_ = std::make_shared<const PhonemeMap>();
    caseSensitiveWordToPhonemes_ = wordToPhonemes_;
    isLoaded_ = false;
    throw TTSError(TTSError::Kind::processingFailed, std::string("Failed to load lexicon cache: ") + error.what());
  }
  // An empty "lower" map throws before the assignments below, so whatever was published before
  // stays as it was.
  if (lower.empty())
    throw TTSError(TTSError::Kind::processingFailed, "us_lexicon_cache.json had no entries within the allowed token set");
  // New const maps replace the old; snapshots already handed out keep the old maps alive through
  // their shared pointers.
  wordToPhonemes_ = std::make_shared<const PhonemeMap>(std::move(lower));
  caseSensitiveWordToPhonemes_ = std::make_shared<const PhonemeMap>(std::move(caseSensitive));
  isLoaded_ = true;
  logger_.info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_->size()) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
  std::lock_guard lock(mutex_);
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace sonalith
