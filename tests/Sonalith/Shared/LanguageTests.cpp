/*
 * Tests the language table, the check of token text against a script, and the top-k filter that
 * picks the best-scoring vocabulary token of one script. It also tests two string utilities. The
 * filter tests use a small id-to-text vocabulary and compare the chosen id and its probability
 * with a reference softmax taken over every given logit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Sonalith/Shared/Language.hpp"
#include "Base/StringUtils.hpp"

namespace sonalith {
namespace {

using TokenLanguageFilter::Choice;
using TokenLanguageFilter::filterTopK;
using TokenLanguageFilter::matches;

TEST(LanguageTest, CodesScriptsAndOrder) {
  // allLanguages must return exactly this sequence. Each code must round-trip through
  // languageFromRawValue and map to the listed script.
  const std::vector<std::pair<const char*, Script>> expected = {
      {"en", Script::latin},    {"es", Script::latin},    {"fr", Script::latin},    {"de", Script::latin},
      {"it", Script::latin},    {"pt", Script::latin},    {"ro", Script::latin},    {"nl", Script::latin},
      {"da", Script::latin},    {"sv", Script::latin},    {"fi", Script::latin},    {"hu", Script::latin},
      {"et", Script::latin},    {"lv", Script::latin},    {"lt", Script::latin},    {"mt", Script::latin},
      {"pl", Script::latin},    {"cs", Script::latin},    {"sk", Script::latin},    {"sl", Script::latin},
      {"hr", Script::latin},    {"bs", Script::latin},    {"ru", Script::cyrillic}, {"uk", Script::cyrillic},
      {"be", Script::cyrillic}, {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek}};
  auto all = allLanguages();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rawValue(all[i]), expected[i].first);
    EXPECT_EQ(script(all[i]), expected[i].second) << expected[i].first;
    EXPECT_EQ(languageFromRawValue(expected[i].first), all[i]);
  }
  EXPECT_EQ(all.front(), Language::english);
  EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
  // Lookup is exact and case-sensitive, so uppercase, three-letter, empty and one-letter codes all
  // give no language.
  for (const char* miss : {"SR", "srp", "", "e"}) EXPECT_EQ(languageFromRawValue(miss), std::nullopt) << miss;
}

TEST(TokenLanguageFilterTest, ScriptMembership) {
  struct Case {
    std::string text;
    bool latin, cyrillic, greek;
  } cases[] = {
      {"\u2581hello", false, false, false},  // the mark itself is outside every set; callers strip it
      {"hello", true, false, false},
      {"Stra\u00dfe", true, false, false},
      {"\u0301", true, false, true},  // the combining acute is shared by Latin and Greek
      {"\u043f\u0440\u0438\u0432\u0435\u0442", false, true, false},
      {"\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1", false, false, true},
      {"\u1f00", false, false, true},
      {"7,", true, true, true},
      {"", true, true, true},
      {"a\tb", false, false, false},       // control characters match nothing
      {"\u043fa", false, false, false},     // Cyrillic with an ASCII letter
      {"\xff", false, false, false},        // malformed UTF-8
      {"\xe0\x80\x80", false, false, false},  // overlong
      {"\u4e2d", false, false, false},
  };
  // Digits, punctuation and empty text count as members of every script. A single character
  // outside the script, or a control character, rejects the whole text.
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.text, Script::latin), c.latin) << c.text;
    EXPECT_EQ(matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
    EXPECT_EQ(matches(c.text, Script::greek), c.greek) << c.text;
  }
}

// Ids 1 and 5 are Latin text, 2 and 3 are Cyrillic, 6 is Greek, and 4 is the bare word-boundary
// mark.
const std::map<int, std::string> kVocabulary = {
    {1, "\u2581the"}, {2, "\u2581\u0438"}, {3, "\u0432\u043e"}, {4, "\u2581"}, {5, "ing"}, {6, "\u2581\u03ba"}};

// Subtracting the largest logit before exponentiating keeps exp from overflowing. For logits {5,
// 2, 3, 4} and index 2 it gives e^-2 / (1 + e^-3 + e^-2 + e^-1) ≈ 0.087.
float softmaxOf(std::vector<float> logits, std::size_t index) {
  float m = -INFINITY;
  for (float l : logits) m = std::max(m, l);
  float sum = 0;
  for (float l : logits) sum += std::exp(l - m);
  return std::exp(logits[index] - m) / sum;
}

TEST(TokenLanguageFilterTest, PicksTheBestCandidateOfTheScript) {
  const std::vector<int> ids = {1, 3, 2, 5};
  const std::vector<float> logits = {5.0f, 2.0f, 3.0f, 4.0f};
  auto choice = filterTopK(ids, logits, kVocabulary, Script::cyrillic);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->tokenId, 2);  // better than id 3, while the Latin ones are rejected
  // The probability is taken over all four logits, so the rejected Latin candidates still lower
  // it.
  EXPECT_NEAR(choice->probability, softmaxOf(logits, 2), 1e-6);

  auto latin = filterTopK(ids, logits, kVocabulary, Script::latin);
  ASSERT_TRUE(latin);
  // Id 1 (logit 5) beats id 5 (logit 4), the other Latin candidate.
  EXPECT_EQ(latin->tokenId, 1);
}

TEST(TokenLanguageFilterTest, EdgeCases) {
  // Equal logits keep the earlier candidate.
  EXPECT_EQ(filterTopK(std::vector<int>{3, 2}, std::vector<float>{1.0f, 1.0f}, kVocabulary, Script::cyrillic)->tokenId,
            3);
  // A bare word boundary is always accepted.
  EXPECT_EQ(filterTopK(std::vector<int>{1, 4}, std::vector<float>{9.0f, 1.0f}, kVocabulary, Script::greek)->tokenId, 4);
  // Unknown identifiers are skipped; with nothing left there is no choice.
  EXPECT_EQ(filterTopK(std::vector<int>{99, 1}, std::vector<float>{9.0f, 1.0f}, kVocabulary, Script::cyrillic),
            std::nullopt);
  // Id 99 has the highest logit but is not in the vocabulary, so the Greek id 6 is chosen.
  EXPECT_EQ(filterTopK(std::vector<int>{99, 6}, std::vector<float>{9.0f, 1.0f}, kVocabulary, Script::greek)->tokenId,
            6);
  // Only the shorter length counts.
  EXPECT_EQ(filterTopK(std::vector<int>{1, 2}, std::vector<float>{1.0f}, kVocabulary, Script::cyrillic), std::nullopt);
  EXPECT_EQ(filterTopK(std::vector<int>{}, std::vector<float>{}, kVocabulary, Script::latin), std::nullopt);
  const float inf = std::numeric_limits<float>::infinity();
  // With an infinite maximum logit the subtraction gives NaN. The filter reports probability 0 in
  // that case, for -inf as well as +inf.
  auto allNegInf = filterTopK(std::vector<int>{1, 2}, std::vector<float>{-inf, -inf}, kVocabulary, Script::cyrillic);
  EXPECT_EQ(allNegInf, (Choice{2, 0.0f}));
  auto positiveInf = filterTopK(std::vector<int>{2}, std::vector<float>{inf}, kVocabulary, Script::cyrillic);
  EXPECT_EQ(positiveInf, (Choice{2, 0.0f}));
  auto single = filterTopK(std::vector<int>{2}, std::vector<float>{-3.0f}, kVocabulary, Script::cyrillic);
  // A single finite candidate gets e^0 / e^0 = 1.
  EXPECT_EQ(single, (Choice{2, 1.0f}));
}

TEST(StringUtilsTest, ReplaceAllScansOnceLeftToRight) {
  struct Case {
    std::string text, from, to, expected;
  };
  // The scan resumes after each inserted text, matches never overlap, and an empty pattern changes
  // nothing. In the last case only the opening mark matches.
  const std::vector<Case> cases{
      {"a...b...", "...", ", ", "a, b, "},
      {"aaa", "aa", "b", "ba"},        // never overlapping
      {"ab", "a", "aa", "aab"},        // replaced text is not searched again
      {"unchanged", "", "x", "unchanged"},
      {"", "a", "b", ""},
      {"\u00ab mot \u00bb", "\u00ab", "\u201c", "\u201c mot \u00bb"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    StringUtils::replaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
  }
}

TEST(StringUtilsTest, EditDistance) {
  using StringUtils::levenshteinDistance;
  // flaw to lawn: delete f and append n, 2 edits.
  EXPECT_EQ(levenshteinDistance("flaw", "lawn"), 2);
  EXPECT_EQ(levenshteinDistance("", "lawn"), 4);
  EXPECT_EQ(levenshteinDistance("kitten", ""), 6);
  // kitten to sitting: k→s, e→i and an appended g, 3 edits.
  EXPECT_EQ(levenshteinDistance("kitten", "sitting"), 3);
  // Characters, not bytes: a precomposed and a decomposed é are the same; an emoji with a
  // skin-tone modifier is one character.
  EXPECT_EQ(levenshteinDistance("caf\u00e9", "cafe\u0301"), 0);
  // The thumbs-up with its skin-tone modifier is one character, so replacing it with x costs 1.
  EXPECT_EQ(levenshteinDistance("\U0001F44D\U0001F3FD", "x"), 1);
  EXPECT_EQ(levenshteinDistance("\u043a\u043e\u0442", "\u043a\u0438\u0442"), 1);
  // The same distance works on any element sequence: {1,2,3} to {1,3} deletes the 2.
  EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
  EXPECT_EQ(levenshteinDistance(std::vector<std::string>{}, std::vector<std::string>{"a", "b"}), 2);
}

}  // namespace
}  // namespace sonalith
