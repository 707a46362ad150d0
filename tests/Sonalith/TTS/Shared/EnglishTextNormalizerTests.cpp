// The English normalizer's seven rewrites, its use of the normalizer layer (faked: changed,
// unchanged, nothing) and the per-language wrapper.
#include <gtest/gtest.h>

#include <string>

#include "Platform/TextNormalizer/FakeTextNormalizerLibrary.hpp"
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"

namespace {

using sonalith::EnglishTextNormalizer;
using sonalith::NemoTextNormalizer;
using Language = NemoTextNormalizer::Language;

// Calls the rewrites directly, without the layer: times with am or pm, decades, decimals,
// ordinals, leading zeros, years and plain counts, plus inputs each pattern must refuse and leave
// as written.
TEST(EnglishTextNormalizerTest, SevenRewrites) {
  // The refusals show each pattern's limits: 13:05 pm has an hour past 12, 7:5 pm a one-digit
  // minute, 1995s and 00s no readable decade, 21th, 1nd and 21ST a suffix that does not fit, 1,000
  // a comma, 1.2.3 two points, and A4 and mp3 digits glued to letters.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"at 7:05 PM", "at seven oh five p m"},
      {"at 7:05pm", "at seven oh five p m"},
      {"at 7:05 p.m. today", "at seven oh five p m today"},
      {"at 7:05 P.M", "at seven oh five p m"},
      {"10:30 am", "ten thirty a m"},
      {"13:05 pm", "13:05 pm"},
      {"7:5 pm", "7:5 pm"},
      {"the 1990s", "the nineteen nineties"},
      {"the '80s", "the eighties"},
      {"1995s and 00s", "1995s and 00s"},
      {"pi is 3.14", "pi is three point one four"},
      {"1.2.3", "1.2.3"},
      {"21st 22nd 23rd 11th 12th 13th 111th",
       "twenty first twenty second twenty third eleventh twelfth thirteenth one hundred eleventh"},
      {"21th 1nd 21ST", "21th 1nd 21ST"},
      {"agent 007", "agent zero zero seven"},
      {"in 1999", "in nineteen ninety nine"},
      {"in 2100", "in two thousand one hundred"},
      {"at 3pm", "at three p m"},
      {"at 3:00 P.M.", "at three p m"},
      {"I have 1234 apples", "I have one thousand two hundred thirty four apples"},
      {"1000", "one thousand"},
      {"in 1000", "in one thousand"},
      {"0999", "zero nine nine nine"},
      {"1,000 and 12:30", "1,000 and 12:30"},
      {"A4 mp3", "A4 mp3"},
      {"42 cats", "forty two cats"},
      {"no numbers", "no numbers"},
  };
  // 1999 after "in" reads as a year, but 2100 in the same place reads as a count, as do 1000 and
  // 1234. 0999 and 007, with their leading zero, are spelled digit by digit.
  for (const Case& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalize(c.input), c.expected) << c.input;
}

// Years, leading zeros, telephone numbers and glued times are read before the layer sees the
// text; whatever the layer leaves in digits is read after it.
TEST(EnglishTextNormalizerTest, RewritesRunAroundTheLayer) {
  // The checks after the loop expect the fake's outstanding and badReleases counts to be zero
  // across all three cases, the null answer included.
  platform::FakeTextNormalizerLibrary fake;
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nothing: the layer answers null
    const char* expected;
  } cases[] = {
      {"digits in the answer are read", "in 2 thousand", "in two thousand"},
      {"the answer without digits stands", "in nineteen ninety nine", "in nineteen ninety nine"},
      {"no answer keeps the text read before", std::nullopt, "in nineteen ninety nine"},
  };
  for (const Case& c : cases) {
    // The fake answers null only for the case without an answer. Otherwise the lambda returns that
    // case's text. It captures c by reference, which holds because the call happens within the
    // same iteration.
    fake.setAnswersNull(!c.answer);
    fake.setAnswer([&](std::string_view, std::string_view) { return c.answer.value_or(""); });
    // The year is read before the layer is called. So with a null answer the pre-read text is the
    // result, and digits the layer hands back, as in "2 thousand", are read afterwards.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend("in 1999", fake.library()), c.expected) << c.name;
  }
  EXPECT_EQ(fake.outstanding(), 0u);
  EXPECT_EQ(fake.badReleases(), 0u);
  ASSERT_FALSE(fake.conversions().empty());
  EXPECT_EQ(fake.conversions().front().function, "tnNormalizeSentence");
  // The first recorded call is tnNormalizeSentence, and its argument already has the year spelled
  // out, showing the pre-layer rewrites ran first.
  EXPECT_EQ(fake.conversions().front().arguments.at(0), "in nineteen ninety nine");
}

