#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith {

// Byte-pair encoding over the merges of a "tokenizer.json" (BPE models only). Immutable
// after loading; encoding may run from any number of threads at once.
class BpeTokenizer {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    static Error fileNotFound(const std::filesystem::path& file);
    static Error invalidJSON(const std::string& detail);
    static Error missingField(const std::string& field);
    static Error unsupportedTokenizerType(const std::string& type);
    Kind kind() const { return kind_; }

   private:
    Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // Reads `folder`/tokenizer.json. Throws Error, or JsonFileError when the file cannot be read
  // or is not JSON.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  // Lower-cases, normalizes (NFKC), marks spaces (and, when asked, the start) with "▁", then
  // merges the characters by rank. `addSpecialTokens` adds nothing.
  std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens = false,
                              bool prependWordBoundary = false) const;

  const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, int64_t>& addedTokens() const { return addedTokens_; }

 private:
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };

  int64_t idOf(const std::string& symbol) const;

  // Keys are held in NFC, so that canonically equivalent spellings find each other.
  std::unordered_map<std::string, int64_t> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, int64_t> addedTokens_;
  // The rank of each pair's first listing.
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> ranks_;
};

}  // namespace sonalith
