/*
 * Adapts the tokenizer library's tokenizer to the language-model runtime's interface. `load`
 * builds the library tokenizer from a model folder with the shared hub configuration and the
 * loader's `strict` flag, then wraps it in a bridge. The bridge copies id vectors between `int`
 * and `int32_t`, turns the runtime's JSON messages, tools and context into the ordered JSON the
 * library takes, and passes every other call straight through.
 */
#include "Parlune/Cleanup/TransformersTokenizerLoader.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlune {

namespace {

// Forwards every operation to the library's tokenizer; only a missing chat template changes its
// identity, to the runtime's error, so the runtime can tell that case from the others.
class TokenizerBridge final : public platform::LanguageModelTokenizer {
 public:
  explicit TokenizerBridge(std::shared_ptr<const platform::Tokenizer> upstream) : upstream_(std::move(upstream)) {}

  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override {
    // The library's ids are copied element by element into the runtime's `int` vector.
    const auto ids = upstream_->encode(text, addSpecialTokens);
    return {ids.begin(), ids.end()};
  }
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override {
    // The runtime's ids are converted element by element to the `int32_t` the library decodes.
    const std::vector<int32_t> narrow(ids.begin(), ids.end());
    return upstream_->decode(narrow, skipSpecialTokens);
  }
  std::optional<int> tokenToId(const std::string& token) const override { return upstream_->tokenToId(token); }
  std::optional<std::string> idToToken(int id) const override { return upstream_->idToToken(id); }
  std::optional<std::string> bosToken() const override { return upstream_->bosToken(); }
  std::optional<std::string> eosToken() const override { return upstream_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return upstream_->unknownToken(); }

  std::vector<int> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json& tools,
                                     const nlohmann::json& additionalContext) const override {
    std::vector<nlohmann::ordered_json> list;
    // Each message becomes its own ordered JSON value, in the order the messages are iterated.
    for (const auto& m : messages) list.emplace_back(m);
    std::optional<std::vector<nlohmann::ordered_json>> toolList;
    // A null `tools` means no tool list at all; an empty array still gives a present, empty list,
    // which the library can tell apart.
    if (!tools.is_null()) {
      toolList.emplace();
      for (const auto& t : tools) toolList->emplace_back(t);
    }
    std::optional<nlohmann::ordered_json> context;
    // A null context passes as no context rather than as a JSON null.
    if (!additionalContext.is_null()) context.emplace(additionalContext);
    try {
      const auto ids = upstream_->applyChatTemplate(list, toolList, context);
      return {ids.begin(), ids.end()};
    } catch (const platform::TokenizerError& e) {
      // `throw;` rethrows any other tokenizer error as the same object, so callers see the
      // library's own error type and code.
      if (e.code() != platform::TokenizerError::Code::missingChatTemplate) throw;
      throw platform::LanguageModelTokenizerError(platform::LanguageModelTokenizerError::Code::missingChatTemplate);
    }
  }

 private:
  std::shared_ptr<const platform::Tokenizer> upstream_;
};

}  // namespace

std::shared_ptr<platform::LanguageModelTokenizer> TransformersTokenizerLoader::load(const std::filesystem::path& folder) {
  // The loader's `strict` flag goes to the library unchanged, with the library's shared hub
  // configuration.
  const platform::HubConfiguration hub = platform::HubConfiguration::shared();
  return std::make_shared<TokenizerBridge>(platform::loadTokenizer(folder, hub, strict));
}

}  // namespace parlune
