#pragma once

// The frame-level detector reports its model checks as the recognizers' ASRError. The
// recognizers' header defines it; until that header is part of the build, this declares the
// one case the detector throws, with the same interface and message.
#if __has_include("Sonalith/ASR/Parakeet/ASRTypes.hpp")
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#else
#include <stdexcept>
#include <string>

namespace sonalith {

class ASRError : public std::runtime_error {
 public:
  enum class Kind { processingFailed };

  static ASRError processingFailed(const std::string& message) {
    return ASRError(Kind::processingFailed, message, "ASR processing failed: " + message);
  }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  ASRError(Kind kind, std::string detail, const std::string& message)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace sonalith
#endif
