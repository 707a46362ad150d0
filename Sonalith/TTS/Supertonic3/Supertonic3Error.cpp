/*
 * Builds each Supertonic3Error case from its arguments. Every factory fixes the Kind, picks the
 * subject callers read back, and composes the English description that becomes what(). listText
 * renders integer lists for the shape messages, and unsupportedLanguage spells out every available
 * code.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace sonalith {

namespace {
// Writes "[", then the values separated by ", ", then "]". An empty list gives "[]", and {1, 50,
// 256} gives "[1, 50, 256]".
template <typename T>
std::string listText(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}
}  // namespace

std::string supertonic3ShapeText(const std::vector<int>& values) { return listText(values); }
std::string supertonic3ShapeText(const std::vector<int64_t>& values) { return listText(values); }

// The description goes to std::runtime_error as what(); only kind and subject are kept here.
Supertonic3Error::Supertonic3Error(Kind kind, std::string subject, const std::string& description)
    : std::runtime_error(description), kind_(kind), subject_(std::move(subject)) {}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& fileName) {
  return {Kind::modelFileNotFound, fileName, "Supertonic3 model file not found: " + fileName};
}

// The underlying error text is kept in parentheses after the file name; the subject stays the bare
// file name.
Supertonic3Error Supertonic3Error::corruptedModel(const std::string& fileName, const std::string& underlying) {
  return {Kind::corruptedModel, fileName,
          "Supertonic3 model appears corrupted: " + fileName + " (" + underlying + ")"};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
  return {Kind::downloadFailed, text, "Supertonic3 download failed: " + text};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& language) {
  std::string list;
  // Lists all codes of availableLanguages in array order, so the message grows with that list.
  for (const auto code : Supertonic3Constants::availableLanguages) {
    if (!list.empty()) list += ", ";
    list += code;
  }
  return {Kind::unsupportedLanguage, language,
          "Supertonic3 unsupported language '" + language + "'. Available: " + list};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
  return {Kind::voiceStyleLoadFailed, path, "Supertonic3 voice style load failed at " + path + ": " + underlying};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                            const std::vector<int>& expected,
                                                            const std::vector<int>& got) {
  // The subject is the component; both shapes are formatted as bracketed lists, for example
  // "expected [1, 50, 256], got [1, 8, 16]".
  return {Kind::voiceStyleShapeMismatch, component,
          "Supertonic3 voice style " + component + " shape mismatch: expected " + supertonic3ShapeText(expected) +
              ", got " + supertonic3ShapeText(got)};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
  return {Kind::unicodeIndexerLoadFailed, text, "Supertonic3 unicode_indexer.json load failed: " + text};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
  return {Kind::configLoadFailed, text, "Supertonic3 tts.json load failed: " + text};
}

// No subject. With 80 and 70 the message reads "Supertonic3 input chunk has 80 chars; max chunk
// length is 70."
Supertonic3Error Supertonic3Error::textTooLong(int charCount, int maxLength) {
  return {Kind::textTooLong, {},
          "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
              std::to_string(maxLength) + "."};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
  return {Kind::inferenceFailed, stage, "Supertonic3 " + stage + " inference failed: " + underlying};
}

// expected and got arrive already formatted, for example from supertonic3ShapeText.
Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                       const std::string& got) {
  return {Kind::invalidTensorShape, stage,
          "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}

Supertonic3Error Supertonic3Error::notInitialized() {
  return {Kind::notInitialized, {}, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
  return {Kind::emptyText, {}, "Supertonic3 received empty text after normalization."};
}

}  // namespace sonalith
