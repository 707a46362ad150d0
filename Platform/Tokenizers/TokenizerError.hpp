#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Failures of the tokenizer layer. Loading fails with missingFile, invalidFile or unsupported;
// rendering a chat fails with missingChatTemplate or chatTemplate. No message quotes the text
// being encoded.
class TokenizerError : public std::runtime_error {
 public:
  enum class Code {
    missingFile,          // the folder has no tokenizer.json
    invalidFile,          // a file is not valid, too large, or refers to ids it does not define
    unsupported,          // a part of the format this library does not implement, or (strict) a setting it leaves aside
    missingChatTemplate,  // the tokenizer has no chat template
    chatTemplate,         // the template failed to parse or render; detail() is its message
  };

  TokenizerError(Code code, std::string detail);
  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  static const char* message(Code code);

 private:
  Code code_;
  std::string detail_;
};

}  // namespace platform