// Through our own layer, as the synthesizers call it.
TEST(EnglishTextNormalizerTest, ReadsNumbersTheWayTheyAreSaid) {
  // With no library argument the call takes the full path the synthesizers use. It covers
  // currency, percentages, dates and telephone numbers as well as years and times.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"The 1990s had 3 cats.", "The nineteen nineties had three cats."},
      {"It was 1999.", "It was nineteen ninety nine."},
      {"Flight 007", "Flight zero zero seven"},
      {"Room 0999 at 7:05pm", "Room zero nine nine nine at seven oh five p m"},
      {"Call 555-1234", "Call five five five one two three four"},
      {"Call (555) 123-4567 now.", "Call five five five one two three four five six seven now."},
      {"It costs $5.", "It costs five dollars."},
      {"We met at 7:05 pm.", "We met at seven oh five p m."},
      {"On January 5, 2024 we left.", "On January fifth, twenty twenty four we left."},
      {"It rose 5% in 2020.", "It rose five percent in twenty twenty."},
  };
  for (const Case& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(c.input), c.expected) << c.input;
}

// As an English speaker reads them, through our own layer: times on the hour, numeric dates,
// telephone numbers, signs, four-digit counts against years, and numbers past the 64-bit range.
TEST(EnglishTextNormalizerTest, ReadsTheFormsSpeakersReadOutLoud) {
  // The two slash dates 12/25/2024 and 25/12/2024 give the same day whichever field holds the
  // value above 12, while 1/2/2000 reads month first. Four-digit numbers read as counts (1234,
  // 1500, 2000 people) or as years (1905, 1776, 1066 AD, 1914 to 1918).
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Meet at 3pm.", "Meet at three p m."},
      {"Meet at 3 pm.", "Meet at three p m."},
      {"Open 11am to 5 p.m. daily", "Open eleven a m to five p m daily"},
      {"Meet at 3:00pm or 10:30am.", "Meet at three p m or ten thirty a m."},
      {"Due 12/25/2024.", "Due December twenty fifth, twenty twenty four."},
      {"Due 2024-12-25.", "Due December twenty fifth, twenty twenty four."},
      {"Due 25/12/2024.", "Due December twenty fifth, twenty twenty four."},
      {"On 1/2/2000 we met.", "On January second, two thousand we met."},
      {"On January 1, 2000 we met.", "On January first, two thousand we met."},
      {"Call 1-800-555-0199.", "Call one eight zero zero five five five zero one nine nine."},
      {"Call 555.123.4567.", "Call five five five one two three four five six seven."},
      {"Call +1 (800) 555-0199.", "Call one eight zero zero five five five zero one nine nine."},
      {"It fell -$5 today.", "It fell minus five dollars today."},
      {"Add +5 now.", "Add plus five now."},
      {"It is \u22125 outside.", "It is minus five outside."},
      {"It is -5 outside.", "It is minus five outside."},
      {"The score was 3-2.", "The score was three-two."},
      {"I have 1234 apples.", "I have one thousand two hundred thirty-four apples."},
      {"between 1500 and 2000 people", "between one thousand five hundred and two thousand people"},
      {"1000", "one thousand"},
      {"in 2000", "in two thousand"},
      {"in 1905", "in nineteen oh five"},
      {"the 1990s", "the nineteen nineties"},
      {"It was 1999.", "It was nineteen ninety nine."},
      {"the year 1776", "the year seventeen seventy six"},
      {"from 1914 to 1918", "from nineteen fourteen to nineteen eighteen"},
      {"the war (1939\u20131945)", "the war (nineteen thirty nine\u2013nineteen forty five)"},
      {"1066 AD", "ten sixty six AD"},
      {"pre-1990 rules", "pre-nineteen ninety rules"},
      {"There were 12345678901234567890 stars.",
       "There were twelve quintillion three hundred forty five quadrillion six hundred seventy eight trillion nine "
       "hundred one billion two hundred thirty four million five hundred sixty seven thousand eight hundred ninety "
       "stars."},
  };
  // On this path 1234 reads with a hyphen in thirty-four, while the direct normalize call in the
  // first test gives thirty four.
  for (const Case& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(c.input), c.expected) << c.input;
}

