#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// Phoneme symbols to the token ids of the Kokoro models, read from the repository's "vocab.json".
class KokoroAneVocab {
 public:
  // A symbol is one character (one extended grapheme cluster), held as its UTF-8 text.
  using Map = std::unordered_map<std::string, int32_t>;

  // Far above any real vocabulary (a few kilobytes); refused before parsing.
  static constexpr std::size_t maxFileBytes = std::size_t(4) << 20;

  KokoroAneVocab() = default;
  explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}

  // Throws ZureriZizIduru vocabMissing / vocabParseFailed, or JsonFileError when the file cannot be
  // read, is too large or is not JSON. Members that are not one character mapped to an integer are
  // skipped.
  static KokoroAneVocab load(const std::filesystem::path& file);

  // The ids of the phonemes between the two boundary ids, scalar by scalar; unknown scalars are
  // dropped. Throws ZureriZizIduru phonemeSequenceTooLong past 510 scalars.
  std::vector<int32_t> encode(std::string_view phonemes) const;

  // Unicode scalars of the text (what encode() checks against the limit).
  static int64_t phonemeLength(std::string_view phonemes);

  const Map& map() const { return map_; }

 private:
  Map map_;
};

}  // namespace sonalith
