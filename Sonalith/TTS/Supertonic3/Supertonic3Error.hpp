/*
 * Declares the one exception type of the engine. Each of the thirteen kinds has a factory of the
 * same name, and because the constructor is private those factories are the only way to make one.
 * Callers branch on kind() and read subject() instead of parsing what().
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonalith {

// The error of every Supertonic 3 operation; what() is the fixed English description.
class Supertonic3Error : public std::runtime_error {
 public:
  // Each enumerator is produced by the factory of the same name below.
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static Supertonic3Error modelFileNotFound(const std::string& fileName);
  static Supertonic3Error corruptedModel(const std::string& fileName, const std::string& underlying);
  static Supertonic3Error downloadFailed(const std::string& text);
  static Supertonic3Error unsupportedLanguage(const std::string& language);
  static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
  static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<int>& expected,
                                                  const std::vector<int>& got);
  static Supertonic3Error unicodeIndexerLoadFailed(const std::string& text);
  static Supertonic3Error configLoadFailed(const std::string& text);
  // Takes counts rather than the text, so no subject is stored.
  static Supertonic3Error textTooLong(int charCount, int maxLength);
  static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
  static Supertonic3Error notInitialized();
  static Supertonic3Error emptyText();

  Kind kind() const { return kind_; }
  // The first value the case carries (file name, stage, language, component, path...), empty
  // for the cases without one.
  const std::string& subject() const { return subject_; }

 private:
  // Private so that kind, subject and message always come from one factory and stay consistent.
  Supertonic3Error(Kind kind, std::string subject, const std::string& description);
  Kind kind_;
  std::string subject_;
};

// "[1, 50, 256]".
std::string supertonic3ShapeText(const std::vector<int>& values);
// The overload for 64-bit dimensions, such as tensor shapes; both render alike.
std::string supertonic3ShapeText(const std::vector<int64_t>& values);

}  // namespace sonalith
