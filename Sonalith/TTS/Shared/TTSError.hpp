#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The synthesizers' generic failure; what() is the fixed English description.
class TTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };
  TTSError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  static std::string description(Kind kind, const std::string& detail);

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace sonalith
