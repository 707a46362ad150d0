/*
 * Checks the UUID type's random generation, strict parsing, byte ordering and hashing, and the
 * shortest round-trip text the float formatter produces. Random values are checked character by
 * character against the upper-case 8-4-4-4-12 layout, including the version digit and the variant
 * character, and are then parsed back to the same value. Parsing must accept only the 36-character
 * hyphenated form, in upper or lower case. The float cases pair literal values with their expected
 * text, and further values must come back unchanged when their formatted text is read again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include "Base/NumberFormat.hpp"
#include "Base/Uuid.hpp"

namespace {

using sonalith::Uuid;

// Infinity and NaN are formatted too, to check the spellings the formatter gives values that have
// no digits.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Uuid, RandomValuesAreVersionFourInUpperCaseCanonicalText) {
  std::set<std::string> seen;
  // The 200 draws go into a set, so a repeated value would leave fewer than 200 entries and fail
  // the final check.
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::random();
    const std::string text = u.text();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      // Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 layout; every other position
      // must be a digit or A to F, so lower-case output fails.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[k])) || (text[k] >= 'A' && text[k] <= 'F')) << text;
      }
    }
    // Index 14 is the first digit of the third group, the version; index 19 begins the fourth
    // group, whose top two bits are 10 for this variant, so it must be 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesTheCanonicalFormInEitherCaseOnly) {
  const auto upper = Uuid::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->text(), "0123ABCD-4567-89EF-0123-456789ABCDEF");
  EXPECT_EQ(Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef"), upper);
  // Each rejected text departs from the canonical form: empty, no hyphens, braces, a non-hex
  // letter, a hyphen moved by one place, one digit short, and a leading space in an otherwise
  // 36-character text.
  for (const char* bad : {"", "0123ABCD456789EF0123456789ABCDEF", "{0123ABCD-4567-89EF-0123-456789ABCDEF}",
                          "0123ABCD-4567-89EF-0123-456789ABCDEG", "0123ABC-D4567-89EF-0123-456789ABCDEF",
                          "0123ABCD-4567-89EF-0123-456789ABCDE", " 0123ABCD-4567-89EF-0123-456789ABCDE"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, OrdersByBytesAndHashesByValue) {
  const auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
  const auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  const auto c = *Uuid::parse("FF000000-0000-0000-0000-000000000000");
  // 0xFF and 0x100 first differ in the second-to-last byte, so b sorts after a even though a's
  // last byte is larger; c leads with 0xFF and sorts after both.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
  // The fourth element is a parsed from its own text, so equal values must hash alike and the set
  // keeps three.
  std::unordered_set<Uuid> set{a, b, c, *Uuid::parse(a.text())};
  EXPECT_EQ(set.size(), 3u);
}

TEST(FormatFloat, ShortestRoundTripText) {
  const std::pair<float, const char*> cases[] = {
      {0.65f, "0.65"}, {4.0f, "4.0"}, {0.5f, "0.5"}, {2.5f, "2.5"}, {-7.0f, "-7.0"}, {0.1f, "0.1"},
      {1e20f, "1e+20"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNaN, "nan"}, {0.0f, "0.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(sonalith::formatFloat(value), text);
  // Single precision, not the double of the same value: 0.1f is 0.100000001490116... as a double.
  EXPECT_NE(sonalith::formatDouble(0.1f), "0.1");
  // These values have no short exact decimal, so only a parse back to the identical float proves
  // the text is the shortest that round-trips.
  for (float v : {0.3f, 1.0f / 3.0f, 123456.78f, 1e-30f}) {
    EXPECT_EQ(std::stof(sonalith::formatFloat(v)), v);
  }
}

}  // namespace
