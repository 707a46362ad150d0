/*
 * Builds each LuxTtsError case. The runtime_error text carries a fixed English description, and
 * detail() holds the raw message, file name or stage passed in, so callers can test kind() without
 * parsing the text.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"

namespace sonalith {

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
  return {Kind::downloadFailed, message, "LuxTTS model download failed: " + message};
}
LuxTtsError LuxTtsError::modelFileNotFound(const std::string& file) {
  return {Kind::modelFileNotFound, file, "LuxTTS model file not found: " + file};
}
LuxTtsError LuxTtsError::corruptedModel(const std::string& file, const std::string& underlying) {
  return {Kind::corruptedModel, file, "LuxTTS model " + file + " failed to load: " + underlying};
}
LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
  return {Kind::tokenizerFailed, message, "LuxTTS tokenizer failure: " + message};
}
LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
  return {Kind::invalidPromptAudio, message, "LuxTTS prompt audio invalid: " + message};
}
LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
  return {Kind::inputTooLong, message, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message};
}
// The detail stays empty here; both counts appear only in the description.
LuxTtsError LuxTtsError::degenerateDuration(int64_t featuresLength, int64_t tokensCount) {
  return {Kind::degenerateDuration, {},
          "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) + " < " +
              "token count " + std::to_string(tokensCount) + " yields < 1 frame per token, which would collapse " +
              "every frame onto the pad slot (prompt too short or too many tokens)"};
}
LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
  return {Kind::inferenceFailed, stage, "LuxTTS inference failed at " + stage + ": " + underlying};
}
// The detail is empty. The manager throws this case whenever no store or synthesizer has been
// loaded.
LuxTtsError LuxTtsError::notInitialized() {
  return {Kind::notInitialized, {}, "LuxTTS is not initialized. Call initialize() first."};
}

}  // namespace sonalith
