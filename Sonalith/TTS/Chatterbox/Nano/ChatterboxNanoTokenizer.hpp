#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace sonalith {

// The byte-level BPE tokenizer of the Nano engine, from "tokenizer/vocab.json",
// "tokenizer/merges.txt" and "tokenizer/added_tokens.json". Immutable after construction: any
// number of threads may encode at once.
class ChatterboxNanoTokenizer {
 public:
  struct AddedToken {
    std::string content;
    int64_t id = 0;
  };
  struct Added {
    int64_t id;
  };
  using Segment = std::variant<Added, std::string>;

  // Fails with ChatterboxError::malformedAsset for a top level that is no object or a
  // non-integer id; an unreadable file or one that is no JSON fails with the reader's error.
  ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                          const std::filesystem::path& addedTokensURL);
  ~ChatterboxNanoTokenizer();

  // Fails at the first id (vocabulary, then added tokens) that is no row of `embeddingRows`.
  void validate(int64_t embeddingRows) const;
  // The ids of the text; symbols missing from the vocabulary are dropped. Never fails.
  std::vector<int64_t> encode(std::string_view text) const;
  static std::string puncNorm(std::string_view text);

  std::vector<Segment> splitAddedTokens(std::string_view text) const;
  // The merge loop over one pre-token's byte characters.
  std::vector<std::string> bpe(std::vector<std::string> symbols) const;
  std::vector<std::string> mapBytes(std::string_view piece) const;
  static std::array<std::string, 256> bytesToUnicode();

  const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
  // The rank of a rule line ("left right"), or -1.
  int64_t mergeRank(const std::string& rule) const;

 private:
  struct Regex;
  std::vector<std::pair<std::string, int64_t>> vocabOrder_;
  std::unordered_map<std::string, int64_t> vocab_;
  std::vector<AddedToken> addedTokens_;
  std::unordered_map<std::string, std::size_t> mergeRank_;
  std::unique_ptr<Regex> splitRegex_;
  std::array<std::string, 256> byteChars_;
};

}  // namespace sonalith
