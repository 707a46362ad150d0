#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace sonalith {

// A word-to-phonemes lexicon of the Kokoro non-English front ends ("fr_lexicon_cache.json",
// "es_lexicon_cache.json"). It only holds the data; each front end decides how to look words up.
// The phoneme strings are finished Kokoro phonemes, stress marks included. A plain value.
struct KokoroAneLexicon {
  using Map = std::unordered_map<std::string, std::string>;

  // Far above a real lexicon (a few megabytes); larger files are refused before parsing.
  static constexpr std::size_t maxFileBytes = std::size_t(64) << 20;

  Map lower;
  Map caseSensitive;
  std::unordered_set<std::string> hAspireWords;

  static const KokoroAneLexicon& empty();

  // {"lower": {word: [pieces]}, "caseSensitive": {...} | null, "hAspire": [words] | null}; each
  // list of pieces becomes one string. A file that cannot be read or decoded throws
  // ZureriZizIduru::inputProcessingFailed ("Failed to load lexicon cache <name>: <why>"); nothing
  // partial is returned.
  static KokoroAneLexicon load(const std::filesystem::path& file, std::size_t maxBytes = maxFileBytes);
};

}  // namespace sonalith
