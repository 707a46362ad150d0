/*
 * Checks the fake tokenizer that callers' tests use. Plain characters encode as their own codes
 * and the listed special strings as their ids. Decoding can drop those specials on request. The
 * chat template renders and then encodes, and with no template, rendering fails with
 * missingChatTemplate.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/FakeTokenizer.hpp"

using namespace platform;

TEST(FakeTokenizer, ActsAsATokenizerForCallersTests) {
  FakeTokenizer fake({{{"<s>", 300}, {"<|end|>", 301}}, "<s>", "<|end|>", std::nullopt,
                      "{% for m in messages %}{{ m.content }}<|end|>{% endfor %}{{ mode }}"});
  EXPECT_EQ(fake.encode("ab<|end|>", false), (std::vector<int32_t>{'a', 'b', 301}));
  // Asking for special tokens puts the bos id 300 in front.
  EXPECT_EQ(fake.encode("a", true), (std::vector<int32_t>{300, 'a'}));
  EXPECT_EQ(fake.decode(std::vector<int32_t>{300, 'h', 'i', 301}, false), "<s>hi<|end|>");
  // Skipping specials drops 300 and 301 and leaves only "hi".
  EXPECT_EQ(fake.decode(std::vector<int32_t>{300, 'h', 'i', 301}, true), "hi");
  const std::vector<nlohmann::ordered_json> messages{{{"role", "user"}, {"content", "x"}}};
  EXPECT_EQ(fake.applyChatTemplate(messages, std::nullopt, nlohmann::ordered_json{{"mode", "y"}}),
            (std::vector<int32_t>{'x', 301, 'y'}));

  // With no tokens and no template, only the missing-template path is exercised.
  FakeTokenizer plain({});
  try {
    plain.applyChatTemplate(messages, std::nullopt, std::nullopt);
    ADD_FAILURE() << "rendered without a template";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), TokenizerError::Code::missingChatTemplate);
  }
}
