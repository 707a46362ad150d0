#pragma once

#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "Platform/Tokenizers/ChatTemplate.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/TokenizerFile.hpp"

namespace platform {

// What tokenizer_config.json and chat_template.jinja add to tokenizer.json.
struct TokenizerConfig {
  std::optional<std::string> bosToken;
  std::optional<std::string> eosToken;
  std::optional<std::string> unknownToken;
  std::optional<std::string> chatTemplate;  // the template's source
};

// The tokenizer of tokenizer.json: added tokens, normalizers, pre-tokenizers, byte-level BPE, the
// post-processor and the byte-level decoder.
class BpeTokenizer final : public Tokenizer {
 public:
  BpeTokenizer(TokenizerFile file, TokenizerConfig config);

  std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const override;
  std::optional<int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string> idToToken(int32_t id) const override;
  std::optional<std::string> bosToken() const override { return config_.bosToken; }
  std::optional<std::string> eosToken() const override { return config_.eosToken; }
  std::optional<std::string> unknownToken() const override;
  std::vector<int32_t> applyChatTemplate(const std::vector<nlohmann::ordered_json>& messages,
                                         const std::optional<std::vector<nlohmann::ordered_json>>& tools,
                                         const std::optional<nlohmann::ordered_json>& additionalContext) const override;

 private:
  // Added tokens by first byte, the longest first, so that a match is the leftmost and longest.
  class AddedMatcher {
   public:
    void add(const AddedToken* token);
    void finish();
    bool empty() const { return count_ == 0; }
    // Calls text(segment) and token(id) in order over `s`.
    template <class Text, class Token>
    void split(std::string_view s, Text&& text, Token&& token) const;

   private:
    std::vector<const AddedToken*> byFirstByte_[256];
    std::size_t count_ = 0;
  };

  void encodeRaw(std::string_view segment, std::vector<int32_t>& out) const;
  void encodeNormalized(std::string_view segment, std::vector<int32_t>& out) const;
  std::string normalize(std::string_view text) const;
  const AddedToken* addedById(int32_t id) const;

  TokenizerFile file_;
  TokenizerConfig config_;
  AddedMatcher rawTokens_;         // matched on the text as given
  AddedMatcher normalizedTokens_;  // matched after normalization
  std::vector<const void*> normalizers_;  // ICU normalizers, in order
  std::unordered_map<int32_t, const AddedToken*> addedById_;
  std::unordered_map<std::string, int32_t> addedByContent_;
  std::optional<ChatTemplate> template_;
  std::optional<TokenizerError> templateError_;  // a template that failed to parse fails each rendering
};

}  // namespace platform
