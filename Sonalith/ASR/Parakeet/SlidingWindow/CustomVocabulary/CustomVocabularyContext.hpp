#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonalith {

// One vocabulary term. The lower-cased text is derived and a given similarity threshold is
// held in [0, 1] (not-a-number: 0).
class CustomVocabularyTerm {
 public:
  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt,
                                std::optional<float> minSimilarity = std::nullopt);

  const std::string& text() const { return text_; }
  // Kept for the caller and written back; no boosting step reads it.
  std::optional<float> weight() const { return weight_; }
  const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
  const std::optional<std::vector<int64_t>>& tokenIds() const { return tokenIds_; }
  const std::optional<std::vector<int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
  std::optional<float> minSimilarity() const { return minSimilarity_; }
  const std::string& textLowercased() const { return textLowercased_; }

  // "text", then each optional key that has a value.
  nlohmann::ordered_json toJson() const;
  // Throws CustomVocabularyError::invalidConfiguration.
  static CustomVocabularyTerm fromJson(const nlohmann::json& json);

  bool operator==(const CustomVocabularyTerm&) const = default;

 private:
  std::string text_;
  std::optional<float> weight_;
  std::optional<std::vector<std::string>> aliases_;
  std::optional<std::vector<int64_t>> tokenIds_;
  std::optional<std::vector<int64_t>> ctcTokenIds_;
  std::optional<float> minSimilarity_;
  std::string textLowercased_;
};

class CustomVocabularyError : public std::runtime_error {
 public:
  enum class Kind { unreadable, invalidConfiguration };
  static CustomVocabularyError unreadable(const std::filesystem::path& path, const std::string& detail);
  static CustomVocabularyError invalidConfiguration(const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  CustomVocabularyError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

struct CustomVocabularyContext;

// The JSON form of a vocabulary: absent thresholds stay absent until the context is made.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<int64_t> minTermLength;

  // "alpha" when present, "terms", then each other key that has a value.
  nlohmann::ordered_json toJson() const;
  // Unknown keys are ignored; a missing "terms" or a value of the wrong type throws
  // CustomVocabularyError::invalidConfiguration.
  static CustomVocabularyConfig fromJson(const nlohmann::json& json);
};

// A custom vocabulary with its thresholds. The defaults are those of a file that names none.
struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = ContextBiasingConstants::defaultAlpha;                      // kept for callers
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;     // kept for callers
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;  // kept for callers
  int64_t minTermLength = ContextBiasingConstants::defaultMinTermLength;    // shorter terms are not spotted

  bool operator==(const CustomVocabularyContext&) const = default;

  // The JSON form: {"alpha", "terms": [...], "minCtcScore", "minSimilarity",
  // "minCombinedConfidence", "minTermLength"}, only "terms" required. Terms are sanitized and
  // those left empty dropped, with a warning naming the term's position.
  static CustomVocabularyContext load(const std::filesystem::path& file);
  // One term per line, "term: alias, alias"; "#" starts a comment line. Logs nothing.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
  // JSON when the first byte after blanks is "{", the simple form otherwise.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

  // Fetches and loads the variant's models (default folder), reads the vocabulary file and
  // encodes every term with the tokenizer of the folder the models came from. Terms without
  // tokens are dropped; file token ids are discarded.
  struct WithCtcTokens;
  static WithCtcTokens loadWithCtcTokens(const std::filesystem::path& file, CtcModelVariant ctcVariant,
                                         std::stop_token stop = {});
};

struct CustomVocabularyContext::WithCtcTokens {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace sonalith
