/*
 * Tests MandarinCustomLexicon, a user word list in which each line holds a word followed by
 * tokens. A token is either pinyin written as base plus tone digit, or bopomofo behind an '@'.
 * parse reads text, load reads a file and checks its UTF-8, and fromTokenTexts builds the lexicon
 * from already split pairs. Every content fault throws ZureriZizIduru of kind
 * inputProcessingFailed, and the tests compare its payload message exactly. merged and
 * longestMatch are then checked on grapheme clusters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using sonalith::MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;
using sonalith::MandarinPinyinNormalizer::Syllable;

// Checks the kind and returns the payload message. Other exception types, such as
// filesystem_error, pass through to an EXPECT_THROW.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const sonalith::ZureriZizIduru& e) {
    EXPECT_EQ(e.kind(), sonalith::ZureriZizIduru::Kind::inputProcessingFailed);
    return e.payload().message;
  }
  return "no error";
}

// Comment and blank lines are skipped, and surrounding whitespace, tabs, runs of spaces and a CRLF
// ending are tolerated. Pinyin is lowercased ("LV4" becomes "lv") and ü is stored as v ("nü3"
// becomes "nv"). A bopomofo token keeps its text after '@', tone digit included.
TEST(MandarinCustomLexicon, ParsesWordsAndTokens) {
  const auto lexicon = MandarinCustomLexicon::parse(
      "# my words\n"
      "\n"
      "银行 yin2 hang2\n"
      "  你好\t@ㄋㄧ3   @ㄏㄠ3  \r\n"
      "哪儿 na3 er5\n"
      "绿 LV4\n"
      "女 nü3\n");
  const auto& entries = lexicon.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.at("银行"), (std::vector<Token>{Token::ofSyllable({"yin", 2}), Token::ofSyllable({"hang", 2})}));
  EXPECT_EQ(entries.at("你好"), (std::vector<Token>{Token::ofBopomofo("ㄋㄧ3"), Token::ofBopomofo("ㄏㄠ3")}));
  EXPECT_EQ(entries.at("哪儿"), (std::vector<Token>{Token::ofSyllable({"na", 3}), Token::ofSyllable({"er", 5})}));
  EXPECT_EQ(entries.at("绿"), std::vector<Token>{Token::ofSyllable({"lv", 4})});
  EXPECT_EQ(entries.at("女"), std::vector<Token>{Token::ofSyllable({"nv", 3})});
  // The longest key, such as 银行, is two characters.
  EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);

  EXPECT_TRUE(MandarinCustomLexicon::parse("").isEmpty());
  // A text of only comments and blanks equals empty().
  EXPECT_EQ(MandarinCustomLexicon::parse("\n# only comments\n   \n"), MandarinCustomLexicon::empty());
}

TEST(MandarinCustomLexicon, ReportsTheFirstFaultWithItsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"银行 yin2\n\n# c\n银\n", "MandarinCustomLexicon: line 4 has no tokens: '银'"},
      {"a1 yin2\n银行 yin2\n\n\n银行 hang2\n", "MandarinCustomLexicon: duplicate word '银行' on line 5"},
      {"银行 yin2 hang2 # note\n", "MandarinCustomLexicon: '银行' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
      {"妈 ma0\n", "MandarinCustomLexicon: '妈' has invalid pinyin token 'ma0' (expected base+tone-digit, e.g. 'zi4')"},
      {"妈 ma6\n", "MandarinCustomLexicon: '妈' has invalid pinyin token 'ma6' (expected base+tone-digit, e.g. 'zi4')"},
      {"花 huar1\n", "MandarinCustomLexicon: '花' token 'huar1' parsed but MandarinBopomofoMap can't encode it"},
      {"嗯 ng5\n", "MandarinCustomLexicon: '嗯' token 'ng5' parsed but MandarinBopomofoMap can't encode it"},
      {"字 @zi4\n", "MandarinCustomLexicon: '字' bopomofo token contains char 'z' that is not in the v1.1-zh vocab"},
      {"字 @\n", "MandarinCustomLexicon: '字' has a bare '@' token"},
      // Of several bad words, the first in line order.
      {"甲 ok9\n乙 bad0\n丙 @x\n", "MandarinCustomLexicon: '甲' has invalid pinyin token 'ok9' (expected base+tone-digit, e.g. 'zi4')"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(messageOf([&] { MandarinCustomLexicon::parse(text); }), message);
  // A bopomofo token whose characters are all in the vocabulary is accepted.
  EXPECT_NO_THROW(MandarinCustomLexicon::parse("字 @ㄗㄭ4\n"));

  using Texts = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // fromTokenTexts skips line parsing but still refuses an empty word, an empty token list and an
  // empty token.
  EXPECT_EQ(messageOf([] { MandarinCustomLexicon::fromTokenTexts(Texts{{"", {"a1"}}}); }), "MandarinCustomLexicon: empty word");
  EXPECT_EQ(messageOf([] { MandarinCustomLexicon::fromTokenTexts(Texts{{"字", {}}}); }), "MandarinCustomLexicon: '字' has no tokens");
  EXPECT_EQ(messageOf([] { MandarinCustomLexicon::fromTokenTexts(Texts{{"字", {""}}}); }),
            "MandarinCustomLexicon: '字' has an empty token");
}

TEST(MandarinCustomLexicon, LoadsFilesAndRefusesOtherBytes) {
  parlune::testing::TempDir dir;
  { std::ofstream(dir / "good.txt") << "银行 yin2 hang2\n"; }
  EXPECT_EQ(MandarinCustomLexicon::load(dir / "good.txt").entries().size(), 1u);
  { std::ofstream(dir / "bad.txt") << "\xff\xfe x1\n"; }
  // Invalid UTF-8 is reported with the file's full path. A missing file throws filesystem_error,
  // not ZureriZizIduru.
  EXPECT_EQ(messageOf([&] { MandarinCustomLexicon::load(dir / "bad.txt"); }),
            "MandarinCustomLexicon: file is not valid UTF-8 at " + (dir / "bad.txt").string());
  EXPECT_THROW(MandarinCustomLexicon::load(dir / "missing.txt"), std::filesystem::filesystem_error);
}

TEST(MandarinCustomLexicon, MergeAndLongestMatch) {
  const auto first = MandarinCustomLexicon::parse("银 yin2\n行 xing2\n");
  const auto second = MandarinCustomLexicon::parse("银 yin4\n银行 yin2 hang2\n");
  // On a shared key the second lexicon wins, so 银 becomes yin4. The result holds the union of keys
  // (three), and maxKeyCharCount follows the longer 银行.
  const auto merged = first.merged(second);
  EXPECT_EQ(merged.entries().at("银"), std::vector<Token>{Token::ofSyllable({"yin", 4})});
  EXPECT_EQ(merged.entries().size(), 3u);
  EXPECT_EQ(merged.maxKeyCharCount(), 2u);
  EXPECT_EQ(first.entries().at("银"), std::vector<Token>{Token::ofSyllable({"yin", 2})});  // inputs unchanged

  const auto chars = sonalith::graphemeClusters("银行家");
  struct Case {
    size_t from;
    size_t length;  // 0: no match
  };
  // From 0, 银行 matches two clusters; from 1, 行 matches one; 家 has no entry; and position 3 is the
  // end of the text, which gives no match rather than an error.
  for (const auto& c : {Case{0, 2}, Case{1, 1}, Case{2, 0}, Case{3, 0}}) {
    const auto match = merged.longestMatch(chars, c.from);
    EXPECT_EQ(match ? match->length : 0u, c.length) << c.from;
  }
  EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(chars, 0));
  // Words match under canonical equivalence.
  const auto accented = MandarinCustomLexicon::parse("Cafe\u0301 ka1\n");
  EXPECT_TRUE(accented.longestMatch(sonalith::graphemeClusters("Caf\u00E9"), 0));
}

}  // namespace