// Seconds, amounts with a scale, fractions, ranges, dialled numbers, the number sign and
// abbreviated months, as an English speaker reads them.
TEST(EnglishTextNormalizerTest, ReadsSecondsScalesFractionsRangesAndSigns) {
  // 1/2 and 3/4 read as fractions, yet 24/7 keeps its slash. 911 and 411 are spelled digit by
  // digit, while "Call 100 people" stays a count. Dec. expands to December with a hyphenated
  // ordinal.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"The timer read 10:30:45.", "The timer read ten thirty and forty five seconds."},
      {"It ended at 7:05:09 pm.", "It ended at seven oh five and nine seconds p m."},
      {"It raised $2.5 million.", "It raised two point five million dollars."},
      {"It lost -$1.2 million.", "It lost minus one point two million dollars."},
      {"Add 1/2 cup of milk.", "Add one half cup of milk."},
      {"Use 3/4 of it.", "Use three quarters of it."},
      {"It takes 3 1/2 hours.", "It takes three and a half hours."},
      {"Read pages 5\u201310.", "Read pages five to ten."},
      {"Dial 911 now.", "Dial nine one one now."},
      {"Call 411.", "Call four one one."},
      {"We're #1!", "We're number one!"},
      {"Due Dec. 25, 2024.", "Due December twenty-fifth, twenty twenty four."},
      {"Open 24/7.", "Open twenty four/seven."},
      {"Call 100 people.", "Call one hundred people."},
  };
  for (const Case& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(c.input), c.expected) << c.input;
}

// Text containing a NUL byte is never passed to the library. The rewrites still run on both sides
// of it, and the per-language normalize returns the text as given rather than the fake's "cut
// short".
TEST(EnglishTextNormalizerTest, TextWithNulIsNotHandedToTheLayer) {
  platform::FakeTextNormalizerLibrary fake;
  fake.setAnswer([](std::string_view, std::string_view) { return std::string("cut short"); });
  // Lengths are given explicitly so the strings keep the NUL and the text after it; 17 and 41 both
  // count that byte.
  std::string text("in 1999\0 and 2000", 17);
  std::string expected("in nineteen ninety nine\0 and two thousand", 41);
  EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text, fake.library()), expected);
  // No conversion was recorded, so the fake's answer was never used.
  EXPECT_TRUE(fake.conversions().empty());
  EXPECT_EQ(NemoTextNormalizer::normalize(text, Language::english, fake.library()), text);
}

