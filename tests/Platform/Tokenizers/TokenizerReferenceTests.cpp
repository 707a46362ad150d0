#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/Platform/Tokenizers/TokenizerFixtures.hpp"

using namespace platform;
using parlune::testing::tokenizerCases;
using parlune::testing::tokenizerFixture;

namespace {

std::shared_ptr<const Tokenizer> load(const std::string& name) {
  return loadTokenizer(tokenizerFixture(name), HubConfiguration::shared(), true);
}

std::vector<int32_t> ids(const nlohmann::ordered_json& j) { return j.get<std::vector<int32_t>>(); }

class ReferenceCases : public ::testing::TestWithParam<std::string> {};

// Every hard case encodes to the reference encoder's ids, with and without special tokens, and
// decodes as the reference decodes, with and without the special tokens skipped.
TEST_P(ReferenceCases, IdsAndTextsEqualTheReference) {
  const auto tokenizer = load(GetParam());
  for (const auto& c : tokenizerCases()["tokenizers"][GetParam()]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string text = c["text"];
    const std::vector<int32_t> got = tokenizer->encode(text, false);
    EXPECT_EQ(got, ids(c["ids"]));
    EXPECT_EQ(tokenizer->encode(text, true), ids(c["ids_special"]));
    std::vector<int32_t> decodeIds = ids(c["ids"]);
    if (c.contains("prefix")) decodeIds.resize(c["prefix"].get<std::size_t>());
    EXPECT_EQ(tokenizer->decode(decodeIds, false), c["decoded"].get<std::string>());
    EXPECT_EQ(tokenizer->decode(decodeIds, true), c["decoded_skip"].get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceCases, ::testing::Values("regex-split", "prefix-space"));

TEST(Tokenizer, DecodingAnEncodingGivesTheTextBack) {
  const auto tokenizer = load("regex-split");
  for (const std::string text : {"The quick brown fox.", "Café ☕ 日本語 👩‍👩‍👧‍👦", "a    b\t\t c \n d", "line1\nline2\n\n",
                                 "x<think>y</think>z<|turn_end|>", "a\u000bb\u0085c\u180ed", "Pneumonoultramicroscopicsilicovolcanoconiosis"})
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(text, false), false), text) << text;
}

TEST(Tokenizer, SpecialTokensAreSkippedOnRequestOnly) {
  const auto tokenizer = load("regex-split");
  const auto ids = tokenizer->encode("<|turn_start|>user\nhi<think>x</think><|turn_end|>", false);
  EXPECT_EQ(tokenizer->decode(ids, false), "<|turn_start|>user\nhi<think>x</think><|turn_end|>");
  // The think tags are added tokens but not special ones.
  EXPECT_EQ(tokenizer->decode(ids, true), "user\nhi<think>x</think>");
}

TEST(Tokenizer, BytesThatAreNotUtf8EncodeAsTheReplacementCharacter) {
  const auto tokenizer = load("regex-split");
  EXPECT_EQ(tokenizer->encode("a\xff b\xe6\x97 c\xed\xa0\x80", false),
            tokenizer->encode("a\xEF\xBF\xBD b\xEF\xBF\xBD c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false));
}

TEST(Tokenizer, TokensAndIdsConvertBothWays) {
  const auto tokenizer = load("prefix-space");
  const auto turnEnd = tokenizer->tokenToId("<|turn_end|>");
  ASSERT_TRUE(turnEnd);
  EXPECT_EQ(tokenizer->idToToken(*turnEnd), "<|turn_end|>");
  EXPECT_EQ(tokenizer->tokenToId("a"), 'a');  // bytes are ids 0-255 in these fixtures
  EXPECT_EQ(tokenizer->idToToken(' '), "\xC4\xA0");  // a space spelled byte-level: U+0120
  EXPECT_FALSE(tokenizer->tokenToId("no such token"));
  EXPECT_FALSE(tokenizer->idToToken(-1));
  EXPECT_FALSE(tokenizer->idToToken(1 << 20));
  EXPECT_EQ(tokenizer->bosToken(), "<|begin|>");  // given as an object with content
  EXPECT_EQ(tokenizer->eosToken(), "<|turn_end|>");
  EXPECT_FALSE(tokenizer->unknownToken());
  EXPECT_FALSE(load("regex-split")->bosToken());
  // Unknown ids are left out of a decoding.
  EXPECT_EQ(tokenizer->decode(std::vector<int32_t>{'a', -5, 1 << 22, 'b'}, false), "ab");
}

// The chat of each fixture folder renders as Jinja renders it and encodes without added tokens.
TEST(Tokenizer, ChatsRenderAndEncodeAsTheReference) {
  for (const auto& c : tokenizerCases()["chats"]) {
    SCOPED_TRACE(c["tokenizer"].get<std::string>() + ": " + c["conversation"].get<std::string>());
    const auto tokenizer = load(c["tokenizer"]);
    const auto messages = c["messages"].get<std::vector<nlohmann::ordered_json>>();
    const auto got = tokenizer->applyChatTemplate(messages, std::nullopt, nlohmann::ordered_json{{"enable_thinking", false}});
    EXPECT_EQ(got, ids(c["ids"]));
    // The other fixture puts a space before each text piece, so only this one decodes back.
    if (c["tokenizer"] == "regex-split") {
      EXPECT_EQ(tokenizer->decode(got, false), c["text"].get<std::string>());
    }
  }
}

TEST(Tokenizer, EncodesTheSameFromManyThreads) {
  const auto tokenizer = load("regex-split");
  const auto& rows = tokenizerCases()["tokenizers"]["regex-split"];
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& c : rows)
          if (tokenizer->encode(c["text"].get<std::string>(), false) != ids(c["ids"])) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
