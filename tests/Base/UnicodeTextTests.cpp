/*
 * Tests Unicode text helpers: splitting into grapheme clusters, folding case and diacritics,
 * canonical equality, character classes, trimming whitespace, counting words, NFKC normalization,
 * general-category queries, and decoding to scalars with invalid bytes replaced.
 */
#include <gtest/gtest.h>

#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

TEST(UnicodeText, GraphemeClusters) {
  const std::string text = "e\u0301\U0001F44D\U0001F3FD\r\nx";
  // Seven scalars make four clusters: the combining accent joins its letter, the skin-tone
  // modifier joins its emoji, and CR LF stays together.
  EXPECT_EQ(graphemeClusters(text), (std::vector<std::string>{"e\u0301", "\U0001F44D\U0001F3FD", "\r\n", "x"}));
  EXPECT_EQ(graphemeCount(text), 4u);
  EXPECT_EQ(graphemeCount(""), 0u);
}

TEST(UnicodeText, FoldingAndCase) {
  // Folding lowercases, drops diacritics and expands ß to ss.
  EXPECT_EQ(foldCaseAndDiacritics("Café ÉTÉ Straße Zoë"), "cafe ete strasse zoe");
  EXPECT_EQ(foldCaseAndDiacritics("cafe\u0301"), "cafe");
  // Uppercasing ß yields two letters.
  EXPECT_EQ(uppercased("ß"), "SS");
  EXPECT_EQ(lowercased("ÉLAN"), "élan");
  // Precomposed and decomposed é compare equal, but a missing accent does not.
  EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("cafe", "café"));
}

TEST(UnicodeText, CharacterClasses) {
  // Uppercase covers precomposed and decomposed capitals and the uppercase Roman numeral.
  // Lowercase, digits, emoji, ß, title case and the empty string do not count.
  for (const char* up : {"A", "É", "E\u0301", "\u2160" /* Roman numeral one */}) EXPECT_TRUE(isUppercaseCharacter(up)) << up;
  for (const char* no : {"a", "1", "\U0001F44D", "ß", "\u01C5" /* title case */, ""}) EXPECT_FALSE(isUppercaseCharacter(no)) << no;
  // A letter with a combining mark and a non-ASCII digit are word characters, but an emoji is not.
  EXPECT_TRUE(isWordCharacter("e\u0301"));
  EXPECT_TRUE(isWordCharacter("\u0663"));  // Arabic-Indic three
  EXPECT_FALSE(isWordCharacter("\U0001F44D"));
  EXPECT_TRUE(containsNumeric("kaizen2"));
  EXPECT_FALSE(containsNumeric("kaizen"));
}

TEST(UnicodeText, TrimAndWords) {
  // Trimming also removes the no-break space and the paragraph separator, not just ASCII
  // whitespace.
  EXPECT_EQ(trimWhitespace(" \t\u00A0 Acme \n\u2029"), "Acme");
  EXPECT_EQ(trimWhitespace(" \n "), "");
  // Hello, world, It's, 3 and o'clock make 5: inner apostrophes keep a word whole, numbers count,
  // and punctuation alone counts as nothing.
  EXPECT_EQ(wordCount("Hello, world! It's 3 o'clock."), 5u);
  EXPECT_EQ(wordCount("  --  "), 0u);
}

TEST(UnicodeText, CompatibilityFormsAndDiacritics) {
  EXPECT_EQ(nfkc("\uFF21\uFF42\uFB01 x\u00B2"), "Abfi x2");  // full-width letters, a ligature, a superscript
  // NFKC also composes a letter and its combining accent.
  EXPECT_EQ(nfkc("cafe\u0301"), "caf\u00E9");
  EXPECT_EQ(foldDiacritics("Café ÉTÉ"), "Cafe ETE");
}

TEST(UnicodeText, GeneralCategories) {
  struct Case {
    char32_t scalar;
    GeneralCategory in;
    GeneralCategory notIn;
  };
  // Each scalar must be in its own category and not in a nearby one.
  const Case cases[] = {
      {U'a', GeneralCategory::letter, GeneralCategory::mark},
      {U'\u0301', GeneralCategory::mark, GeneralCategory::letter},
      {U'7', GeneralCategory::decimalDigit, GeneralCategory::letter},
      {U'\u00A0', GeneralCategory::spaceSeparator, GeneralCategory::control},
      {U'\t', GeneralCategory::control, GeneralCategory::spaceSeparator},
      {U'\u200B', GeneralCategory::format, GeneralCategory::control},
      {U'\u2028', GeneralCategory::lineSeparator, GeneralCategory::paragraphSeparator},
      {U'\u2029', GeneralCategory::paragraphSeparator, GeneralCategory::lineSeparator},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(isInGeneralCategory(c.scalar, c.in)) << static_cast<uint32_t>(c.scalar);
    EXPECT_FALSE(isInGeneralCategory(c.scalar, c.notIn)) << static_cast<uint32_t>(c.scalar);
  }
  // A letter number (Nl) is neither a letter nor a decimal digit.
  EXPECT_FALSE(isInGeneralCategory(U'\u2160', GeneralCategory::letter | GeneralCategory::decimalDigit));
  // Categories combine with |, and a match on any one of them counts.
  EXPECT_TRUE(containsGeneralCategory("ab\u200Bc", GeneralCategory::control | GeneralCategory::format));
  EXPECT_FALSE(containsGeneralCategory("abc", GeneralCategory::decimalDigit));
  // U+0085 is white space, while the zero-width space is not, though it is in the format category.
  EXPECT_TRUE(isWhiteSpaceScalar(U'\u0085'));
  EXPECT_FALSE(isWhiteSpaceScalar(U'\u200B'));
  // The invalid byte 0xFF decodes to U+FFFD rather than failing.
  EXPECT_EQ(scalars("a\u00E9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
}

}  // namespace
}  // namespace sonalith
