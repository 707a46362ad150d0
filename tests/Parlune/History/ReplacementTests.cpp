/*
 * Tests Replacement, an edit script of offset, length and text in UTF-16 units on token
 * boundaries. between builds the script from two texts, and apply replays it onto the old one.
 * Tokens are runs of letters and digits, single punctuation marks and spaces, line breaks with
 * \r\n as one, and emoji with their modifiers. Combining marks stay in their word.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "Parlune/History/Replacement.hpp"
#include "Base/TextUnits.hpp"

namespace parlune {
namespace {

using R = std::vector<Replacement>;

struct DiffCase {
  const char* name;
  std::string oldText;
  std::string newText;
  R expected;
};

class ReplacementDiffTable : public ::testing::TestWithParam<DiffCase> {};

TEST_P(ReplacementDiffTable, BetweenAndBack) {
  const DiffCase& c = GetParam();
  const R got = Replacement::between(c.oldText, c.newText);
  EXPECT_EQ(got, c.expected) << c.name;
  // Only a non-empty script is applied here: a normalization-only change yields no edits, so apply
  // would return the old bytes, not the new.
  if (!c.expected.empty()) {
    EXPECT_EQ(Replacement::apply(got, c.oldText), c.newText) << c.name;
  }
}

// Offsets count UTF-16 units. The thumbs-up is 2 units, so okay starts at 3, or at 5 with a skin
// tone; e plus a combining mark makes cafe 5 units, so okay starts at 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacementDiffTable,
    ::testing::Values(
        DiffCase{"word", "I like cats", "I love cats", {{2, 4, "love"}}},
        DiffCase{"punctuation", "hello world", "Hello, world!", {{0, 5, "Hello,"}, {11, 0, "!"}}},
        DiffCase{"emoji counts two units", "\U0001F44D ok", "\U0001F44D okay", {{3, 2, "okay"}}},
        DiffCase{"skin-toned emoji is one token of four units", "\U0001F44D\U0001F3FD ok", "\U0001F44D\U0001F3FD okay",
                 {{5, 2, "okay"}}},
        DiffCase{"emoji replaced", "go \U0001F600 now", "go \U0001F44D now", {{3, 2, "\U0001F44D"}}},
        DiffCase{"combining mark stays in its word", "cafe\u0301 ok", "cafe\u0301 okay", {{6, 2, "okay"}}},
        DiffCase{"combining mark added to a word", "cafe ok", "cafe\u0301 ok", {{0, 4, "cafe\u0301"}}},
        DiffCase{"insert into empty", "", "Hi", {{0, 0, "Hi"}}},
        DiffCase{"remove all", "Hi", "", {{0, 2, ""}}},
        DiffCase{"normalization only", "caf\u00E9", "cafe\u0301", {}},
        DiffCase{"equal", "same text", "same text", {}},
        DiffCase{"each line break a token", "a\n\nb", "a\nx\nb", {{2, 0, "x"}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other byte becomes an
      // underscore.
      std::string n = info.param.name;
      for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Replacement, Tokens) {
  using V = std::vector<std::string>;
  // The apostrophe splits it's into three tokens, each space is a token of its own, \r\n is one,
  // and 2x stays one run.
  EXPECT_EQ(Replacement::tokens("it's  ok\r\n\U0001F44D2x"), (V{"it", "'", "s", " ", " ", "ok", "\r\n", "\U0001F44D", "2x"}));
  EXPECT_EQ(Replacement::tokens(""), V{});
}

TEST(Replacement, ApplyFitsWhatItCanAndNeverFails) {
  // The second edit starts inside the first's span of 0 to 3 and is dropped. Edits past the end,
  // negative ones, and ones large enough to overflow offset plus length are dropped too. An
  // insertion exactly at the end is kept.
  EXPECT_EQ(Replacement::apply({{0, 3, "A"}, {2, 1, "B"}}, "xyz"), "A");
  EXPECT_EQ(Replacement::apply({{2, 5, "Q"}}, "abc"), "abc");
  EXPECT_EQ(Replacement::apply({}, "abc"), "abc");
  EXPECT_EQ(Replacement::apply({{-1, 1, "Q"}, {1, -1, "Q"}}, "abc"), "abc");
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Replacement::apply({{big, 1, "Q"}, {1, big, "Q"}}, "abc"), "abc");
  EXPECT_EQ(Replacement::apply({{3, 0, "!"}}, "abc"), "abc!");
}

// Random edits over words, spaces, emoji and combining marks: the script rebuilds the new text
// and keeps its shape (rising offsets, stretches apart and inside the old text).
TEST(Replacement, RandomEditsRoundTrip) {
  const std::vector<std::string> pieces = {"a", "bc", " ", "\n", ",", "\U0001F44D", "e\u0301", "\U0001F44D\U0001F3FD", "9"};
  // The fixed seed makes the 400 rounds the same on every run. Each edit must start past the
  // previous end, change something, end within the old text, and start on a boundary that
  // byteOffsetOfUtf16 can map.
  std::mt19937 rng(12345);
  auto randomText = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string a = randomText(), b = randomText();
    const R reps = Replacement::between(a, b);
    ASSERT_EQ(Replacement::apply(reps, a), a == b ? a : b) << a << " -> " << b;
    int64_t lastEnd = -1;
    for (const auto& r : reps) {
      EXPECT_GT(r.offset, lastEnd);
      EXPECT_TRUE(r.length > 0 || !r.text.empty());
      lastEnd = r.offset + r.length;
      EXPECT_LE(lastEnd, static_cast<int64_t>(sonalith::utf16Length(a)));
      EXPECT_TRUE(sonalith::byteOffsetOfUtf16(a, static_cast<size_t>(r.offset)).has_value());
    }
  }
}

}  // namespace
}  // namespace parlune

namespace parlune {
namespace {

// Two long, entirely different texts: no quadratic memory blow-up, still one faithful edit.
TEST(Replacement, HugeDifferenceFallsBackToOneEdit) {
  std::string a = "Start ", b = "Start ";
  for (int i = 0; i < 5000; ++i) {
    a += "x" + std::to_string(i) + " ";
    b += "y" + std::to_string(i) + ",";
  }
  a += "end";
  b += "end";
  // Only the shared prefix and end differ from nothing, so a single edit is expected, starting
  // after the 6 units of Start and its space.
  const auto reps = Replacement::between(a, b);
  EXPECT_EQ(Replacement::apply(reps, a), b);
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].offset, 6);
}

}  // namespace
}  // namespace parlune
