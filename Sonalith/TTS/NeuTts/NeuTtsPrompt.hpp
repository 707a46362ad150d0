#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class NeuTtsBpeTokenizer;

// Lays out the prompt the language model continues, and turns generated ids back into codes.
namespace NeuTtsPrompt {

struct SpeakerReference {
  std::vector<int64_t> codes;  // codec codes, 0 … 65535
  std::string text;            // the transcript
};

class PromptError : public std::runtime_error {
 public:
  enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };
  static PromptError unknownSpeaker(const std::string& name);
  static PromptError unknownEmotion(const std::string& name);
  static PromptError missingSpecialToken(const std::string& token);
  static PromptError promptTooLong(int64_t length, int64_t limit);
  Kind kind() const { return kind_; }

 private:
  PromptError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// Reads "samples/<speaker>.json": both "codes" (integers) and "text" required. A file that
// cannot be read throws std::filesystem::filesystem_error, invalid JSON JsonFileError, a wrong
// record or a code outside 0 … 65535 std::runtime_error naming the file.
SpeakerReference readSpeakerReference(const std::filesystem::path& file);

// The curly quotes made straight, then NFKC.
std::string normalizeText(std::string_view text);

std::vector<int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                              const SpeakerReference& reference, std::string_view emotion);
std::vector<int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int64_t>& ids);

}  // namespace NeuTtsPrompt
}  // namespace sonalith
