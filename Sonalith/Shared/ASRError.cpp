/*
 * Builds each error kind with its stored detail and the message that what() returns.
 */
#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {

ASRError ASRError::processingFailed(const std::string& m) {
  return {Kind::processingFailed, m, "ASR processing failed: " + m};
}
// Uses the message as given, with no prefix.
ASRError ASRError::unsupportedPlatform(const std::string& m) { return {Kind::unsupportedPlatform, m, m}; }
ASRError ASRError::streamingConversionFailed(const std::string& e) {
  return {Kind::streamingConversionFailed, e, "Streaming audio conversion failed: " + e};
}
// The stored detail is the path; the wrapped error description appears only in the message.
ASRError ASRError::fileAccessFailed(const std::string& path, const std::string& e) {
  return {Kind::fileAccessFailed, path, "Failed to access audio file at " + path + ": " + e};
}
ASRError ASRError::encoderInstantiationFailed(const std::string& m) {
  return {Kind::encoderInstantiationFailed, m, "Encoder ANE program failed to instantiate: " + m};
}
// These parameterless kinds carry an empty detail and a fixed message.
ASRError ASRError::notInitialized() {
  return {Kind::notInitialized, {}, "AsrManager not initialized. Call initialize() first."};
}
ASRError ASRError::invalidAudioData() {
  return {Kind::invalidAudioData, {}, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}
ASRError ASRError::modelLoadFailed() { return {Kind::modelLoadFailed, {}, "Failed to load Parakeet CoreML models."}; }
ASRError ASRError::modelCompilationFailed() {
  return {Kind::modelCompilationFailed, {}, "CoreML model compilation failed after recovery attempts."};
}

}  // namespace sonalith
