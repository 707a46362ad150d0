/*
 * A tokenizer for tests. encode scans the text left to right and, at each position, takes the
 * longest special token that matches there, or else the single byte as its id. decode, tokenToId
 * and idToToken map ids below 256 to bytes and other ids through the special-token map.
 * applyChatTemplate renders the template, which the constructor parsed once.
 */
#include "Platform/Tokenizers/FakeTokenizer.hpp"

#include <nlohmann/json.hpp>

namespace platform {

FakeTokenizer::FakeTokenizer(Setup setup) : setup_(std::move(setup)) {
  // Parsing here means a bad template throws from the constructor, not from the first chat.
  if (setup_.chatTemplate) template_.emplace(ChatTemplate::parse(*setup_.chatTemplate));
}

std::vector<int32_t> FakeTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  std::vector<int32_t> ids;
  if (addSpecialTokens && setup_.bosToken)
    if (const auto bos = tokenToId(*setup_.bosToken)) ids.push_back(*bos);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t longest = 0;
    int32_t id = 0;
    // The longest match wins: with "<s>" as 256 and "<s>x" as 257, the text "<s>xA" gives 257 then
    // 65. An empty token never matches, since its size never exceeds zero.
    for (const auto& [token, tokenId] : setup_.specialTokens)
      if (token.size() > longest && text.compare(pos, token.size(), token) == 0) {
        longest = token.size();
        id = tokenId;
      }
    if (longest) {
      ids.push_back(id);
      pos += longest;
    } else {
      ids.push_back(static_cast<unsigned char>(text[pos++]));
    }
  }
  return ids;
}

std::string FakeTokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
  std::string out;
  for (int32_t id : ids) {
    // Unknown ids add nothing, and so do special ids when skipSpecialTokens is set.
    if (id >= 0 && id < 256) out.push_back(static_cast<char>(id));
    else if (!skipSpecialTokens)
      if (const auto t = idToToken(id)) out += *t;
  }
  return out;
}

std::optional<int32_t> FakeTokenizer::tokenToId(std::string_view token) const {
  if (const auto it = setup_.specialTokens.find(std::string(token)); it != setup_.specialTokens.end()) return it->second;
  if (token.size() == 1) return static_cast<unsigned char>(token[0]);
  return std::nullopt;
}

std::optional<std::string> FakeTokenizer::idToToken(int32_t id) const {
  if (id >= 0 && id < 256) return std::string(1, static_cast<char>(id));
  // This is a linear scan; if two tokens share an id, the first in key order is returned.
  for (const auto& [token, tokenId] : setup_.specialTokens)
    if (tokenId == id) return token;
  return std::nullopt;
}

std::vector<int32_t> FakeTokenizer::applyChatTemplate(const std::vector<nlohmann::ordered_json>& messages,
                                                      const std::optional<std::vector<nlohmann::ordered_json>>& tools,
                                                      const std::optional<nlohmann::ordered_json>& additionalContext) const {
  if (!template_) throw TokenizerError(TokenizerError::Code::missingChatTemplate, "");
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  variables["messages"] = messages;
  variables["tools"] = tools ? nlohmann::ordered_json(*tools) : nlohmann::ordered_json(nullptr);
  variables["add_generation_prompt"] = true;
  if (setup_.bosToken) variables["bos_token"] = *setup_.bosToken;
  if (setup_.eosToken) variables["eos_token"] = *setup_.eosToken;
  // Entries of additionalContext are set last, so they replace messages, tools or any other
  // variable of the same name; a context that is not an object is ignored.
  if (additionalContext && additionalContext->is_object())
    for (auto it = additionalContext->begin(); it != additionalContext->end(); ++it) variables[it.key()] = it.value();
  // No bos is prepended here; any special-token text the template writes is matched back to its id
  // by encode.
  return encode(template_->render(variables), false);
}

}  // namespace platform