// The fake prefixes "spoken " to whatever it receives, so only the English output carries the
// prefix. Spanish and French come back spelled without the library, and the other languages come
// back unchanged.
TEST(NemoTextNormalizerTest, AnswersPerLanguage) {
  platform::FakeTextNormalizerLibrary fake;
  fake.setAnswer([](std::string_view, std::string_view input) { return "spoken " + std::string(input); });
  struct Case {
    Language language;
    const char* input;
    const char* expected;
  } cases[] = {
      {Language::english, "3 cats", "spoken 3 cats"},
      {Language::spanish, "tengo 21 gatos", "tengo veintiún gatos"},
      {Language::french, "j'ai 21 chats", "j'ai vingt-et-un chats"},
      {Language::spanish, "sin números", "sin números"},
      {Language::mandarin, "3 只猫", "3 只猫"},
      {Language::japanese, "猫が3匹", "猫が3匹"},
      {Language::german, "3 Katzen", "3 Katzen"},
      {Language::hindi, "3 बिल्लियाँ", "3 बिल्लियाँ"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NemoTextNormalizer::normalize(c.input, c.language, fake.library()), c.expected)
        << NemoTextNormalizer::rawValue(c.language);
  // Exactly one recorded conversion means only the English case reached the library, and nothing
  // it returned is left outstanding.
  EXPECT_EQ(fake.conversions().size(), 1u);
  EXPECT_EQ(fake.outstanding(), 0u);

  fake.setAnswersNull(true);
  // With a null answer the English text comes back as given.
  EXPECT_EQ(NemoTextNormalizer::normalize("3 cats", Language::english, fake.library()), "3 cats");
}

// Prices, thousands and clock times as Spanish and French write them.
TEST(NemoTextNormalizerTest, SpanishAndFrenchNumbers) {
  // These cases are spelled without the library; the final check shows the fake recorded no call
  // for any of them.
  platform::FakeTextNormalizerLibrary fake;
  struct Case {
    Language language;
    const char* input;
    const char* expected;
  } cases[] = {
      {Language::spanish, "pagué 15,50 euros", "pagué quince euros con cincuenta"},
      {Language::spanish, "cuesta 3,05", "cuesta tres coma cero cinco"},
      {Language::spanish, "1.000 libros", "mil libros"},
      {Language::spanish, "2 500 000 personas", "dos millones quinientas mil personas"},
      {Language::spanish, "1.250,75 pesos", "mil doscientos cincuenta coma setenta y cinco pesos"},
      {Language::spanish, "Son las 10:30.", "Son las diez y media."},
      {Language::spanish, "Es la 1:15", "Es la una y cuarto"},
      {Language::spanish, "a las 9:05", "a las nueve y cinco"},
      {Language::spanish, "a las 18:00", "a las dieciocho"},
      {Language::french, "1 000 livres", "mille livres"},
      {Language::french, "1.000 livres", "mille livres"},
      {Language::french, "10h30", "dix heures trente"},
      {Language::french, "à 10 h 30", "à dix heures trente"},
      {Language::french, "à 1h05", "à une heure cinq"},
      {Language::french, "à 8h", "à huit heures"},
      {Language::french, "à 14:45", "à quatorze heures quarante-cinq"},
      {Language::french, "il coûte 15,50 €", "il coûte quinze euros cinquante"},
      {Language::french, "2 hommes", "deux hommes"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NemoTextNormalizer::normalize(c.input, c.language, fake.library()), c.expected) << c.input;
  EXPECT_TRUE(fake.conversions().empty());
}

TEST(NemoTextNormalizerTest, LanguageCodesAndInitialisms) {
  // Each of the seven codes maps to a language and back to the same code.
  for (const char* code : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
    auto language = NemoTextNormalizer::languageFromRawValue(code);
    ASSERT_TRUE(language) << code;
    EXPECT_EQ(NemoTextNormalizer::rawValue(*language), code);
  }
  // Matching is case-sensitive, so "EN" is not recognised.
  EXPECT_FALSE(NemoTextNormalizer::languageFromRawValue("EN"));
  // The letter-name override set holds exactly the two initialisms AI and US.
  EXPECT_EQ(sonalith::EnglishInitialisms::letterNameOverrides(), (std::set<std::string, std::less<>>{"AI", "US"}));
}

}  // namespace
