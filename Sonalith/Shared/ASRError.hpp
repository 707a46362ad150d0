/*
 * Declares the recognizers' exception: a std::runtime_error carrying a Kind and a detail string,
 * with one static factory per kind.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// Recognition errors of every recognizer of the package.
class ASRError : public std::runtime_error {
 public:
  // Each kind matches one factory below, so kind() identifies the failure without parsing the
  // message.
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::string& errorDescription);
  static ASRError fileAccessFailed(const std::string& path, const std::string& errorDescription);
  static ASRError encoderInstantiationFailed(const std::string& message);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const { return kind_; }
  // The associated text (message, path or wrapped error's description); empty when none.
  const std::string& detail() const { return detail_; }

 private:
  // Private, so every instance comes from a factory that sets kind, detail and message together.
  ASRError(Kind kind, std::string detail, const std::string& message)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace sonalith
