#pragma once

#include <string>
#include <vector>

#include "Platform/LanguageModel/LanguageModelTokenizer.hpp"

namespace platform::lm {

// Turns generated tokens into text pieces of whole characters. A character whose bytes are split
// over several tokens is held back until it is complete (whether the tokenizer shows the
// incomplete bytes raw or as U+FFFD); special tokens are skipped; bytes that can never form a
// character become U+FFFD.
class StreamingDetokenizer {
 public:
  explicit StreamingDetokenizer(const LanguageModelTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  // The text the token completes (possibly empty).
  std::string add(int token);
  // What is still held back, at the end of generation; an incomplete character becomes U+FFFD.
  std::string flush();

  // Length of the prefix of `text` that ends on a complete character that cannot change.
  static std::size_t stableLength(const std::string& text);

 private:
  const LanguageModelTokenizer& tokenizer_;
  std::vector<int> segment_;
  std::size_t emitted_ = 0;
};

}  // namespace platform::lm
