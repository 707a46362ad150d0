#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Failures of the language-model runtime. The detail names the file and tensor (or the
// configuration key) at fault; it never holds prompt or output text.
class LanguageModelError : public std::runtime_error {
 public:
  enum class Code {
    modelNotFound,            // no folder, no config.json or no weight file in it
    unreadableFile,           // a file of the folder could not be opened, read or mapped
    invalidConfiguration,     // config.json is damaged or holds values out of range
    unsupportedArchitecture,  // a model_type or feature the runtime does not implement
    invalidWeights,           // a weight file or the index is damaged or does not fit the configuration
    unsupportedParameters,    // generation parameters the runtime does not implement
    invalidInput,             // an empty prompt, a token outside the vocabulary, a prompt beyond the context
    cancelled,                // the load's stop token was triggered
  };

  LanguageModelError(Code code, std::string detail);
  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  static const char* message(Code code);

 private:
  Code code_;
  std::string detail_;
};

}  // namespace platform
