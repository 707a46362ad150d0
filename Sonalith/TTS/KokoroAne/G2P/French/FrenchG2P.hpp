#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace sonalith {

// French text to the phoneme string of the Kokoro French voices: lexicon and rules
// (FrenchPhonology), and a fallback (the neural model, handed in) for letter-only words the
// lexicon lacks, asked once per word while its answer stays cached. An actor: the cache is under
// the lock, the fallback is called outside it, so overlapping calls may ask a word twice (the later
// answer is kept).
class FrenchG2P {
 public:
  // A word to its pronunciation in general IPA, or nothing; may throw, which ends the call.
  // Called from any thread, possibly concurrently.
  using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

  // Distinct fallback answers kept; the least recently used go first and may be asked again.
  static constexpr std::size_t defaultCacheCapacity = 4096;

  FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback, std::size_t cacheCapacity = defaultCacheCapacity);

  // Throws only what the fallback throws; answers stored before that stay cached.
  std::string phonemize(std::string_view text);

  std::size_t cachedWordCount() const;

 private:
  // Under mutex_: the cached answer ("" when the fallback gave nothing), marked as recently used.
  std::optional<std::string> cached(const std::string& word);
  void store(const std::string& word, std::string answer);

  const KokoroAneLexicon lexicon_;
  const Fallback fallback_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::string> recency_;  // most recent first
  struct Entry {
    std::string answer;
    std::list<std::string>::iterator position;
  };
  std::unordered_map<std::string, Entry> cache_;
};

}  // namespace sonalith
