#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "Platform/LanguageModel/GenerateParameters.hpp"
#include "Platform/LanguageModel/GenerationStream.hpp"

namespace platform {

struct ChatMessage {
  std::string role;  // "system", "user", "assistant"
  std::string content;
};

// A value of an extra chat-template variable.
using ChatTemplateValue = std::variant<bool, std::int64_t, double, std::string>;

// A chat to be rendered by the model's chat template: the messages and extra template variables
// (such as "enable_thinking"). No tools.
struct ChatInput {
  std::vector<ChatMessage> messages;
  std::map<std::string, ChatTemplateValue> templateVariables;
};

// A loaded model with its tokenizer. Shared: any thread may use it; generations on one container
// run one after the other, in the order they were asked for.
class ModelContainer {
 public:
  virtual ~ModelContainer() = default;

  // Token ids of a text, with the tokenizer's special tokens.
  virtual std::vector<int> encode(const std::string& text) = 0;

  // Renders the chat with the tokenizer's chat template, generation prompt on, and tokenizes it.
  // Tokenizer failures (LanguageModelTokenizerError among them) pass through unchanged.
  virtual std::vector<int> prepare(const ChatInput& input) = 0;

  // Greedy generation from prompt ids. Parameters and prompt are checked here (throws
  // LanguageModelError); the work runs on the container's own thread and streams its pieces.
  // Stopping `stop` ends it with GenerationStopReason::cancelled.
  virtual GenerationStream generate(const std::vector<int>& prompt, const GenerateParameters& parameters,
                                    std::stop_token stop = {}) = 0;
};

}  // namespace platform
