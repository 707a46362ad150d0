#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTestSupport.hpp"

namespace {

using sonalith::JapaneseMecabDictionary;
using sonalith::JapaneseTokenizer;
using sonalith::testing::japaneseData;
using sonalith::testing::smallDictionary;

std::vector<std::string> surfaces(const std::vector<JapaneseTokenizer::Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.surface);
  return out;
}

const JapaneseTokenizer& tokenizer() {
  static const JapaneseTokenizer t{smallDictionary()};
  return t;
}

TEST(JapaneseTokenizer, CheapestPathsOverTheFixture) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"私は東京に行きます", {"私", "は", "東京", "に", "行き", "ます"}},
      {"東京都", {"東京", "都"}},  // 3000 + 500 + 3000 beats 東 + 京都 (4000 + 500 + 2500)
      {"京都", {"京都"}},
      {"東京 に", {"東京", "に"}},  // spaces bridged: no word of their own
      {"東京\u3000 \tに", {"東京", "に"}},
      {"カメラ", {"カメラ"}},  // KATAKANA invokes: the unknown run beats the dictionary's カ
      {"かも", {"か", "も"}},    // HIRAGANA does not: no unknown word starts where か does
      {"ひらがな", {"ひらがな"}},
      {"漢字", {"漢字"}},  // KANJI does not group but spans up to two characters
      {"abc123", {"abc", "123"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(surfaces(tokenizer().tokenize(c.text)), c.words) << c.text;
  }
  EXPECT_TRUE(tokenizer().tokenize("").empty());
  EXPECT_TRUE(tokenizer().tokenize("   ").empty());
}

TEST(JapaneseTokenizer, WordsCarryReadingsCategoriesAndOrigin) {
  const auto words = tokenizer().tokenize("東京にカメラ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], (JapaneseTokenizer::Word{"東京", "トーキョー", "トウキョウ", 2, false}));
  EXPECT_EQ(words[1], (JapaneseTokenizer::Word{"に", "ニ", "ニ", 6, false}));
  EXPECT_EQ(words[2], (JapaneseTokenizer::Word{"カメラ", "", "", 7, true}));
}

TEST(JapaneseTokenizer, LongGroupRunIsOneWord) {
  std::string run;
  for (int i = 0; i < 40; ++i) run += "ア";
  const auto words = tokenizer().tokenize(run + "に" + run);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].surface, run);
  EXPECT_TRUE(words[0].isUnknown);
  EXPECT_EQ(words[2].surface, run);
}

TEST(JapaneseTokenizer, TiesGoToTheEarlierNode) {
  const auto& sys = smallDictionary()->system();
  const auto bridge = sys.entries("橋");
  ASSERT_EQ(bridge.size(), 2u);
  const auto first = sys.feature(bridge[0].featureOffset).pron;
  // At the sentence end and at a following node, both readings cost the same.
  for (const char* text : {"橋", "橋に"}) {
    const auto words = tokenizer().tokenize(text);
    ASSERT_FALSE(words.empty()) << text;
    EXPECT_EQ(words[0].pron, first) << text;
  }
}

TEST(JapaneseTokenizer, CategoryEdgeCases) {
  const JapaneseTokenizer odd{std::make_shared<const JapaneseMecabDictionary>(japaneseData() / "broken" / "oddcategory")};
  // A category index past the names reads the DEFAULT definitions.
  const auto snowman = odd.tokenize("\u2603");
  ASSERT_EQ(snowman.size(), 1u);
  EXPECT_EQ(snowman[0].charType, 20);
  EXPECT_TRUE(snowman[0].isUnknown);
  // A category without definitions leaves the positions after it unreachable.
  EXPECT_TRUE(odd.tokenize("東京α").empty());
  EXPECT_TRUE(odd.tokenize("α東京").empty());
  EXPECT_EQ(surfaces(tokenizer().tokenize("東京α")), (std::vector<std::string>{"東京", "α"}));
  // Above U+FFFF: the category of U+0000 (DEFAULT here).
  const auto emoji = tokenizer().tokenize("\U0001F600");
  ASSERT_EQ(emoji.size(), 1u);
  EXPECT_EQ(emoji[0].charType, smallDictionary()->charInfo(0).defaultType);
}

TEST(JapaneseTokenizer, InstalledIpaDictionarySplitsLikeTheRewrite) {
  const JapaneseTokenizer installed{
      std::make_shared<const JapaneseMecabDictionary>("/var/lib/mecab/dic/ipadic-utf8")};
  const JapaneseTokenizer rewrite{std::make_shared<const JapaneseMecabDictionary>(japaneseData() / "ipadic")};
  for (const char* text : {"私は東京に行きます。", "今日はいい天気ですね。", "日本語の文章を単語に分割します。",
                           "すもももももももものうち", "ラーメンを食べに行きたい"}) {
    const auto words = rewrite.tokenize(text);
    EXPECT_GT(words.size(), 2u) << text;
    EXPECT_EQ(surfaces(installed.tokenize(text)), surfaces(words)) << text;
  }
  const auto words = rewrite.tokenize("私は東京に行きます。");
  ASSERT_EQ(surfaces(words), (std::vector<std::string>{"私", "は", "東京", "に", "行き", "ます", "。"}));
  EXPECT_EQ(words[2].pron, "トーキョー");
  EXPECT_EQ(words[2].kana, "トウキョウ");
}

}  // namespace
