#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The polyphone model's tokenizer: one token per character, looked up exactly as it stands in
// "vocab.txt" (token on line i has id i), unknown characters as [UNK].
class MandarinBertTokenizer {
 public:
  static constexpr int defaultMaxLength = 512;

  struct Encoded {
    std::vector<int32_t> inputIds;
    std::vector<int32_t> attentionMask;
    std::vector<int32_t> tokenTypeIds;
    std::vector<int> tokenPositionForChar;  // the token index of each kept character

    bool operator==(const Encoded&) const = default;
  };

  class LoadError : public std::runtime_error {
   public:
    enum class Kind { missingSpecialToken, emptyVocab };
    static LoadError missingSpecialToken(const std::string& token);
    static LoadError emptyVocab(const std::filesystem::path& file);
    Kind kind() const { return kind_; }

   private:
    LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  // Throws the file system's error for a file that cannot be read, is too large or is not UTF-8,
  // and LoadError for an empty file or missing special tokens.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);
  // Throws LoadError naming the first of [CLS], [SEP], [PAD], [UNK] that is missing.
  explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);

  // [CLS], the first maxLength − 2 characters, [SEP], then [PAD] up to maxLength. Throws
  // std::invalid_argument for a maxLength below 2.
  Encoded encode(const std::vector<std::string>& chars, int maxLength = defaultMaxLength) const;

  const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
  int32_t clsId() const { return clsId_; }
  int32_t sepId() const { return sepId_; }
  int32_t padId() const { return padId_; }
  int32_t unkId() const { return unkId_; }

 private:
  std::unordered_map<std::string, int32_t> vocab_;
  int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

}  // namespace sonalith
