/*
 * Declares the single exception type of the Vedevuz engine, which callers tell apart by kind()
 * rather than by type. The constructor is private, so every instance comes from a named factory
 * that fixes the Kind and the message together.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonalith {

// Every failure of the Vedevuz engine; what() is the fixed English message.
class VedevuzError : public std::runtime_error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    phonemizationFailed,
    inputProcessingFailed,
    durationOverflow,
    predictionFailed,
    notInitialized,
  };

  static VedevuzError downloadFailed(const std::string& text);
  static VedevuzError modelFileNotFound(const std::string& file);
  static VedevuzError corruptedModel(const std::string& file, const std::string& underlying);
  static VedevuzError phonemizationFailed(const std::string& text);
  static VedevuzError inputProcessingFailed(const std::string& text);
  static VedevuzError durationOverflow(int64_t frames, int64_t maxFrames);
  static VedevuzError predictionFailed(const std::string& text);
  static VedevuzError notInitialized();

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Both counts stay 0 for every kind except durationOverflow.
  int64_t frames() const { return frames_; }
  int64_t maxFrames() const { return maxFrames_; }

 private:
  // The detail defaults to empty, as notInitialized and durationOverflow leave it.
  VedevuzError(Kind kind, const std::string& message, std::string detail = {})
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  int64_t frames_ = 0;
  int64_t maxFrames_ = 0;
};

}  // namespace sonalith
