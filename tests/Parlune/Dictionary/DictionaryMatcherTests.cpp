/*
 * Tests DictionaryMatcher, which rewrites spoken alternatives and case variants of personal
 * dictionary terms into each term's stored spelling. A parameterized table builds a fresh matcher
 * from each row's entries and compares apply on the row's input with the expected text. Further
 * tests check the static words and phraseKey helpers, the terms and hasRegex accessors, and
 * construction from Rule values. A seeded random test requires apply to give the same output as
 * applyScanningWholeExpression for every generated text.
 */
#include <gtest/gtest.h>

#include <random>

#include "Parlune/Dictionary/DictionaryMatcher.hpp"

namespace parlune {
namespace {

// Sets only term and alternatives; every other field of the entry keeps its default, so each test
// entry gets its default id.
PersonalDictionaryEntry entry(std::string term, std::vector<std::string> alternatives = {}) {
  PersonalDictionaryEntry e;
  e.term = std::move(term);
  e.alternatives = std::move(alternatives);
  return e;
}

struct MatchCase {
  const char* name;
  std::vector<PersonalDictionaryEntry> entries;
  std::string input;
  std::string expected;
};

// Each row builds its own matcher inside the test body, so no state carries from one row to the
// next.
class DictionaryMatcherTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DictionaryMatcherTable, RewritesPhrases) {
  const MatchCase& c = GetParam();
  // The row name is streamed into the failure message because the table values alone do not say
  // which case failed.
  EXPECT_EQ(DictionaryMatcher(c.entries).apply(c.input), c.expected) << c.name;
}

// Shared entry lists used by several rows below.
const std::vector<PersonalDictionaryEntry> kaizen = {entry("kaizen", {"ky zen"})};
const std::vector<PersonalDictionaryEntry> ebook = {entry("eBook")};

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryMatcherTable,
    ::testing::Values(
        MatchCase{"no entries", {}, "Ky zen stays", "Ky zen stays"},
        MatchCase{"only blank terms", {entry("   ", {"foo"})}, "foo bar", "foo bar"},
        MatchCase{"capital adapts", kaizen, "Ky-zen is great", "Kaizen is great"},
        MatchCase{"separator punctuation", kaizen, "we like ky, zen", "we like kaizen"},
        MatchCase{"em dash and line break", kaizen, "ky\u2014zen and ky\nzen", "kaizen and kaizen"},
        MatchCase{"term itself in another case", kaizen, "KAIZEN works", "Kaizen works"},
        MatchCase{"all caps term kept exact", ebook, "EBOOK and Ebook", "eBook and eBook"},
        MatchCase{"letter adjoins", ebook, "eBooks and myebook", "eBooks and myebook"},
        MatchCase{"digit adjoins", kaizen, "ky zen2", "ky zen2"},
        MatchCase{"emoji does not adjoin", kaizen, "\U0001F44Dky zen\U0001F44D", "\U0001F44Dkaizen\U0001F44D"},
        MatchCase{"longest first", {entry("New York"), entry("New York City")}, "new york city hall",
                  "New York City hall"},
        MatchCase{"longest first either order", {entry("New York City"), entry("New York")}, "in new york city and new york",
                  "in New York City and New York"},
        MatchCase{"earlier rule keeps the key", {entry("Foo", {"bar"}), entry("bar", {"baz"})}, "bar baz",
                  "Foo bar"},
        MatchCase{"trimmed term", {entry("  Acme  ")}, "acme rocks", "Acme rocks"},
        MatchCase{"unicode case folding", {entry("Élan", {"eelan"})}, "ÉLAN and EELAN", "Élan and Élan"},
        MatchCase{"full upper-case mapping", {entry("ßtraße", {"strasse x"})}, "Strasse x", "SStraße"},
        MatchCase{"literal metacharacters", {entry("C++", {"c plus plus"}), entry("a.b")}, "c plus plus axb a.b",
                  "C++ axb a.b"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in generated test names, so each other
      // byte becomes '_', e.g. "capital adapts" becomes "capital_adapts".
      std::string n = info.param.name;
      // The cast to unsigned char is needed because std::isalnum is undefined for negative char
      // values other than EOF.
      for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DictionaryMatcher, WordsTrimSeparatorPunctuationOnly) {
  using V = std::vector<std::string>;
  // Punctuation inside a word is kept and only the edges are trimmed: "e.g." loses just its final
  // dot.
  EXPECT_EQ(DictionaryMatcher::words("e.g."), V{"e.g"});
  // A no-break space, curly quotes, brackets and a newline all act as separators, and none of them
  // is kept in a word.
  EXPECT_EQ(DictionaryMatcher::words("  (hello),\u00A0\u201Cworld!\u201D\n"), (V{"hello", "world"}));
  // Text made only of punctuation yields no words at all.
  EXPECT_EQ(DictionaryMatcher::words("-- ... !!!"), V{});
  // phraseKey folds case and rejoins the words with single spaces, so "My  Address." and "my
  // address" share a key.
  EXPECT_EQ(DictionaryMatcher::phraseKey("My  Address."), "my address");
}

TEST(DictionaryMatcher, DuplicateKeyStillTakesASlot) {
  // "BAR" folds to the same key as Foo's alternative "bar", yet both terms are still expected to
  // be listed.
  DictionaryMatcher m({entry("Foo", {"bar"}), entry("BAR")});
  EXPECT_EQ(m.terms(), (std::vector<std::string>{"Foo", "BAR"}));
  EXPECT_TRUE(m.hasRegex());
}

TEST(DictionaryMatcher, RulesWithoutCapitalAreExact) {
  // Rules are given directly here, bypassing entries; the false flag marks the first rule, whose
  // output is written exactly, and the rule with an empty first field is expected to be left out
  // of terms.
  DictionaryMatcher m(std::vector<DictionaryMatcher::Rule>{{"tok", {"my address"}, false}, {"", {"skip"}, true}});
  // "My Address" matches regardless of case and is replaced by "tok" exactly as written, while the
  // comma after it and "skip" are left alone.
  EXPECT_EQ(m.apply("My Address, skip"), "tok, skip");
  EXPECT_EQ(m.terms().size(), 1u);
}

}  // namespace
}  // namespace parlune

