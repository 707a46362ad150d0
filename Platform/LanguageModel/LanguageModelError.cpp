/*
 * Builds the exception text from the fixed message for each code, with the detail appended after a
 * colon when it is not empty. For example, invalidWeights with the detail "model.safetensors"
 * gives "Invalid language model weights: model.safetensors". Both the code and the bare detail are
 * kept so callers can read them.
 */
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform {

const char* LanguageModelError::message(Code code) {
  switch (code) {
    case Code::modelNotFound: return "Language model not found";
    case Code::unreadableFile: return "Language model file could not be read";
    case Code::invalidConfiguration: return "Invalid language model configuration";
    case Code::unsupportedArchitecture: return "Unsupported language model";
    case Code::invalidWeights: return "Invalid language model weights";
    case Code::unsupportedParameters: return "Unsupported generation parameters";
    case Code::invalidInput: return "Invalid language model input";
    case Code::cancelled: return "Language model load cancelled";
  }
  // Reached only for a value outside the listed enumerators.
  return "Language model error";
}

LanguageModelError::LanguageModelError(Code code, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(message(code)) : std::string(message(code)) + ": " + detail),
      code_(code),
      detail_(std::move(detail)) {}

}  // namespace platform
