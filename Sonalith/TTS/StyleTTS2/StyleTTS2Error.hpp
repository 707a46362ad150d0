#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonalith {

// Every failure of the StyleTTS2 engine; what() is the fixed English message.
class StyleTTS2Error : public std::runtime_error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  static StyleTTS2Error modelFileNotFound(const std::string& file);
  static StyleTTS2Error corruptedModel(const std::string& file, const std::string& underlying);
  static StyleTTS2Error downloadFailed(const std::string& text);
  static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
  static StyleTTS2Error textTooLong(int64_t tokenCount, int64_t maxLength);
  static StyleTTS2Error noBucketAvailable(int64_t tokenCount);
  static StyleTTS2Error phonemizationFailed(const std::string& text);
  static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                           const std::string& got);
  static StyleTTS2Error notInitialized();

  Kind kind() const { return kind_; }
  // The text, file name or stage the case carries (empty when it has none).
  const std::string& detail() const { return detail_; }
  // The underlying text (corruptedModel, inferenceFailed), or the expected text (invalidTensorShape).
  const std::string& underlying() const { return underlying_; }
  const std::string& expected() const { return underlying_; }
  const std::string& got() const { return got_; }
  int64_t tokenCount() const { return tokenCount_; }
  int64_t maxLength() const { return maxLength_; }

 private:
  StyleTTS2Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::string underlying_;
  std::string got_;
  int64_t tokenCount_ = 0;
  int64_t maxLength_ = 0;
};

}  // namespace sonalith
