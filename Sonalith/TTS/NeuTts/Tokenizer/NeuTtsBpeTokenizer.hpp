#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The engine's byte-level BPE tokenizer, built once from "tokenizer.json" and immutable after.
// It only encodes: no decoding, no normalization, no special tokens recognised in text.
class NeuTtsBpeTokenizer {
 public:
  class TokenizerError : public std::runtime_error {
   public:
    enum class Kind { malformedTokenizerJson };
    static TokenizerError malformedTokenizerJson(const std::string& detail);
    Kind kind() const { return Kind::malformedTokenizerJson; }
    const std::string& detail() const { return detail_; }

   private:
    explicit TokenizerError(const std::string& detail);
    std::string detail_;
  };

  // Longest split pattern accepted from a file, in UTF-16 units.
  static constexpr int32_t maxPatternLength = 4096;
  // ICU matcher limits: steps (roughly milliseconds) per text and bytes of backtracking stack.
  static constexpr int32_t matchTimeLimit = 2000;
  static constexpr int32_t matchStackLimit = 1 << 20;
  static constexpr std::string_view defaultPattern =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
      "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

  // A missing or unreadable file throws std::filesystem::filesystem_error, invalid JSON
  // JsonFileError, structure faults and unusable patterns TokenizerError.
  explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);
  ~NeuTtsBpeTokenizer();
  NeuTtsBpeTokenizer(const NeuTtsBpeTokenizer&) = delete;
  NeuTtsBpeTokenizer& operator=(const NeuTtsBpeTokenizer&) = delete;

  // Unmapped symbols are dropped. Throws TokenizerError only when the split pattern runs out of
  // its matcher limits on this text.
  std::vector<int64_t> encode(std::string_view text) const;
  // Added tokens first, then the vocabulary.
  std::optional<int64_t> tokenId(std::string_view token) const;

  // The pattern in use (the file's, or the default).
  const std::string& splitPattern() const { return pattern_; }
  // Symbols of one piece after merging, for tests and the benchmark.
  std::vector<std::string> bpe(std::vector<std::string> symbols) const;
  static const std::array<std::string, 256>& byteChars();
  // The rank of a merge key ("left right").
  std::optional<int64_t> mergeRank(const std::string& key) const;

 private:
  struct Regex;
  std::unordered_map<std::string, int64_t> vocab_;
  std::unordered_map<std::string, int64_t> addedTokens_;
  std::unordered_map<std::string, int64_t> mergeRank_;
  std::string pattern_;
  std::unique_ptr<Regex> splitRegex_;
};

}  // namespace sonalith
