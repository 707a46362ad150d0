#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Tokenizers/TokenizerError.hpp"

namespace platform {

// Where a hub would be reached to fetch files a folder lacks. This library reads local folders only,
// so the value is empty and nothing is ever fetched; callers still hand one over, as the factory asks.
struct HubConfiguration {
  static HubConfiguration shared() { return {}; }
};

// A tokenizer of a language model. Immutable once built; every operation may run from any thread.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // Never fails: bytes that are not UTF-8 are read as U+FFFD. With addSpecialTokens the
  // post-processor's tokens (a beginning-of-sequence token, for instance) are added.
  virtual std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
  // Unknown ids are left out; bytes that do not form UTF-8 come out as U+FFFD.
  virtual std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const = 0;
  virtual std::optional<int32_t> tokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> idToToken(int32_t id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;

  // Renders a conversation with the chat template and encodes the text without added special tokens.
  // `messages` and `tools` hold objects; `additionalContext` is an object whose entries become
  // template variables. Throws TokenizerError: missingChatTemplate, or chatTemplate with the
  // template's message.
  virtual std::vector<int32_t> applyChatTemplate(const std::vector<nlohmann::ordered_json>& messages,
                                                 const std::optional<std::vector<nlohmann::ordered_json>>& tools,
                                                 const std::optional<nlohmann::ordered_json>& additionalContext) const = 0;
};

// Builds a tokenizer from a local model folder: tokenizer.json, and tokenizer_config.json and
// chat_template.jinja when present. With `strict`, settings this library leaves aside (truncation,
// padding, keys it does not know) fail the load; otherwise they are ignored. Throws TokenizerError.
std::shared_ptr<const Tokenizer> loadTokenizer(const std::filesystem::path& folder,
                                               const HubConfiguration& hubConfiguration, bool strict);

}  // namespace platform
