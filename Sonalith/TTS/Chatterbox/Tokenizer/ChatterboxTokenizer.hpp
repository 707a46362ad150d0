#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sonalith {

// The grapheme tokenizer of the multilingual engine, from
// "tokenizer/grapheme_mtl_merged_expanded_v1.json". Immutable after construction: any
// number of threads may encode at once.
class ChatterboxTokenizer {
 public:
  struct AddedToken {
    std::string content;
    int64_t id = 0;
  };
  struct Added {
    int64_t id;
  };
  using Segment = std::variant<Added, std::string>;

  // Fails with ChatterboxError::malformedAsset for a malformed file; a file that cannot be
  // read or is no JSON fails with the reader's error (JsonFileError).
  explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);
  ~ChatterboxTokenizer();

  // Fails unless every id the tokenizer can emit is a row of a table of `embeddingRows`.
  void validate(int64_t embeddingRows) const;
  // The ids of the already normalised text, start and stop text tokens not added.
  std::vector<int64_t> encode(std::string_view text, std::string_view languageId) const;
  // Punctuation normalisation applied to the raw text first.
  static std::string puncNorm(std::string_view text);
  // The first steps of both engines' normalisation: a lower-case first letter capitalised and
  // every run of white space (line breaks included) collapsed into one space.
  static std::string capitalizedWithSpacesCollapsed(std::string_view text);

  std::vector<Segment> splitAddedTokens(std::string_view text) const;
  std::vector<int64_t> bpe(std::string_view piece) const;

  int64_t unkId() const { return unkId_; }
  const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }

 private:
  struct Regex;
  std::unordered_map<std::string, int64_t> vocab_;
  std::vector<AddedToken> addedTokens_;
  std::unordered_map<std::string, std::size_t> mergeRank_;
  int64_t unkId_ = 1;
  std::unique_ptr<Regex> splitRegex_;
};

}  // namespace sonalith
