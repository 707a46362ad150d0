/*
 * Defines the variant name conversions and the factory functions of VedevuzError. Each factory
 * pairs one Kind with an English message built from a fixed prefix and its argument. It also keeps
 * that argument alone as the detail, so callers can read it without parsing the message.
 * durationOverflow records its two frame counts instead, and notInitialized carries no detail.
 */
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"

#include "Sonalith/TTS/Vedevuz/VedevuzConstants.hpp"

namespace sonalith {

std::string_view rawValue(VedevuzVariant variant) { return variant == VedevuzVariant::micro ? "micro" : "nano"; }

// Matching is exact and case-sensitive, so "Micro" or " nano" give nullopt.
std::optional<VedevuzVariant> vedevuzVariantFromRawValue(std::string_view raw) {
  if (raw == "micro") return VedevuzVariant::micro;
  if (raw == "nano") return VedevuzVariant::nano;
  return std::nullopt;
}

VedevuzError VedevuzError::downloadFailed(const std::string& text) {
  return {Kind::downloadFailed, "Vedevuz model download failed: " + text, text};
}
VedevuzError VedevuzError::modelFileNotFound(const std::string& file) {
  return {Kind::modelFileNotFound, "Vedevuz model file not found: " + file, file};
}
// The detail keeps only the file name; the underlying reason appears in the message alone.
VedevuzError VedevuzError::corruptedModel(const std::string& file, const std::string& underlying) {
  return {Kind::corruptedModel, "Vedevuz model " + file + " failed to load: " + underlying, file};
}
VedevuzError VedevuzError::phonemizationFailed(const std::string& text) {
  return {Kind::phonemizationFailed, "Vedevuz phonemization failed: " + text, text};
}
VedevuzError VedevuzError::inputProcessingFailed(const std::string& text) {
  return {Kind::inputProcessingFailed, "Vedevuz input processing failed: " + text, text};
}
// Leaves detail empty and stores the counts for frames() and maxFrames(); frames 5000 with
// maxFrames 4096 reads "Predicted duration 5000 frames exceeds the largest bucket (4096); shorten
// the input chunk."
VedevuzError VedevuzError::durationOverflow(int64_t frames, int64_t maxFrames) {
  VedevuzError e(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                             " frames exceeds the largest bucket (" + std::to_string(maxFrames) +
                                             "); shorten the input chunk.");
  e.frames_ = frames;
  e.maxFrames_ = maxFrames;
  return e;
}
VedevuzError VedevuzError::predictionFailed(const std::string& text) {
  return {Kind::predictionFailed, "Vedevuz CoreML prediction failed: " + text, text};
}
VedevuzError VedevuzError::notInitialized() {
  return {Kind::notInitialized, "Vedevuz backend is not initialized; call initialize() first."};
}

}  // namespace sonalith
