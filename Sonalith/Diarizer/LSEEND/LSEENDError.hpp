#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The errors of the LS-EEND model, its front end and its diarizer; what() is the case's text.
class LSEENDError : public std::runtime_error {
 public:
  enum class Code { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

  static LSEENDError initializationFailed(std::string message) { return {Code::initializationFailed, std::move(message)}; }
  static LSEENDError inferenceFailed(std::string message) { return {Code::inferenceFailed, std::move(message)}; }
  static LSEENDError invalidInputSize(std::string message) { return {Code::invalidInputSize, std::move(message)}; }
  static LSEENDError notInitialized() { return {Code::notInitialized, "LS-EEND diarizer is not initialized"}; }

  Code code() const { return code_; }

 private:
  LSEENDError(Code code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  Code code_;
};

}  // namespace sonalith
