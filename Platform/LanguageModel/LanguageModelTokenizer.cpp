/*
 * Every error gets the missing-chat-template text, the enum's only code.
 */
#include "Platform/LanguageModel/LanguageModelTokenizer.hpp"

namespace platform {

LanguageModelTokenizerError::LanguageModelTokenizerError(Code code)
    : std::runtime_error("Missing chat template"), code_(code) {}

}  // namespace platform
