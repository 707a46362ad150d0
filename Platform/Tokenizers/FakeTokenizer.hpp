#pragma once

#include <map>
#include <optional>
#include <string>

#include "Platform/Tokenizers/ChatTemplate.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace platform {

// A tokenizer for tests of its callers: every byte is its own id (0-255), the special tokens
// given are matched first and take the ids given; with addSpecialTokens the bos token is put in
// front. A chat template, when set, renders as the real tokenizer's does.
class FakeTokenizer final : public Tokenizer {
 public:
  struct Setup {
    std::map<std::string, int32_t> specialTokens;  // ids from 256 up
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    std::optional<std::string> unknownToken;
    std::optional<std::string> chatTemplate;
  };

  explicit FakeTokenizer(Setup setup);

  std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const override;
  std::optional<int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string> idToToken(int32_t id) const override;
  std::optional<std::string> bosToken() const override { return setup_.bosToken; }
  std::optional<std::string> eosToken() const override { return setup_.eosToken; }
  std::optional<std::string> unknownToken() const override { return setup_.unknownToken; }
  std::vector<int32_t> applyChatTemplate(const std::vector<nlohmann::ordered_json>& messages,
                                         const std::optional<std::vector<nlohmann::ordered_json>>& tools,
                                         const std::optional<nlohmann::ordered_json>& additionalContext) const override;

 private:
  Setup setup_;
  std::optional<ChatTemplate> template_;
};

}  // namespace platform
