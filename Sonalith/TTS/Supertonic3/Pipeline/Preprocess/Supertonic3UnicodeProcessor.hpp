#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Turns a chunk of text and its language into the models' text inputs: one identifier per Unicode
// scalar of the normalized, language-tagged text, in a row of 128 with its mask.
class Supertonic3UnicodeProcessor {
 public:
  struct Encoded {
    std::vector<std::vector<int64_t>> ids;   // one row of textTFixed per text
    std::vector<std::vector<float>> mask;    // one row of textTFixed per text (n x 1 x 128)
  };

  // Entry v is the identifier of the scalar with value v.
  explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}
  // "unicode_indexer.json", a JSON array of integers. Throws Supertonic3Error
  // unicodeIndexerLoadFailed.
  static Supertonic3UnicodeProcessor load(const std::filesystem::path& file);

  // Texts and languages pair up (std::invalid_argument otherwise). Throws Supertonic3Error
  // unsupportedLanguage or emptyText. Scalars without an identifier (beyond the indexer, or a
  // negative entry) are left out; scalars past the 128th are dropped.
  Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;
  // The identifiers of the text as encode() keeps them, before the cut at 128.
  std::vector<int64_t> identifiers(std::string_view text, std::string_view language) const;

  // Normalized and tagged: "<en>Hello.</en>". Throws emptyText when nothing is left; does not
  // check the language.
  static std::string preprocess(std::string_view text, std::string_view language);
  // One row of maxLen per length, its first min(length, maxLen) entries 1.
  static std::vector<std::vector<float>> mask(const std::vector<int>& lengths, int maxLen);

  const std::vector<int64_t>& indexer() const { return indexer_; }

 private:
  std::vector<int64_t> indexer_;
};

}  // namespace sonalith
