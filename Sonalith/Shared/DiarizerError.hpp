/*
 * Declares the diarization error, which carries a code and an optional detail text. Its message is
 * fixed per code except for processingFailed, which appends the detail.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The diarization errors. `processingFailed` carries a text; the others have fixed messages.
class DiarizerError : public std::runtime_error {
 public:
  enum class Code {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  explicit DiarizerError(Code code, std::string detail = {});
  // A shorthand for the one code whose message carries a detail text.
  static DiarizerError processingFailed(std::string text) { return DiarizerError(Code::processingFailed, std::move(text)); }

  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // Public so callers can get a code's text without building an error.
  static std::string message(Code code, const std::string& detail = {});

 private:
  Code code_;
  std::string detail_;
};

}  // namespace sonalith
