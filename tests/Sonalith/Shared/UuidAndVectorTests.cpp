/*
 * Tests the UUID value type: random generation, strict parsing, uppercase text, byte ordering and
 * hashing. It also tests shortest round-trip float formatting and two vector operations, L2
 * normalization with a norm floor and log-sum-exp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include "Sonalith/Shared/NumberFormat.hpp"
#include "Sonalith/Shared/Uuid.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace {

using sonalith::Uuid;
namespace VDSPOperations = sonalith::VDSPOperations;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Uuid, RandomValuesAreVersionFourInUpperCaseCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::random();
    const std::string text = u.text();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      // Hyphens separate the groups of 8, 4, 4, 4 and 12 characters; every other character is a
      // digit or an uppercase A to F.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[k])) || (text[k] >= 'A' && text[k] <= 'F')) << text;
      }
    }
    // Character 14 carries the version 4, and character 19 the variant, one of 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  // 200 draws must give 200 distinct values.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesTheCanonicalFormInEitherCaseOnly) {
  const auto upper = Uuid::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->text(), "0123ABCD-4567-89EF-0123-456789ABCDEF");
  EXPECT_EQ(Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef"), upper);
  // Each rejected string breaks one rule: it is empty, has no hyphens, has braces, contains the
  // non-hex G, has a hyphen moved, is one digit short, or has a leading space.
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
  // Comparison runs over the bytes from the first, so ...00FF sorts before ...0100.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
  std::unordered_set<Uuid> set{a, b, c, *Uuid::parse(a.text())};
  // The parsed copy of a equals a and hashes the same, so the set keeps 3 values.
  EXPECT_EQ(set.size(), 3u);
}

TEST(FormatFloat, ShortestRoundTripText) {
  const std::pair<float, const char*> cases[] = {
      {0.65f, "0.65"}, {4.0f, "4.0"}, {0.5f, "0.5"}, {2.5f, "2.5"}, {-7.0f, "-7.0"}, {0.1f, "0.1"},
      {1e20f, "1e+20"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNaN, "nan"}, {0.0f, "0.0"},
  };
  // Output is the shortest text that reads back as the same float. Whole numbers keep ".0", and
  // 1e20 takes exponent form.
  for (const auto& [value, text] : cases) EXPECT_EQ(sonalith::formatFloat(value), text);
  // Single precision, not the double of the same value: 0.1f is 0.100000001490116... as a double.
  EXPECT_NE(sonalith::formatDouble(0.1f), "0.1");
  for (float v : {0.3f, 1.0f / 3.0f, 123456.78f, 1e-30f}) {
    // Each printed value parses back to the identical float.
    EXPECT_EQ(std::stof(sonalith::formatFloat(v)), v);
  }
}

TEST(VDSPOperations, L2NormalizeRows) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},  // the norm floor of 1e-12 keeps zeros at zero
      {{-2}, {-1}},
  };
  for (const auto& c : cases) {
    const auto out = VDSPOperations::l2Normalize(c.in);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
  }
}

TEST(VDSPOperations, L2NormalizeMultipliesByTheReciprocalAndFloorsTheNorm) {
  // Every element is x × (1 / norm), bit for bit, not x / norm.
  const std::vector<float> x{0.3f, 0.7f, 1.1f, -2.9f, 5.3f};
  float s = 0;
  for (float v : x) s += v * v;
  // The reference scale is computed the same way, so exact equality is expected.
  const float scale = 1.0f / std::sqrt(s);
  const auto out = VDSPOperations::l2Normalize(x);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], x[i] * scale);

  // Below the floor the vector is scaled by 1e12 and stays shorter than one.
  const std::vector<float> tiny{1e-14f, 0.0f};
  const auto t = VDSPOperations::l2Normalize(tiny);
  // The norm 1e-14 is raised to the floor of 1e-12, so the result is 1e-14 × 1e12 = 0.01.
  EXPECT_NEAR(t[0], 1e-14f * (1.0f / 1e-12f), 1e-6f);
  EXPECT_LT(t[0], 0.5f);

  // A NaN makes the norm NaN, which spreads to every element.
  const auto n = VDSPOperations::l2Normalize(std::vector<float>{1, kNaN, 2});
  for (float v : n) EXPECT_TRUE(std::isnan(v));
}

TEST(VDSPOperations, LogSumExpRows) {
  // An empty input gives -inf.
  EXPECT_EQ(VDSPOperations::logSumExp({}), -kInf);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{2.5f}), 2.5f);
  // Subtracting the maximum keeps exp(1000) from overflowing, giving 1000 + ln 2.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f));
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{-1, 0, 1}), std::log(std::exp(-1.f) + 1 + std::exp(1.f)),
              1e-6);
  // exp(-inf) adds nothing, so the result is that of 0 alone.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-kInf, 0}), 0.0f);
  // With a maximum of -inf, -inf minus -inf is NaN.
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{-kInf, -kInf})));
  // A NaN after the first element never becomes the maximum, but it still reaches the sum.
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{0, kNaN})));
}

}  // namespace
