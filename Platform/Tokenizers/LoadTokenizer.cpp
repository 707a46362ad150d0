/*
 * Builds a BPE tokenizer from a model folder. tokenizer.json is required and is parsed with the
 * caller's strictness. tokenizer_config.json, when read, supplies the bos, eos and unknown tokens
 * and a chat template, and chat_template.jinja, when read, replaces that template. Malformed
 * config content throws TokenizerError with the invalidFile code.
 */
#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Base/StrictJson.hpp"
#include "Platform/Tokenizers/BpeTokenizer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace platform {

namespace {

constexpr std::uintmax_t kConfigLimit = 16ull << 20;

// It is marked noreturn so that specialToken can end with it and needs no return.
[[noreturn]] void invalid(const std::string& detail) { throw TokenizerError(TokenizerError::Code::invalidFile, detail); }

// A special token is given as its text or as an object holding it in "content".
std::optional<std::string> specialToken(const nlohmann::json& config, const char* key) {
  const auto it = config.find(key);
  // A missing or null key means there is no such token; any type other than text, or an object
  // with string content, is rejected.
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
  }
  invalid(std::string("tokenizer_config.json: ") + key + " is neither text nor an object with content");
}

TokenizerConfig readConfig(const std::filesystem::path& folder) {
  TokenizerConfig config;
  if (const auto text = readFileCapped(folder / "tokenizer_config.json", kConfigLimit)) {
    // The reader's messages quote nothing of the file.
    nlohmann::json json;
    std::string problem;
    // Duplicate keys are accepted here rather than refused.
    if (!files::parseStrictJson(*text, json, problem, {.refuseDuplicateKeys = false}))
      invalid("tokenizer_config.json: " + problem);
    if (!json.is_object()) invalid("tokenizer_config.json is not a JSON object");
    config.bosToken = specialToken(json, "bos_token");
    config.eosToken = specialToken(json, "eos_token");
    config.unknownToken = specialToken(json, "unk_token");
    if (const auto t = json.find("chat_template"); t != json.end() && !t->is_null()) {
      if (t->is_string()) {
        config.chatTemplate = t->get<std::string>();
      } else if (t->is_array()) {
        // Several named templates: the one named "default" renders chats.
        for (const auto& entry : *t)
          if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template") &&
              entry["template"].is_string())
            config.chatTemplate = entry["template"].get<std::string>();
      } else {
        invalid("tokenizer_config.json: chat_template is neither text nor a list");
      }
    }
  }
  // This is read after the config, so a template in this file overrides the config's; its byte
  // order mark is dropped before it is stored.
  if (auto jinja = readFileCapped(folder / "chat_template.jinja", ChatTemplate::kSourceLimit)) {
    files::dropByteOrderMark(*jinja);
    config.chatTemplate = std::move(*jinja);
  }
  // This is checked again because a config template can be as large as the 16 MiB config cap
  // allows, which is above the template's own 1 MiB limit.
  if (config.chatTemplate && config.chatTemplate->size() > ChatTemplate::kSourceLimit)
    invalid("the chat template is larger than 1 MiB");
  return config;
}

}  // namespace

std::shared_ptr<const Tokenizer> loadTokenizer(const std::filesystem::path& folder, const HubConfiguration&,
                                               bool strict) {
  // A missing tokenizer.json throws missingFile; the config is read only after tokenizer.json has
  // parsed.
  const auto text = readFileCapped(folder / "tokenizer.json", kTokenizerJsonLimit);
  if (!text) throw TokenizerError(TokenizerError::Code::missingFile, "no tokenizer.json in the model folder");
  TokenizerFile file = parseTokenizerJson(*text, strict);
  return std::make_shared<BpeTokenizer>(std::move(file), readConfig(folder));
}

}  // namespace platform
