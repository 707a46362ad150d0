/*
 * Builds each ChatterboxError kind with its caller-facing message and payload, and holds the two
 * language sets the constants header declares. Each factory passes a kind, a message prefixed for
 * that kind, and a detail string. The two budget errors pass an empty detail and carry their
 * counts in tokens and max. The unsupportedLanguage and generationTooLong messages are assembled
 * from the supported set and the engine.
 */
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

#include <cstdio>

#include "Sonalith/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace sonalith {

const std::set<std::string>& ChatterboxConstants::supportedLanguages() {
  // A function-local static, built once on first use; the std::set keeps the codes sorted and
  // unique whatever order they are written in here.
  static const std::set<std::string> codes{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                           "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
  return codes;
}

const std::set<std::string>& ChatterboxConstants::unsupportedLanguages() {
  static const std::set<std::string> codes{"zh", "ja", "he", "ko", "ru"};
  return codes;
}

ChatterboxError ChatterboxError::downloadFailed(const std::string& text) {
  return {Kind::downloadFailed, "Chatterbox download failed: " + text, text};
}
ChatterboxError ChatterboxError::modelNotFound(const std::string& text) {
  return {Kind::modelNotFound, "Chatterbox model not found: " + text, text};
}
ChatterboxError ChatterboxError::malformedAsset(const std::string& text) {
  return {Kind::malformedAsset, "Chatterbox asset is malformed: " + text, text};
}

ChatterboxError ChatterboxError::unsupportedLanguage(const std::string& code) {
  // Joined with ", " and no trailing separator, so with the 18 codes the message ends "Supported:
  // ar, da, de, …, sw, tr".
  std::string supported;
  for (const auto& c : ChatterboxConstants::supportedLanguages()) {  // a std::set: ascending
    if (!supported.empty()) supported += ", ";
    supported += c;
  }
  return {Kind::unsupportedLanguage,
          "Chatterbox language '" + code +
              "' is not supported by the Sonalith frontend yet (needs language-specific text preprocessing). "
              "Supported: " +
              supported,
          code};
}

// The counts go into tokens and max so a caller can read them without parsing the message; detail
// stays empty.
ChatterboxError ChatterboxError::textTooLong(int tokens, int max) {
  return {Kind::textTooLong,
          "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
              std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text",
          {}, tokens, max};
}

ChatterboxError ChatterboxError::generationTooLong(int tokens, int max, Engine engine) {
  char seconds[32];
  // The seconds figure is max divided by 25 with one decimal: a budget of 450 tokens prints
  // "18.0". The 32-byte buffer holds any int divided this way.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(max) / 25.0);
  std::string message = "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
                        std::to_string(max) + " \u2248 " + seconds +
                        " s of audio (the flow bucket minus the voice's prompt tokens); split the text";
  // The hint is appended only for Nano, since only that engine has an extended capacity to load.
  if (engine == Engine::nano) message += " or load ChatterboxNanoOutputCapacity.extended (Nano only)";
  return {Kind::generationTooLong, message, {}, tokens, max};
}

ChatterboxError ChatterboxError::emptyText(Engine engine) {
  // Empty detail, and tokens and max default to zero.
  return {Kind::emptyText, engine == Engine::nano ? "Chatterbox Nano received empty text" : "Chatterbox received empty text",
          {}};
}

ChatterboxError ChatterboxError::processingFailed(const std::string& text) {
  return {Kind::processingFailed, "Chatterbox synthesis failed: " + text, text};
}

}  // namespace sonalith
