/*
 * Gives each error code a fixed text and builds what() as that text followed by ": " and the
 * detail, when the detail is not empty. The detail is also kept on its own for detail().
 */
#include "Platform/Tokenizers/TokenizerError.hpp"

namespace platform {

const char* TokenizerError::message(Code code) {
  switch (code) {
    case Code::missingFile: return "Tokenizer file not found";
    case Code::invalidFile: return "Tokenizer file is invalid";
    case Code::unsupported: return "Tokenizer format not supported";
    case Code::missingChatTemplate: return "The tokenizer has no chat template";
    case Code::chatTemplate: return "Chat template error";
  }
  // Reached only for a code outside the enum.
  return "Tokenizer error";
}

// For example, chatTemplate with the detail "x" produces "Chat template error: x".
TokenizerError::TokenizerError(Code code, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(message(code)) : std::string(message(code)) + ": " + detail),
      code_(code),
      detail_(std::move(detail)) {}

}  // namespace platform
