#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace sonalith {

struct NemotronMultilingualDecoded {
  std::string text;
  std::optional<std::string> detectedLanguage;  // the first tag met, without its angle brackets
  bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// The vocabulary of the multilingual model with its language-tag pieces ("<en>"): tags never
// reach the text, the first one becomes the detected language. Immutable, so one instance
// serves several recognizers on several threads.
class NemotronMultilingualTokenizer {
 public:
  // Throws what Tokenizer's file constructor throws.
  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<int64_t> langTagTokenIds);
  NemotronMultilingualTokenizer(Tokenizer base, std::set<int64_t> langTagTokenIds);

  NemotronMultilingualDecoded decode(std::span<const int64_t> ids) const;
  // The tag id whose piece is exactly "<" + code + ">" (no case folding).
  std::optional<int64_t> langTagTokenId(std::string_view languageCode) const;
  std::optional<std::string> rawToken(int64_t id) const { return base_.rawToken(id); }
  static std::string stripAngleBrackets(std::string_view piece);

  const Tokenizer& base() const { return base_; }
  const std::set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

 private:
  Tokenizer base_;
  std::set<int64_t> langTagTokenIds_;
};

}  // namespace sonalith
