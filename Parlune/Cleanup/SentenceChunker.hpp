#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlune {

// Cuts a transcript into pieces a language model can rewrite at once: whole sentences packed up
// to a token budget, a sentence cut at white space near its middle only when it alone is too long.
class SentenceChunker {
 public:
  // An engine's token count of a text; nothing when it cannot count. Called on the caller's thread,
  // once for the whole text, once per trimmed sentence or part, and once per packing candidate.
  using TokenCounter = std::function<std::optional<int>(const std::string&)>;

  SentenceChunker() = delete;

  // The chunks in text order. A text within the budget, or one the counter cannot count, comes
  // back as the only chunk exactly as given; otherwise sentences are trimmed and joined by single
  // spaces. A part the counter cannot count costs its UTF-8 bytes. Single characters over the
  // budget still make chunks of their own.
  static std::vector<std::string> chunks(const std::string& text, int budget, const TokenCounter& tokenCount);
};

}  // namespace parlune