namespace parlune {
namespace {

// The indexed search must choose exactly what one search of the whole expression chooses:
// random phrases sharing prefixes, folding pairs (ß/ss, K/Kelvin sign), emoji and marks.
TEST(DictionaryMatcher, IndexedSearchAgreesWithTheWholeExpression) {
  // The pieces mix case-folding pairs (ß and ss, the Kelvin sign and k), precomposed and combining
  // é, an emoji, separators and phrases sharing prefixes, so random joins hit the hard boundaries.
  const std::vector<std::string> pieces = {"s", "ss", "ß", "st", "a", "ab", "\u212A", "k", "é", "e\u0301", "1",
                                           "\U0001F44D", " ", "-", ", ", "New", "new york",
                                           "\u0345" /* folds to a letter */, "\u03B9", "\u2160"};
  // A fixed seed makes every run generate the same entries and texts, so a failure reproduces.
  std::mt19937 rng(99);
  auto randomText = [&](int maxPieces) {
    std::string s;
    // The number of pieces is between 1 and maxPieces inclusive, so a text is never empty.
    const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxPieces));
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  int changed = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<PersonalDictionaryEntry> entries;
    // Each round builds 1 to 8 entries, each with a random term and two random alternatives.
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) entries.push_back(entry(randomText(3), {randomText(3), randomText(2)}));
    const DictionaryMatcher m(entries);
    for (int t = 0; t < 20; ++t) {
      const std::string text = randomText(12);
      const std::string got = m.apply(text);
      // ASSERT stops at the first disagreement and prints the text that caused it.
      ASSERT_EQ(got, m.applyScanningWholeExpression(text)) << "text: " << text;
      changed += got != text;
    }
  }
  // Out of 60 rounds times 20 texts, that is 1200 applies, more than 100 must change the text, so
  // the agreement check is not met only by texts left unchanged.
  EXPECT_GT(changed, 100);  // the cases do exercise replacements
}

}  // namespace
}  // namespace parlune
