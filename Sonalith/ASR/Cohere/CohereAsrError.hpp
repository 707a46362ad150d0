/*
 * Declares the recognizer's error type, which can be made only through its five static factories
 * because the constructor is private.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// Failures of the Cohere recognizer; what() is the case's prefix followed by the message.
class CohereAsrError : public std::runtime_error {
 public:
  // Lets callers branch on the failure without parsing what().
  enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static CohereAsrError modelNotFound(const std::string& message);
  static CohereAsrError encodingFailed(const std::string& message);
  static CohereAsrError decodingFailed(const std::string& message);
  static CohereAsrError invalidInput(const std::string& message);
  static CohereAsrError generationFailed(const std::string& message);

  Kind kind() const { return kind_; }
  // message() is the text without the kind's prefix; errorDescription() returns a copy of what(),
  // which includes the prefix.
  const std::string& message() const { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  CohereAsrError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
};

}  // namespace sonalith
