/*
 * Checks SnippetExpander, which replaces spoken triggers with snippet text and lets a
 * DictionaryMatcher correct the remaining words. snippet and entry build the plain records the
 * cases need. The table shows that triggers match regardless of case and surrounding punctuation,
 * and that a trigger spoken alone replaces the whole utterance. Expansions are trimmed at their
 * ends and left untouched by the dictionary. TokensCarryTheirPosition checks the private-use
 * tokens that mark where each trigger stood.
 */
#include <gtest/gtest.h>

#include "Parlune/Snippets/SnippetExpander.hpp"

namespace parlune {
namespace {

Snippet snippet(std::string trigger, std::string expansion) {
  Snippet s;
  s.trigger = std::move(trigger);
  s.expansion = std::move(expansion);
  return s;
}

PersonalDictionaryEntry entry(std::string term, std::vector<std::string> alternatives = {}) {
  PersonalDictionaryEntry e;
  e.term = std::move(term);
  e.alternatives = std::move(alternatives);
  return e;
}

const std::string kAddress = "12 Elm Street, Springfield";

struct ExpandCase {
  const char* name;
  std::vector<Snippet> snippets;
  std::vector<PersonalDictionaryEntry> dictionary;
  std::string input;
  std::string expected;
};

// Parameterised over ExpandCase, so each row of the table runs as its own test.
class SnippetExpandTable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(SnippetExpandTable, Expands) {
  const ExpandCase& c = GetParam();
  // Builds the matcher from each case's own entries. With an empty list, nothing is corrected.
  const DictionaryMatcher dictionary(c.dictionary);
  EXPECT_EQ(SnippetExpander(c.snippets).expand(c.input, dictionary), c.expected) << c.name;
}

// Triggers with no usable words and expansions that are only whitespace are ignored. When two
// triggers reduce to the same key, the first one wins. A hyphen inside a trigger word must also be
// spoken as a hyphen, while a hyphen in the input may stand between two trigger words. A
// dictionary phrase made of digits never matches inside a token.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnippetExpandTable,
    ::testing::Values(
        ExpandCase{"no snippets is the dictionary", {}, {entry("kaizen", {"ky zen"})}, "Ky zen.", "Kaizen."},
        ExpandCase{"unusable snippets only", {snippet("!!!", "x"), snippet("sig", "  \n ")}, {}, "sig !!!", "sig !!!"},
        ExpandCase{"whole utterance drops punctuation", {snippet("my address", kAddress)}, {}, "My address.", kAddress},
        ExpandCase{"whole utterance in quotes", {snippet("my address", kAddress)}, {}, "\u201CMy address!\u201D\n", kAddress},
        ExpandCase{"inside a sentence", {snippet("my address", kAddress)}, {}, "Send it to my address please",
                   "Send it to " + kAddress + " please"},
        ExpandCase{"two triggers are not one utterance", {snippet("sig", "S"), snippet("my address", "A")}, {},
                   "sig, my address", "S, A"},
        ExpandCase{"line breaks inside kept, at the ends trimmed", {snippet("sig", "\nBest,\nAnn\n")}, {}, "thanks sig",
                   "thanks Best,\nAnn"},
        ExpandCase{"first of equal keys wins", {snippet("My address", "first"), snippet("my  address.", "second")}, {},
                   "to my address", "to first"},
        ExpandCase{"snippet beats dictionary phrase", {snippet("ky zen", "EXPANDED")}, {entry("kaizen", {"ky zen"})},
                   "say ky zen now", "say EXPANDED now"},
        ExpandCase{"dictionary around snippets", {snippet("sig", "Best")}, {entry("kaizen", {"ky zen"})},
                   "ky zen sig", "kaizen Best"},
        ExpandCase{"expansion untouched by dictionary", {snippet("sig", "visit acme corp")}, {entry("Acme")},
                   "acme: sig", "Acme: visit acme corp"},
        ExpandCase{"hyphen inside a trigger word must be there", {snippet("e-mail sign off", "E")}, {},
                   "E-mail, sign-off", "E"},
        ExpandCase{"hyphen missing", {snippet("e-mail sign off", "E")}, {}, "email sign off", "email sign off"},
        ExpandCase{"hyphen replaced by space", {snippet("e-mail sign off", "E")}, {}, "e mail sign off",
                   "e mail sign off"},
        ExpandCase{"digit phrase never enters a token", {snippet("sig", "Best")}, {entry("zero", {"0"})}, "thanks sig",
                   "thanks Best"},
        ExpandCase{"digit phrase still works outside tokens", {snippet("sig", "Best")}, {entry("zero", {"0"})},
                   "sig 0", "Best zero"},
        ExpandCase{"digit phrase on a whole-utterance token", {snippet("sig", "Best")}, {entry("zero", {"0"})}, "Sig.",
                   "Best"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in case names, so every other character
      // becomes an underscore.
      std::string n = info.param.name;
      for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Fourteen snippets give indices up to 13. Since trigger m is index 12, a token must carry the
// whole two-digit number rather than a single digit.
TEST(SnippetExpander, TokensCarryTheirPosition) {
  std::vector<Snippet> many;
  for (int i = 0; i < 14; ++i) many.push_back(snippet("trigger " + std::string(1, static_cast<char>('a' + i)), "E" + std::to_string(i)));
  const SnippetExpander expander(many);
  // A token is the snippet's index written between the private-use marks U+E000 and U+E001.
  EXPECT_EQ(SnippetExpander::token(12), "\uE00012\uE001");
  EXPECT_EQ(expander.expand("trigger m and trigger b", DictionaryMatcher()), "E12 and E1");
  // Private-use text that names no snippet is copied unchanged.
  EXPECT_EQ(expander.expand("x \uE00099\uE001 y", DictionaryMatcher()), "x \uE00099\uE001 y");
}

}  // namespace
}  // namespace parlune
