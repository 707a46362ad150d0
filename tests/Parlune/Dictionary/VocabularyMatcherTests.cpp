/*
 * Tests PhoneticKey::of against expected keys, and VocabularyMatcher's helpers and its terms
 * method, which returns the dictionary terms it finds in a chunk of text. The helper tests cover
 * word normalisation and a Levenshtein distance counted in user-visible characters. A
 * parameterized table checks which terms are returned for exact, sound-alike, blocked and excluded
 * cases. A last test checks the cap of twelve results and their ordering.
 */
#include <gtest/gtest.h>

#include "Parlune/Dictionary/PhoneticKey.hpp"
#include "Parlune/Dictionary/VocabularyMatcher.hpp"

namespace parlune {
namespace {

using Terms = std::vector<std::string>;

PersonalDictionaryEntry entry(std::string term, std::vector<std::string> alternatives = {}) {
  PersonalDictionaryEntry e;
  e.term = std::move(term);
  e.alternatives = std::move(alternatives);
  return e;
}

TEST(PhoneticKey, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Catherine", "ktrn"}, {"Kathryn", "ktrn"}, {"Schmidt", "skmt"}, {"Knight", "nkt"}, {"Whitney", "atn"},
      {"Judge", "X"},        {"Cecily", "sl"},    {"", ""},             {"123 é", ""},     {"Wright", "rkt"},
      {"Church", "XrX"},       {"Phil", "fl"},      {"Quinn", "kn"},      {"Psalm", "slm"},  {"back", "pk"}};
  // Non-letters give no key: both the empty string and "123 é" map to "".
  for (const auto& [text, key] : cases) EXPECT_EQ(PhoneticKey::of(text), key) << text;
}

TEST(VocabularyMatcher, NormalizedWords) {
  // Words are lower-cased, lose their diacritics and both straight and curly apostrophes, and keep
  // their digits.
  EXPECT_EQ(VocabularyMatcher::words("Café, Don’t don't mp3!"), (Terms{"cafe", "dont", "dont", "mp3"}));
  EXPECT_EQ(VocabularyMatcher::words("... -- !!"), Terms{});
}

TEST(VocabularyMatcher, LevenshteinCountsCharacters) {
  // Turning "kathryn" into "catherine" takes 4 single-character edits.
  EXPECT_EQ(VocabularyMatcher::levenshtein("kathryn", "catherine"), 4);
  EXPECT_EQ(VocabularyMatcher::levenshtein("", "abc"), 3);
  EXPECT_EQ(VocabularyMatcher::levenshtein("abc", ""), 3);
  // A skin-toned emoji is one character.
  EXPECT_EQ(VocabularyMatcher::levenshtein("\U0001F44D\U0001F3FDa", "a"), 1);
  // An e with a combining accent is one character, one substitution away from a plain e.
  EXPECT_EQ(VocabularyMatcher::levenshtein("e\u0301", "e"), 1);
}

struct SpotCase {
  const char* name;
  std::vector<PersonalDictionaryEntry> entries;
  std::string chunk;
  Terms expected;
};

class VocabularySpotTable : public ::testing::TestWithParam<SpotCase> {};

TEST_P(VocabularySpotTable, Spots) {
  const SpotCase& c = GetParam();
  EXPECT_EQ(VocabularyMatcher(c.entries).terms(c.chunk), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VocabularySpotTable,
    ::testing::Values(
        SpotCase{"no entries", {}, "Kathryn called", {}},
        SpotCase{"punctuation only", {entry("Kathryn")}, "... !? --", {}},
        SpotCase{"plain lower case never", {entry("kaizen")}, "kaizen", {}},
        SpotCase{"capital or digit returned", {entry("Kaizen"), entry("kaizen2")}, "kaizen and KAIZEN2", {"Kaizen", "kaizen2"}},
        SpotCase{"forbidden characters", {entry("A;B"), entry("[Acme]"), entry("Two\nLines")}, "a b acme two lines", {}},
        SpotCase{"case and punctuation between words", {entry("New York")}, "we flew to new-york", {"New York"}},
        SpotCase{"sound alike", {entry("Kathryn")}, "Catherine called", {"Kathryn"}},
        SpotCase{"alternative present", {entry("Kathryn", {"Catherine"})}, "Catherine called", {}},
        SpotCase{"short term exact only", {entry("Zed")}, "zed is here", {"Zed"}},
        SpotCase{"short term no fuzzy", {entry("Zed")}, "zedd is here", {}},
        SpotCase{"first folded key wins", {entry("Café"), entry("cafe"), entry("CAFE")}, "the cafe", {"Café"}},
        SpotCase{"lower-case entry blocks later", {entry("cafe"), entry("Café")}, "the café", {}},
        SpotCase{"exact before fuzzy", {entry("Kathryn"), entry("Boston")}, "Catherine went to boston",
                 {"Boston", "Kathryn"}},
        SpotCase{"diacritics ignored", {entry("Zoë Park")}, "ZOE PARK said", {"Zoë Park"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Thirteen terms appear but only the first twelve are returned, in entry order and not in text
// order.
TEST(VocabularyMatcher, AtMostTwelveInEntryOrder) {
  std::vector<PersonalDictionaryEntry> entries;
  std::string chunk;
  Terms expected;
  for (int i = 0; i < 13; ++i) {
    const std::string term = "Term" + std::to_string(i);
    entries.push_back(entry(term));
    // Each term is put in front of the text, so the chunk lists the terms in reverse order.
    chunk = term + " " + chunk;  // reverse order in the text
    if (i < 12) expected.push_back(term);
  }
  EXPECT_EQ(VocabularyMatcher(entries).terms(chunk), expected);
}

}  // namespace
}  // namespace parlune
