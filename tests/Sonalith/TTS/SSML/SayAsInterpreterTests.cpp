// The say-as reading per kind, with the fallbacks each kind has for content it cannot read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

namespace {

using sonalith::SayAsInterpreter;

// A case names the kind, the content, an optional format with {} meaning none, and the exact
// expected reading.
struct Case {
  const char* kind;
  const char* content;
  std::optional<const char*> format;
  const char* expected;
};

// Turns the optional C string into the optional string_view that interpret takes, and labels each
// failure with the kind, content and format.
void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::optional<std::string_view> format;
    if (c.format) format = *c.format;
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, format), c.expected)
        << c.kind << " '" << c.content << "' format " << (c.format ? *c.format : "none");
  }
}

// Grouping commas and surrounding spaces are dropped, and a sign is spoken, with U+2212 read as
// minus; the kind name is matched ignoring case and surrounding spaces, and number reads the same
// way. 3.5 reads as thirty-five, so the dot is no decimal point. Content that is not a signed
// digit string comes back trimmed but otherwise as is. Zero groups are skipped, as in one
// sextillion seven, and leading zeros are ignored.
TEST(SayAsInterpreterTest, Cardinal) {
  expectAll({
      {"cardinal", "1,234", {}, "one thousand two hundred thirty-four"},
      {"cardinal", "-5", {}, "minus five"},
      {"cardinal", "+5", {}, "plus five"},
      {"cardinal", " +1,000 ", {}, "plus one thousand"},
      {"number", "0", {}, "zero"},
      {"cardinal", "3.5", {}, "thirty-five"},
      {"cardinal", " 5-3 ", {}, "5-3"},
      {"cardinal", " abc ", {}, "abc"},
      {"cardinal", "", {}, ""},
      // Past the 64-bit range the groups of three are named as far as the names go.
      {"cardinal", "12345678901234567890", {}, "twelve quintillion three hundred forty-five quadrillion six hundred "
                                                 "seventy-eight trillion nine hundred one billion two hundred thirty-four "
                                                 "million five hundred sixty-seven thousand eight hundred ninety"},
      {"cardinal", "-12345678901234567890", {}, "minus twelve quintillion three hundred forty-five quadrillion six "
                                                  "hundred seventy-eight trillion nine hundred one billion two hundred "
                                                  "thirty-four million five hundred sixty-seven thousand eight hundred "
                                                  "ninety"},
      {"cardinal", "1,000,000,000,000,000,000,007", {}, "one sextillion seven"},
      {"cardinal", "0000100000000000000000000000", {}, "one hundred sextillion"},
      {"cardinal", "1000000000000000000000000000000000000000000000000000000000000000", {}, "one vigintillion"},
      {"cardinal", "\u22125", {}, "minus five"},
      // From 10^18 up the words are still words, not grouped digits.
      {"cardinal", "1000000000000000000", {}, "one quintillion"},
      {"cardinal", "999999999999999999", {}, "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion "
                                               "nine hundred ninety-nine billion nine hundred ninety-nine million "
                                               "nine hundred ninety-nine thousand nine hundred ninety-nine"},
      {"cardinal", "2000000000000000005", {}, "two quintillion five"},
      {"cardinal", "9223372036854775807", {}, "nine quintillion two hundred twenty-three quadrillion three hundred "
                                                "seventy-two trillion thirty-six billion eight hundred fifty-four "
                                                "million seven hundred seventy-five thousand eight hundred seven"},
      {"cardinal", "-9223372036854775808", {}, "minus nine quintillion two hundred twenty-three quadrillion three "
                                                 "hundred seventy-two trillion thirty-six billion eight hundred "
                                                 "fifty-four million seven hundred seventy-five thousand eight hundred "
                                                 "eight"},
      {" CARDINAL ", " 7 ", {}, "seven"},
  });
}

// Past the last name a number is read digit by digit.
TEST(SayAsInterpreterTest, CardinalPastTheScaleNames) {
  // 10^63 still reads as one vigintillion in the cardinal cases, but 10^66 has 67 digits and comes
  // back as 67 digit names.
  const std::string digits = "1" + std::string(66, '0');
  std::string expected = "one";
  for (int i = 0; i < 66; ++i) expected += " zero";
  EXPECT_EQ(SayAsInterpreter::interpret(digits, "cardinal"), expected);
}

// Only the last word takes the ordinal form, so 101 is one hundred first and a round number ends
// in its scale word, as in one thousandth. Tens join with a hyphen, the teens have their own
// forms, a sign is read as minus, and content that is no number comes back trimmed.
TEST(SayAsInterpreterTest, Ordinal) {
  expectAll({
      {"ordinal", "1", {}, "first"},
      {"ordinal", "12", {}, "twelfth"},
      {"ordinal", "20", {}, "twentieth"},
      {"ordinal", "21", {}, "twenty-first"},
      {"ordinal", "22", {}, "twenty-second"},
      {"ordinal", "23", {}, "twenty-third"},
      {"ordinal", "45", {}, "forty-fifth"},
      {"ordinal", "100", {}, "one hundredth"},
      {"ordinal", "101", {}, "one hundred first"},
      {"ordinal", "111", {}, "one hundred eleventh"},
      {"ordinal", "112", {}, "one hundred twelfth"},
      {"ordinal", "113", {}, "one hundred thirteenth"},
      {"ordinal", "0", {}, "zeroth"},
      {"ordinal", "1000", {}, "one thousandth"},
      {"ordinal", "1000000000000000000", {}, "one quintillionth"},
      {"ordinal", "3000000000000000002", {}, "three quintillion second"},
      {"ordinal", "-3", {}, "minus third"},
      {"ordinal", "\u221221", {}, "minus twenty-first"},
      {"ordinal", " x ", {}, "x"},
  });
}

