/*
 * Builds each StyleTTS2Error case. Every factory composes the English message passed to
 * runtime_error and fills only the fields that case carries, so the others stay empty or 0.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>

#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonalith {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& file) {
  StyleTTS2Error e(Kind::modelFileNotFound, "StyleTTS2 model file not found: " + file);
  // The bare file name is kept in detail_ so that callers need not parse the message.
  e.detail_ = file;
  return e;
}
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& file, const std::string& underlying) {
  StyleTTS2Error e(Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + file + " (" + underlying + ")");
  e.detail_ = file;
  e.underlying_ = underlying;
  return e;
}
StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
  StyleTTS2Error e(Kind::downloadFailed, "StyleTTS2 download failed: " + text);
  e.detail_ = text;
  return e;
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
  StyleTTS2Error e(Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text);
  e.detail_ = text;
  return e;
}
StyleTTS2Error StyleTTS2Error::textTooLong(int64_t tokenCount, int64_t maxLength) {
  StyleTTS2Error e(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                          " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) + ".");
  // Both counts are stored, so a caller can compare tokenCount() with maxLength() without reading
  // the text.
  e.tokenCount_ = tokenCount;
  e.maxLength_ = maxLength;
  return e;
}
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int64_t tokenCount) {
  // The largest bucket is read from the constants, so the message follows them. With {64, 128,
  // 256} it reads "max bucket = 256". maxLength_ stays 0 for this case.
  const auto largest =
      *std::max_element(StyleTTS2Constants::bucketTokenSizes.begin(), StyleTTS2Constants::bucketTokenSizes.end());
  StyleTTS2Error e(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                " tokens (max bucket = " + std::to_string(largest) + ").");
  e.tokenCount_ = tokenCount;
  return e;
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
  StyleTTS2Error e(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + text);
  e.detail_ = text;
  return e;
}
StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
  StyleTTS2Error e(Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying);
  e.detail_ = stage;
  e.underlying_ = underlying;
  return e;
}
StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
  StyleTTS2Error e(Kind::invalidTensorShape,
                   "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
  e.detail_ = stage;
  // The expected shape goes into underlying_, which both underlying() and expected() return.
  e.underlying_ = expected;
  e.got_ = got;
  return e;
}
StyleTTS2Error StyleTTS2Error::notInitialized() {
  // Built through the private constructor, so detail, underlying, got and both counts keep their
  // empty or zero defaults.
  return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace sonalith
