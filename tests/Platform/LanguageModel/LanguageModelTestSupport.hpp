#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/LanguageModel/GenerationStream.hpp"
#include "Platform/LanguageModel/LanguageModelTokenizer.hpp"

namespace parlune::testing {

// The tests' own tokenizer, read from the test_tokenizer.json that tools/make_language_models.py
// writes beside each model: a list of tokens (their bytes), which of them are special, the eos
// token and whether there is a chat template. Encoding matches the longest token and skips bytes
// no token starts with; the chat "template" writes "role:content" per message and "<start>" for
// the generation prompt.
class TestTokenizer : public platform::LanguageModelTokenizer {
 public:
  static std::shared_ptr<TestTokenizer> fromFolder(const std::filesystem::path& folder, bool repairUtf8);

  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  std::optional<std::string> idToToken(int id) const override;
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json& tools,
                                     const nlohmann::json& additionalContext) const override;

  // The arguments of the last chat rendering, as JSON text.
  struct ChatCall {
    std::string messages, tools, context;
  };
  ChatCall lastChat() const;
  // Called at each decode (from the generation thread).
  std::function<void()> onDecode;

 private:
  std::vector<std::string> tokens_;
  std::vector<bool> special_;
  std::optional<std::string> eos_;
  bool chatTemplate_ = true;
  bool repairUtf8_ = true;  // incomplete bytes decode as U+FFFD; false: raw, as some tokenizers give them
  mutable std::mutex mutex_;
  mutable ChatCall lastChat_;
};

class TestTokenizerLoader : public platform::LanguageModelTokenizerLoader {
 public:
  explicit TestTokenizerLoader(bool repairUtf8 = true) : repairUtf8_(repairUtf8) {}
  std::shared_ptr<platform::LanguageModelTokenizer> load(const std::filesystem::path& folder) override;
  std::shared_ptr<TestTokenizer> last;

 private:
  bool repairUtf8_;
};

// Everything a generation streamed.
struct CollectedGeneration {
  std::vector<std::string> pieces;
  std::string text;
  std::vector<platform::GenerationInfo> infos;
};
CollectedGeneration collect(platform::GenerationStream& stream);

bool isValidUtf8(const std::string& s);
std::filesystem::path languageModelData(const std::string& relative);

}  // namespace parlune::testing
