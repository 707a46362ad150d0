#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

// The English pronunciation lexicon ("us_lexicon_cache.json") read once and kept in memory,
// reduced to the phoneme tokens the caller's model accepts. An actor: calls are served one after
// the other. The maps never change after a successful load except through a later failed read,
// which empties them.
class LexiconAssetCache {
 public:
  using PhonemeMap = std::unordered_map<std::string, std::vector<std::string>>;
  struct Lexicons {
    std::shared_ptr<const PhonemeMap> word;
    std::shared_ptr<const PhonemeMap> caseSensitive;
  };
  static constexpr const char* fileName = "us_lexicon_cache.json";

  LexiconAssetCache();

  // Throws TTSError::processingFailed: the file missing, no "lower" entries, or a file that
  // cannot be read or is not of the lexicon's shape. Returns at once once loaded (unless the
  // case-sensitive map came out empty, which is read again on every call).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string, std::less<>>& allowedTokens);
  // Both empty before a successful load.
  Lexicons lexicons() const;
  bool isLoaded() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PhonemeMap> wordToPhonemes_;
  std::shared_ptr<const PhonemeMap> caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
  AppLogger logger_{"LexiconAssetCache"};
};

}  // namespace sonalith
