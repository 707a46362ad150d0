#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// The tokenizer a loaded model works with. The runtime never builds one itself: it asks the
// caller's LanguageModelTokenizerLoader. Operations may be called from the runtime's
// generation thread; the runtime calls one at a time.
class LanguageModelTokenizer {
 public:
  virtual ~LanguageModelTokenizer() = default;

  virtual std::vector<int> encode(const std::string& text, bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const = 0;
  virtual std::optional<int> tokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> idToToken(int id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;

  // Renders a chat with the tokenizer's template and tokenizes it. `messages` is an array of
  // objects, `tools` null or an array, `additionalContext` null or an object of extra template
  // variables (the runtime asks for the generation prompt there, as "add_generation_prompt").
  // A tokenizer without a chat template throws LanguageModelTokenizerError::missingChatTemplate.
  virtual std::vector<int> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json& tools,
                                             const nlohmann::json& additionalContext) const = 0;
};

// The runtime's one tokenizer error, so that a caller can tell a tokenizer without chat
// template from every other failure.
class LanguageModelTokenizerError : public std::runtime_error {
 public:
  enum class Code { missingChatTemplate };
  explicit LanguageModelTokenizerError(Code code);
  Code code() const { return code_; }

 private:
  Code code_;
};

class LanguageModelTokenizerLoader {
 public:
  virtual ~LanguageModelTokenizerLoader() = default;
  // Builds the tokenizer of a local model folder; its failures pass through the runtime unchanged.
  virtual std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path& folder) = 0;
};

}  // namespace platform
