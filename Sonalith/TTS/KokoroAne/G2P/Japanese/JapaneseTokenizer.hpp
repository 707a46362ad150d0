#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

namespace sonalith {

// Splits a sentence into words by the cheapest path through the lattice of dictionary words and
// unknown-word candidates (word costs plus connection costs). Holds only the shared, immutable
// dictionary; each call builds its lattice locally, so calls may run concurrently.
struct JapaneseTokenizer {
  struct Word {
    std::string surface;
    std::string pron;  // empty for unknown words
    std::string kana;  // empty for unknown words
    int charType = 0;  // default category of the word's first character
    bool isUnknown = false;
    bool operator==(const Word&) const = default;
  };

  std::shared_ptr<const JapaneseMecabDictionary> dictionary;

  // Empty when the text is empty or no path reaches its end. Never throws for any input.
  std::vector<Word> tokenize(std::string_view text) const;
};

}  // namespace sonalith
