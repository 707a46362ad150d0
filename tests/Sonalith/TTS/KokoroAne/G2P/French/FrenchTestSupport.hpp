#pragma once

// The generated small French lexicon, and a recording fallback for the front end's tests.

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith::testing {

inline const KokoroAneLexicon& smallFrenchLexicon() {
  static const KokoroAneLexicon lexicon =
      KokoroAneLexicon::load(parlune::testing::testDataDir() / "romance" / "small" / "fr_lexicon_cache.json");
  return lexicon;
}

// Answers from a table (nothing for other words), throws for "boom", and records every word asked.
class RecordingFallback {
 public:
  RecordingFallback(std::initializer_list<std::pair<const std::string, std::string>> answers = {}) : answers_(answers) {}

  std::optional<std::string> operator()(const std::string& word) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(word);
    }
    if (word == "boom") throw std::runtime_error("fallback failed");
    const auto it = answers_.find(word);
    return it == answers_.end() ? std::nullopt : std::optional(it->second);
  }

  std::vector<std::string> takeAsked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

 private:
  std::map<std::string, std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace sonalith::testing