// Four-digit years read as two pairs, with oh before a single-digit second pair and hundred after
// a round century; 2000, 2005 and whole thousands read as cardinals, as do 999 and 10000, and
// other content is returned untouched, spaces included. digits and telephone name each digit and
// drop everything else, leaving nothing for abc; characters and spell-out put a space between
// characters, so the space in a b becomes three.
TEST(SayAsInterpreterTest, YearDigitsTelephoneCharacters) {
  expectAll({
      {"year", "2000", {}, "two thousand"},
      {"year", "2005", {}, "two thousand five"},
      {"year", "1000", {}, "one thousand"},
      {"year", "3000", {}, "three thousand"},
      {"year", "1066", {}, "ten sixty-six"},
      {"year", "2010", {}, "twenty ten"},
      {"year", "1984", {}, "nineteen eighty-four"},
      {"year", "1905", {}, "nineteen oh five"},
      {"year", "1900", {}, "nineteen hundred"},
      {"year", "2100", {}, "twenty-one hundred"},
      {"year", "999", {}, "nine hundred ninety-nine"},
      {"year", "10000", {}, "ten thousand"},
      {"year", " soon ", {}, " soon "},
      {"digits", "555-1234", {}, "five five five one two three four"},
      {"digits", "abc", {}, ""},
      {"telephone", "555-1234", {}, "five five five one two three four"},
      {"telephone", "abc", {}, ""},
      {"characters", "ABC", {}, "A B C"},
      {"spell-out", "a b", {}, "a   b"},
      {"characters", "", {}, ""},
      {"unknown", " as is ", {}, " as is "},
  });
}

// Without a format a date is month/day/year, and so is an unknown format such as xyz; format
// letters are matched ignoring case. The month is named, the day is read as an ordinal and the
// year as a year. A date the order cannot read comes back as written: a month of 13, a two-part
// date with no md or dm format, or a year-first date without ymd.
TEST(SayAsInterpreterTest, Date) {
  expectAll({
      {"date", "12/25/2024", {}, "December twenty-fifth twenty twenty-four"},
      {"date", "25.12.2024", "dmy", "twenty-fifth December twenty twenty-four"},
      {"date", "2024-12-25", "ymd", "twenty twenty-four December twenty-fifth"},
      {"date", "2024-12-25", {}, "2024-12-25"},
      {"date", "13/01/2024", {}, "13/01/2024"},
      {"date", "12/25", {}, "12/25"},
      {"date", "12/25", "md", "December twenty-fifth"},
      {"date", "25/12", "dm", "twenty-fifth December"},
      {"date", "12/25/2024", "xyz", "December twenty-fifth twenty twenty-four"},
      {"date", "25.12.2024", "DMY", "twenty-fifth December twenty twenty-four"},
      {"date", "1999", "y", "nineteen ninety-nine"},
      {"date", "3", "m", "March"},
      {"date", "3", "d", "third"},
      {"date", "tomorrow", {}, "tomorrow"},
  });
}

// A clock time reads the hour, then the minutes, with oh before a single-digit minute and o'clock
// for :00; seconds follow after and, singular for one and left out when zero. A PM suffix makes
// the time unreadable, so it is returned as written. Minutes and seconds marked with ' and " read
// as a duration, with minute in the singular for one and zero minutes left out.
TEST(SayAsInterpreterTest, TimeAndDuration) {
  expectAll({
      {"time", "14:30", {}, "fourteen thirty"},
      {"time", "9:05", {}, "nine oh five"},
      {"time", "12:00", {}, "twelve o'clock"},
      {"time", "7:45:30", {}, "seven forty-five and thirty seconds"},
      {"time", "10:30:45", {}, "ten thirty and forty-five seconds"},
      {"time", "10:00:01", {}, "ten o'clock and one second"},
      {"time", "10:30:00", {}, "ten thirty"},
      {"time", "3:05 PM", {}, "3:05 PM"},
      {"time", "5'30\"", {}, "five minutes thirty seconds"},
      {"time", "1'", {}, "one minute"},
      {"time", "0'45\"", {}, "forty-five seconds"},
      {"time", "noon", {}, "noon"},
  });
}

// The numerator is read as a cardinal and the denominator as an ordinal, plural unless the
// numerator is 1, with half and quarter for 2 and 4; zero takes the plural. A whole part before a
// space or '+' is joined with and, a minus goes first, and spaces around the slash are allowed. A
// zero denominator, a second slash or no slash leaves the content as written.
TEST(SayAsInterpreterTest, Fraction) {
  expectAll({
      {"fraction", "1/2", {}, "one half"},
      {"fraction", "3/4", {}, "three quarters"},
      {"fraction", "1/4", {}, "one quarter"},
      {"fraction", "2/3", {}, "two thirds"},
      {"fraction", "1/3", {}, "one third"},
      {"fraction", "5/8", {}, "five eighths"},
      {"fraction", "3/2", {}, "three halves"},
      {"fraction", "0/5", {}, "zero fifths"},
      {"fraction", "1 1/2", {}, "one and one half"},
      {"fraction", "1+1/2", {}, "one and one half"},
      {"fraction", "-1/2", {}, "minus one half"},
      {"fraction", "-1/4", {}, "minus one quarter"},
      {"fraction", "-1/3", {}, "minus one third"},
      {"fraction", "-3/4", {}, "minus three quarters"},
      {"fraction", "1 / 2", {}, "one half"},
      {"fraction", "1/0", {}, "1/0"},
      {"fraction", "1/2/3", {}, "1/2/3"},
      {"fraction", "7", {}, "7"},
  });
}

}  // namespace
