/*
 * Checks the English text normalizer on numbers, money, fractions, percentages, ordinals, years
 * and abbreviations, including the exact spaces each rewrite leaves. It also checks the
 * normalizer's word helpers on extreme and malformed input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Sonalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"

namespace {

namespace N = sonalith::LuxTtsEnglishNormalizer;

// Outputs are compared exactly, spaces included, so $5 opens with two spaces. Commas are dropped
// as grouping wherever they fall, so 12,5 reads as 125. Numbers from 1001 to 2999 read as pairs,
// except round thousands and 2000 to 2009. A 20-digit number reads as zero, and an uppercase
// ordinal suffix is left as letters.
TEST(LuxTtsNormalizerTest, ReadsNumbersMoneyAndAbbreviations) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1,000,000", " one million "},
      {"12,5", " one hundred twenty-five "},
      {"123456", " one hundred twenty-three thousand, four hundred fifty-six "},
      {"1000001", " one million, one "},
      {"£5", " five  pounds"},
      {"$5", "  five  dollars "},
      {"$1.01", "  one  dollar,  one  cent "},
      {"$0.00", " zero dollars "},
      {"$.50", "  fifty  cents "},
      {"1/2", " one half "},
      {"1/4", " one quarter "},
      {"3/4", " three quarters "},
      {"2/3", " two third "},
      {"3/5", " three fifth "},
      {"3.14", " three  point  fourteen "},
      {"50%", " fifty  percent"},
      {"3.5%", " three  point  five  percent"},
      {"21st", " twenty-first "},
      {"12th", " twelfth "},
      {"20th", " twentieth "},
      {"100th", " one hundredth "},
      {"1ST", " one ST"},
      {"2000", " two thousand "},
      {"2005", " two thousand five "},
      {"2010", " twenty ten "},
      {"2024", " twenty twenty-four "},
      {"1900", " nineteen hundred "},
      {"1905", " nineteen oh five "},
      {"1001", " ten oh one "},
      {"2999", " twenty-nine ninety-nine "},
      {"1000", " one thousand "},
      {"3000", " three thousand "},
      {"12345678901234567890", " zero "},
      {"-5", "- five "},
      {"Mr. and Mrs.", "mister. and misess."},
      {"Main St.", "Main saint."},
      {"Drs said", "doctors said"},
      {"Wait... what", "Wait\u2026 what"},
      {"\u201CHi\u201D\uFF0C", "\"Hi\","},
      {"plain words, nothing else", "plain words, nothing else"},
  };
  for (const auto& c : cases) EXPECT_EQ(N::normalize(c.in), c.out) << c.in;
}

TEST(LuxTtsNormalizerTest, CardinalsOfTheExtremes) {
  EXPECT_EQ(N::cardinalWords(-42), "minus forty-two");
  // The most negative int64, whose magnitude has no positive int64, is still read out in full.
  EXPECT_EQ(N::cardinalWords(std::numeric_limits<int64_t>::min()),
            "minus nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, "
            "thirty-six billion, eight hundred fifty-four million, seven hundred seventy-five thousand, "
            "eight hundred eight");
  // With two dots the amount is left as written, and with one dot the parts stay as digits around
  // dollar and cents.
  EXPECT_EQ(N::expandDollars("1.2.3"), " 1.2.3 dollars ");
  EXPECT_EQ(N::expandDollars("1.5"), " 1 dollar, 5 cents ");
  EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
  EXPECT_EQ(N::ordinalize("zero"), "zeroth");
  // st is not a number word and comes back unchanged.
  EXPECT_EQ(N::ordinalWords("st"), "st");
}

}  // namespace
