#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The error of every PocketTTS operation. Its descriptions are TTSError's, word for word, but the
// two stay separate types.
class PocketTTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };
  PocketTTSError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace sonalith
