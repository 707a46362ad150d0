#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The one error of both Chatterbox engines; what() is the message a caller shows.
class ChatterboxError : public std::runtime_error {
 public:
  enum class Kind {
    downloadFailed,
    modelNotFound,
    malformedAsset,
    unsupportedLanguage,
    textTooLong,
    generationTooLong,
    processingFailed,
    emptyText
  };

  static ChatterboxError downloadFailed(const std::string& text);
  static ChatterboxError modelNotFound(const std::string& text);
  static ChatterboxError malformedAsset(const std::string& text);
  static ChatterboxError unsupportedLanguage(const std::string& code);
  static ChatterboxError textTooLong(int tokens, int max);
  // Which engine failed: only Nano has a larger output capacity to suggest.
  enum class Engine { multilingual, nano };
  static ChatterboxError generationTooLong(int tokens, int max, Engine engine);
  // A text that is empty or white space alone: nothing to speak (the engines would otherwise
  // speak a stock sentence of their own).
  static ChatterboxError emptyText(Engine engine);
  static ChatterboxError processingFailed(const std::string& text);

  Kind kind() const { return kind_; }
  // The payload text (the language code for unsupportedLanguage); empty for the two counts.
  const std::string& detail() const { return detail_; }
  int tokens() const { return tokens_; }
  int max() const { return max_; }

 private:
  ChatterboxError(Kind kind, const std::string& message, std::string detail, int tokens = 0, int max = 0)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)), tokens_(tokens), max_(max) {}
  Kind kind_;
  std::string detail_;
  int tokens_;
  int max_;
};

}  // namespace sonalith
