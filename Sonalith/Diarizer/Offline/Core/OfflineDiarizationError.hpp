/*
 * Declares the offline pipeline's exception as a code plus a detail string. It can be built only
 * through the static factories, and its what() text comes from description.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The one error type of the offline diarization pipeline; what() is the fixed description.
class OfflineDiarizationError : public std::runtime_error {
 public:
  enum class Code { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

  static OfflineDiarizationError modelNotLoaded(std::string text) { return {Code::modelNotLoaded, std::move(text)}; }
  static OfflineDiarizationError invalidConfiguration(std::string text) {
    return {Code::invalidConfiguration, std::move(text)};
  }
  static OfflineDiarizationError invalidBatchSize(std::string text) { return {Code::invalidBatchSize, std::move(text)}; }
  static OfflineDiarizationError processingFailed(std::string text) { return {Code::processingFailed, std::move(text)}; }
  static OfflineDiarizationError exportFailed(std::string text) { return {Code::exportFailed, std::move(text)}; }
  // Carries no detail, so what() is the fixed message alone.
  static OfflineDiarizationError noSpeechDetected() { return {Code::noSpeechDetected, {}}; }

  Code code() const { return code_; }
  // The bare payload, without the label that what() adds in front of it.
  const std::string& detail() const { return detail_; }  // the payload; empty for noSpeechDetected
  static std::string description(Code code, const std::string& detail);

 private:
  // Private, so every error comes from a factory. The base is initialised before the members, so
  // description reads detail before detail_ moves from it.
  OfflineDiarizationError(Code code, std::string detail)
      : std::runtime_error(description(code, detail)), code_(code), detail_(std::move(detail)) {}
  Code code_;
  std::string detail_;
};

}  // namespace sonalith
