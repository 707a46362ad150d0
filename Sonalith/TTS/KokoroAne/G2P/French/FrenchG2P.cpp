/*
 * Phonemizes French text in two passes over FrenchPhonology. The first pass runs the rules only to
 * record which words the lexicon lacks. Each missing letter-only word is then answered from the
 * LRU cache or from the fallback. The second pass reruns the rules with those answers added. The
 * cache is a map whose entries point into a recency list, most recent word at the front; cached
 * and store expect mutex_ to be held, and the fallback runs unlocked.
 */
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"

#include <vector>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

namespace sonalith {
namespace {

// Only a non-empty word whose every grapheme cluster is a letter qualifies, so words with an
// apostrophe or hyphen never reach the fallback whole; on a miss, wordPhonemes looks up their
// pieces separately, and those are recorded as misses too.
bool onlyLetters(const std::string& word) {
  for (const auto& c : graphemeClusters(word)) {
    if (!isLetterCharacter(c)) return false;
  }
  return !word.empty();
}

}  // namespace

// A capacity of zero is raised to one, so store always keeps at least the word it was just given.
FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback, std::size_t cacheCapacity)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)), capacity_(cacheCapacity == 0 ? 1 : cacheCapacity) {}

std::optional<std::string> FrenchG2P::cached(const std::string& word) {
  const auto it = cache_.find(word);
  if (it == cache_.end()) return std::nullopt;
  // splice moves the node to the front without invalidating the list iterators held by other
  // entries.
  recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.answer;
}

void FrenchG2P::store(const std::string& word, std::string answer) {
  if (const auto it = cache_.find(word); it != cache_.end()) {
    it->second.answer = std::move(answer);
    recency_.splice(recency_.begin(), recency_, it->second.position);
    return;
  }
  recency_.push_front(word);
  cache_.emplace(word, Entry{std::move(answer), recency_.begin()});
  // The evicted word is the list's back, the least recently used. With capacity 1, storing a
  // second word evicts the first and keeps the new one at the front.
  if (cache_.size() > capacity_) {
    cache_.erase(recency_.back());
    recency_.pop_back();
  }
}

std::size_t FrenchG2P::cachedWordCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::string FrenchG2P::phonemize(std::string_view text) {
  const auto isLexiconEntry = [this](const std::string& word) {
    return lexicon_.caseSensitive.count(word) || lexicon_.lower.count(lowercased(word));
  };
  // First pass: only to learn which words the lexicon lacks.
  std::vector<std::string> misses;
  // The phoneme string from this pass is discarded; only the side effect of filling misses
  // matters.
  FrenchPhonology::phonemize(text, isLexiconEntry, [&](const std::string& word) {
    auto found = FrenchPhonology::lookup(word, lexicon_);
    if (!found) misses.push_back(word);
    return found;
  });

  // This call's answers, so a word evicted meanwhile by another call still reaches the second pass.
  std::unordered_map<std::string, std::string> answers;
  for (const auto& word : misses) {
    // A word can be missed several times in one text; it is resolved once per call.
    if (answers.count(word)) continue;
    {
      std::lock_guard lock(mutex_);
      if (auto hit = cached(word)) {
        answers.emplace(word, std::move(*hit));
        continue;
      }
    }
    // Non-letter words get no answer, so the second pass leaves them unresolved, as in the first.
    if (!onlyLetters(word)) continue;
    // A fallback that gives nothing is cached as "", so the word is not asked again while cached;
    // the second pass treats "" as no pronunciation.
    std::string answer = fallback_(word).value_or(std::string());
    // The lock is retaken only to store. If another call stored the word meanwhile, store
    // overwrites it with this answer and marks it recent.
    std::lock_guard lock(mutex_);
    store(word, answer);
    answers.emplace(word, std::move(answer));
  }

  return FrenchPhonology::phonemize(text, isLexiconEntry, [&](const std::string& word) {
    auto found = FrenchPhonology::lookup(word, lexicon_);
    if (found) return found;
    if (const auto it = answers.find(word); it != answers.end() && !it->second.empty()) {
      return std::optional(FrenchPhonology::Pronunciation::ipa(it->second));
    }
    return std::optional<FrenchPhonology::Pronunciation>();
  });
}

}  // namespace sonalith
