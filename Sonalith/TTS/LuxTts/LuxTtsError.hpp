#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonalith {

// Every failure of the LuxTTS engine; what() is the fixed English description.
class LuxTtsError : public std::runtime_error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    tokenizerFailed,
    invalidPromptAudio,
    inputTooLong,
    degenerateDuration,
    inferenceFailed,
    notInitialized,
  };

  static LuxTtsError downloadFailed(const std::string& message);
  static LuxTtsError modelFileNotFound(const std::string& file);
  static LuxTtsError corruptedModel(const std::string& file, const std::string& underlying);
  static LuxTtsError tokenizerFailed(const std::string& message);
  static LuxTtsError invalidPromptAudio(const std::string& message);
  static LuxTtsError inputTooLong(const std::string& message);
  static LuxTtsError degenerateDuration(int64_t featuresLength, int64_t tokensCount);
  static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
  static LuxTtsError notInitialized();

  Kind kind() const { return kind_; }
  // The message, file name or stage the case carries (empty when it has none).
  const std::string& detail() const { return detail_; }

 private:
  LuxTtsError(Kind kind, std::string detail, const std::string& description)
      : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace sonalith
