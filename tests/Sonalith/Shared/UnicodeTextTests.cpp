/*
 * Tests Unicode text helpers: splitting text into user-perceived characters, folding case and
 * diacritics, canonical equivalence, character classes, whitespace trimming and word counting.
 */
#include <gtest/gtest.h>

#include "Sonalith/Shared/UnicodeText.hpp"

namespace sonalith {
namespace {

TEST(UnicodeText, GraphemeClusters) {
  const std::string text = "e\u0301\U0001F44D\U0001F3FD\r\nx";
  // The combining accent stays with its e, the skin-tone modifier joins the emoji, and CR LF is a
  // single cluster.
  EXPECT_EQ(graphemeClusters(text), (std::vector<std::string>{"e\u0301", "\U0001F44D\U0001F3FD", "\r\n", "x"}));
  EXPECT_EQ(graphemeCount(text), 4u);
  EXPECT_EQ(graphemeCount(""), 0u);
}

TEST(UnicodeText, FoldingAndCase) {
  // Folding lowercases, removes diacritics and expands ß to ss.
  EXPECT_EQ(foldCaseAndDiacritics("Café ÉTÉ Straße Zoë"), "cafe ete strasse zoe");
  EXPECT_EQ(foldCaseAndDiacritics("cafe\u0301"), "cafe");
  EXPECT_EQ(uppercased("ß"), "SS");
  EXPECT_EQ(lowercased("ÉLAN"), "élan");
  EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("cafe", "café"));
}

TEST(UnicodeText, CharacterClasses) {
  for (const char* up : {"A", "É", "E\u0301", "\u2160" /* Roman numeral one */}) EXPECT_TRUE(isUppercaseCharacter(up)) << up;
  // Lowercase ß, a title-case letter and empty text do not count as uppercase.
  for (const char* no : {"a", "1", "\U0001F44D", "ß", "\u01C5" /* title case */, ""}) EXPECT_FALSE(isUppercaseCharacter(no)) << no;
  EXPECT_TRUE(isWordCharacter("e\u0301"));
  EXPECT_TRUE(isWordCharacter("\u0663"));  // Arabic-Indic three
  EXPECT_FALSE(isWordCharacter("\U0001F44D"));
  EXPECT_TRUE(containsNumeric("kaizen2"));
  EXPECT_FALSE(containsNumeric("kaizen"));
}

TEST(UnicodeText, TrimAndWords) {
  // Trimming also removes the no-break space and the paragraph separator.
  EXPECT_EQ(trimWhitespace(" \t\u00A0 Acme \n\u2029"), "Acme");
  EXPECT_EQ(trimWhitespace(" \n "), "");
  // Hello, world, It's, 3 and o'clock make 5 words; an apostrophe does not split a word.
  EXPECT_EQ(wordCount("Hello, world! It's 3 o'clock."), 5u);
  EXPECT_EQ(wordCount("  --  "), 0u);
}

}  // namespace
}  // namespace sonalith
