/*
 * Checks that a tokenizer loaded through TransformersTokenizerLoader gives the same answers as the
 * platform tokenizer library loaded straight from the same folder, and that load and template
 * errors reach the caller with their original type and code. Fixture folders come from the test
 * data's tokenizers directory. tokenizerFolder builds a temporary folder with the prefix-space
 * tokenizer.json and, when one is given, a chat_template.jinja. In the chat-template tests the
 * bridge takes plain JSON with null for tools and context, while the library takes ordered JSON
 * messages and an optional tools value.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Parlune/Cleanup/TransformersTokenizerLoader.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using platform::LanguageModelTokenizerError;
using platform::TokenizerError;
using testing::TempDir;
using testing::testDataDir;

// Path of a named fixture folder under the test data's tokenizers directory; tests load it in
// place.
std::filesystem::path fixture(const std::string& name) { return testDataDir() / "tokenizers" / name; }

// A system message and a user message, the small conversation every chat-template test renders; it
// is a plain JSON array because that is what the bridge's applyChatTemplate takes.
const nlohmann::json kDictation = nlohmann::json::array(
    {{{"role", "system"}, {"content", "Clean up this dictation."}}, {{"role", "user"}, {"content", "so um hello"}}});

// A folder with the fixture's tokenizer.json and, when given, this chat template.
std::filesystem::path tokenizerFolder(const TempDir& dir, const std::optional<std::string>& chatTemplate) {
  std::filesystem::copy_file(fixture("prefix-space") / "tokenizer.json", dir / "tokenizer.json");
  // With no template, the folder holds only tokenizer.json, which is the case where
  // applyChatTemplate must fail with the runtime's own error type.
  if (chatTemplate) testing::writeFile(dir / "chat_template.jinja", *chatTemplate);
  return dir.path();
}

TEST(TokenizerBridgeTest, ForwardsEveryOperationToTheLibrary) {
  const auto folder = fixture("prefix-space");
  // The reference result: the library loaded straight from the fixture with the strict flag off,
  // against which each bridge answer is compared.
  const auto library = platform::loadTokenizer(folder, platform::HubConfiguration::shared(), false);
  const auto bridge = TransformersTokenizerLoader().load(folder);

  const std::string text = "Café, naïve <think>x</think> 12,500";
  const auto plain = library->encode(text, false);
  const auto special = library->encode(text, true);
  ASSERT_NE(plain, special);  // the fixture adds a beginning token, so the flag matters
  // The library's ids are copied into a std::vector<int>, the type the bridge returns, so the two
  // can be compared element by element.
  EXPECT_EQ(bridge->encode(text, false), std::vector<int>(plain.begin(), plain.end()));
  EXPECT_EQ(bridge->encode(text, true), std::vector<int>(special.begin(), special.end()));

  const std::vector<int> ids(special.begin(), special.end());
  EXPECT_EQ(bridge->decode(ids, false), library->decode(special, false));
  EXPECT_EQ(bridge->decode(ids, true), library->decode(special, true));
  // The ids include the fixture's beginning token, so the two decode flags must give different
  // text; this shows the flag is passed through rather than fixed.
  EXPECT_NE(bridge->decode(ids, false), bridge->decode(ids, true));
  EXPECT_EQ(bridge->tokenToId("<think>"), library->tokenToId("<think>"));
  // A string that is not in the vocabulary gives no id at all, not the unknown token's id.
  EXPECT_EQ(bridge->tokenToId("no such token"), std::nullopt);
  EXPECT_EQ(bridge->idToToken(ids[1]), library->idToToken(ids[1]));
  EXPECT_EQ(bridge->bosToken(), std::optional<std::string>("<|begin|>"));
  EXPECT_EQ(bridge->eosToken(), library->eosToken());
  EXPECT_EQ(bridge->unknownToken(), library->unknownToken());

  const nlohmann::ordered_json context = {{"enable_thinking", false}, {"add_generation_prompt", true}};
  std::vector<nlohmann::ordered_json> messages(kDictation.begin(), kDictation.end());
  const auto rendered = library->applyChatTemplate(messages, std::nullopt, context);
  // The bridge gets null for tools and the context as plain JSON, while the library gets nullopt
  // and the ordered context; both must render to the same ids.
  EXPECT_EQ(bridge->applyChatTemplate(kDictation, nullptr, nlohmann::json(context)),
            std::vector<int>(rendered.begin(), rendered.end()));
}

TEST(TokenizerBridgeTest, LoadFailuresReachTheCallerUnchanged) {
  TempDir empty;
  try {
    TransformersTokenizerLoader().load(empty.path());
    FAIL() << "loaded a folder without tokenizer.json";
  } catch (const TokenizerError& e) {
    // An empty folder fails with the library's missingFile code, not a wrapped or renamed error.
    EXPECT_EQ(e.code(), TokenizerError::Code::missingFile);
  }
  // The strict flag reaches the library: the fixture's config keys it does not know are refused only then.
  TempDir padded;
  auto json = nlohmann::json::parse(testing::readFile(fixture("prefix-space") / "tokenizer.json"));
  // A padding section is the extra config key that only strict loading refuses.
  json["padding"] = {{"strategy", "BatchLongest"}};
  testing::writeFile(padded / "tokenizer.json", json.dump());
  EXPECT_NO_THROW(TransformersTokenizerLoader(false).load(padded.path()));
  EXPECT_THROW(TransformersTokenizerLoader(true).load(padded.path()), TokenizerError);
}

TEST(TokenizerBridgeTest, OnlyAMissingChatTemplateBecomesTheRuntimesError) {
  {
    TempDir dir;
    const auto bridge = TransformersTokenizerLoader().load(tokenizerFolder(dir, std::nullopt));
    // With no template file, the failure is turned into LanguageModelTokenizerError.
    EXPECT_THROW(bridge->applyChatTemplate(kDictation, nullptr, nullptr), LanguageModelTokenizerError);
  }
  TempDir dir;
  const auto bridge = TransformersTokenizerLoader().load(tokenizerFolder(dir, "{{ raise_exception('no tools here') }}"));
  try {
    bridge->applyChatTemplate(kDictation, nullptr, nullptr);
    FAIL() << "a failing template rendered";
  } catch (const TokenizerError& e) {
    // A template that raises stays a TokenizerError with the chatTemplate code and keeps the
    // template's own message, so the missing-template case is the only one that changes type.
    EXPECT_EQ(e.code(), TokenizerError::Code::chatTemplate);
    EXPECT_NE(std::string(e.what()).find("no tools here"), std::string::npos);
  }
}

}  // namespace
}  // namespace parlune
