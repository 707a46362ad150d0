// Our English normalizer through its C table, as callers reach it.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TextNormalizer/TextNormalizerLibrary.hpp"

namespace {

// Every helper goes through this one library table, which is dereferenced without a null check.
const PlatformTextNormalizerLibrary& lib() { return *platformEnglishTextNormalizer(); }

// Copies the returned C string and hands the original back to the library's releaseString; a null
// result becomes nullopt.
std::optional<std::string> take(char* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  lib().releaseString(s);
  return out;
}

// '<null>' keeps a null result visible in a string comparison; sentence reads running text,
// expression reads one expression and spoken goes from written to spoken form.
std::string sentence(const std::string& text) { return take(lib().normalizeSentence(text.c_str())).value_or("<null>"); }
std::string expression(const std::string& text) { return take(lib().normalize(text.c_str())).value_or("<null>"); }
std::string spoken(const std::string& text) { return take(lib().tnNormalizeSentence(text.c_str())).value_or("<null>"); }

struct Case {
  const char* input;
  const char* expected;
};

// Streams the input with each failure so a failing case names itself.
void expectAll(const std::vector<Case>& cases, std::string (*convert)(const std::string&)) {
  for (const auto& c : cases) EXPECT_EQ(convert(c.input), c.expected) << "input: " << c.input;
}

// Commas start at five digits, as in 12,345 against 2024 and 1200. Small numbers stay as words
// inside a sentence, and adjacent amounts such as 'ten twenty' stay two numbers.
TEST(EnglishSpokenToWritten, Numbers) {
  expectAll({{"twenty three apples", "23 apples"},
             {"twenty-three apples", "23 apples"},
             {"one hundred and five people", "105 people"},
             {"a hundred people", "100 people"},
             {"twelve hundred", "1200"},
             {"two thousand twenty four", "2024"},
             {"twelve thousand three hundred forty five", "12,345"},
             {"three million", "3,000,000"},
             {"it is minus twelve outside", "it is -12 outside"},
             {"three point one four", "3.14"},
             {"twenty first century", "21st century"},
             {"the one hundred twenty third time", "the 123rd time"},
             {"in nineteen ninety nine", "in 1999"},
             {"twenty oh five", "2005"},
             {"ten twenty", "10 20"},
             // Small numbers read better as words inside a sentence.
             {"the one I like", "the one I like"},
             {"first of all", "first of all"},
             {"five and six", "five and six"},
             {"one two three", "one two three"},
             {"thousand", "thousand"},
             {"hundred and", "hundred and"}},
            sentence);
}

// 'three thirty' alone stays as words while 'meet at three thirty' becomes 3:30, and 'may' is only
// a month in a date, as 'I may go' shows.
TEST(EnglishSpokenToWritten, DatesTimesMoneyPercentMeasures) {
  expectAll({{"on january fifth twenty twenty four", "on January 5, 2024"},
             {"on march third", "on March 3"},
             {"since december twenty twenty", "since December 2020"},
             {"may fifth", "May 5"},
             {"on the fourth of july", "on July 4"},
             {"on the first of may twenty twenty", "on May 1, 2020"},
             {"the first of all", "the first of all"},
             {"I may go", "I may go"},
             {"at seven a m", "at 7 a.m."},
             {"at three thirty p m", "at 3:30 p.m."},
             {"at seven oh five pm", "at 7:05 p.m."},
             {"at ten o'clock", "at 10:00"},
             {"meet at three thirty", "meet at 3:30"},
             {"three thirty", "three thirty"},
             {"five dollars", "$5"},
             {"one dollar", "$1"},
             {"five dollars and fifty cents", "$5.50"},
             {"twenty euros", "€20"},
             {"fifty cents", "50¢"},
             {"a million dollars", "$1,000,000"},
             {"five percent", "5%"},
             {"twelve point five per cent", "12.5%"},
             {"five kilometers", "5 km"},
             {"one mile", "1 mi"},
             {"sixty miles per hour", "60 mph"},
             {"twenty degrees celsius", "20°C"},
             {"minus five degrees", "-5°"},
             {"two gigabytes", "2 GB"}},
            sentence);
}

// A "minus" or "plus" between two amounts is arithmetic, written with digits on both sides.
TEST(EnglishSpokenToWritten, SumsAndTolerances) {
  // 'five minus' has no second amount, so it is left as words.
  expectAll({{"five minus three", "5 - 3"},
             {"five plus three", "5 + 3"},
             {"it is ten minus two minus one", "it is 10 - 2 - 1"},
             {"twenty plus one point five", "20 + 1.5"},
             {"plus or minus two", "± 2"},
             {"accurate to plus or minus three point five degrees", "accurate to ± 3.5 degrees"},
             {"plus or minus", "±"},
             {"it is minus twelve outside", "it is -12 outside"},
             {"five minus", "five minus"}},
            sentence);
}

// 'hash' joins 'tag' and 'tags' into one word but becomes '#' before other words, and each 'plus'
// in 'c plus plus' is written as a separate sign.
TEST(EnglishSpokenToWritten, SpokenSymbols) {
  expectAll({{"hello period", "hello."},
             {"hello comma world", "hello, world"},
             {"really question mark", "really?"},
             {"wow exclamation point", "wow!"},
             {"note colon buy milk", "note: buy milk"},
             {"example dot com", "example.com"},
             {"and slash or", "and/or"},
             {"well dash known", "well-known"},
             {"a pipe b", "a | b"},
             {"c plus plus", "c + +"},
             {"hash tag", "hashtag"},
             {"hash tags", "hashtags"},
             {"hash home", "#home"},
             {"open parenthesis aside close parenthesis", "(aside)"},
             {"Period", "."}},
            sentence);
}

// Whitespace, line breaks and characters the normalizer has no rule for pass through unchanged.
// Numbers are read without regard to case, and a comma splits 'twenty, three' into two amounts.
TEST(EnglishSpokenToWritten, KeepsWhatItDoesNotRewrite) {
  expectAll({{"", ""},
             {"   ", "   "},
             {"plain words only", "plain words only"},
             {"  two  spaces  kept  ", "  two  spaces  kept  "},
             {"line\nbreak twenty", "line\nbreak 20"},
             {"\xEE\x80\x80 twenty", "\xEE\x80\x80 20"},
             {"Twenty Three", "23"},
             {"twenty, three", "20, three"},
             {"(twenty three)", "(23)"},
             {"it was twenty three.", "it was 23."},
             {"at seven a.m.", "at 7 a.m."}},
            sentence);
}

// A single expression turns even small numbers into digits, yet 'five and six' stays as words.
TEST(EnglishSpokenToWritten, OneExpressionWritesSmallNumbersToo) {
  expectAll({{"five", "5"}, {"first", "1st"}, {"zero", "0"}, {"twenty three", "23"}, {"five and six", "five and six"}},
            expression);
}

TEST(EnglishSpokenToWritten, SpanLimitBoundsOneExpression) {
  const std::string text = "one hundred twenty three thousand four hundred fifty six";
  // A span of 0 sets no bound and matches sentence; spans of 3 and 1 make the long number come out
  // in pieces, as the expected strings show.
  auto withSpan = [&](uint32_t span) { return take(lib().normalizeSentenceWithOptions(text.c_str(), 0, span, 0)); };
  EXPECT_EQ(withSpan(0), "123,456");
  EXPECT_EQ(withSpan(0), sentence(text));
  EXPECT_EQ(withSpan(3), "120 3004 hundred 56");
  EXPECT_EQ(withSpan(1), "one hundred 20 three thousand four hundred 50 six");
  // The switches pick the other readings.
  EXPECT_EQ(take(lib().normalizeSentenceWithOptions("five period", 1, 0, 0)), "five period");
  EXPECT_EQ(take(lib().normalizeSentenceWithOptions("five period", 0, 0, 1)), "5.");
}

// A lone four-digit number after 'in' is read as a year while '1999 people' is read as a count,
// digits after a point are spoken one by one with trailing zeros kept, and 'v2' is left as it is.
TEST(EnglishWrittenToSpoken, Classes) {
  expectAll({{"23 apples", "twenty-three apples"},
             {"12,345", "twelve thousand three hundred forty-five"},
             {"-12", "minus twelve"},
             {"3.14", "three point one four"},
             {"2.50", "two point five zero"},
             {"the 21st century", "the twenty-first century"},
             {"on January 5, 2024", "on January fifth, twenty twenty-four"},
             {"in 1999", "in nineteen ninety-nine"},
             {"March 3rd 2021", "March third twenty twenty-one"},
             {"1999 people", "one thousand nine hundred ninety-nine people"},
             {"at 7:05", "at seven oh five"},
             {"at 3:30 p.m.", "at three thirty p m."},
             {"at 10:00", "at ten o'clock"},
             {"at 7 a.m.", "at seven a m."},
             {"$5", "five dollars"},
             {"$1", "one dollar"},
             {"$5.50", "five dollars fifty cents"},
             {"€20", "twenty euros"},
             {"£1 or £10", "one pound or ten pounds"},
             {"50¢", "fifty cents"},
             {"5%", "five percent"},
             {"5 km", "five kilometers"},
             {"1 mi", "one mile"},
             {"5km", "five kilometers"},
             {"20°C", "twenty degrees Celsius"},
             {"60 mph.", "sixty miles per hour."},
             {"5 in the box", "five in the box"},
             {"a + b", "a plus b"},
             {"you & me", "you and me"},
             {"plain words", "plain words"},
             {"v2", "v2"}},
            spoken);
}

TEST(EnglishNormalizer, ClassesRoundTrip) {
  // For each written form, speaking it and reading it back must give the exact original.
  for (const char* written : {"23 apples", "on January 5, 2024", "at 3:30 p.m.", "$5.50", "5%", "5 km", "20°C",
                              "the 21st century", "3.14", "12,345", "-12"}) {
    EXPECT_EQ(sentence(spoken(written)), written);
  }
}

// ICU's own spell-out is the reference for numbers both ways.
std::string icuSpellOut(int64_t value, const char16_t* ruleSet) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat f(icu::URBNF_SPELLOUT, icu::Locale::getEnglish(), status);
  icu::UnicodeString out;
  icu::FieldPosition position;
  f.format(value, icu::UnicodeString(ruleSet), out, position, status);
  std::string text;
  out.toUTF8String(text);
  return text;
}

// Mirrors the normalizer's digit form: below 10,000 no commas, otherwise a comma before every
// third digit counted from the right. For 100001, six digits get a comma at i = 3, giving 100,001.
std::string grouped(int64_t value) {
  const std::string digits = std::to_string(value);
  if (value < 10'000) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST(EnglishNormalizer, NumbersRoundTripAgainstIcuSpellOut) {
  // A fixed seed makes the random values the same on every run.
  std::mt19937_64 random(20261215);
  std::vector<int64_t> values{0, 1, 9, 10, 11, 19, 20, 21, 99, 100, 101, 110, 999, 1000, 1001, 10'000, 100'001,
                              1'000'000, 999'999'999'999};
  std::uniform_int_distribution<int> magnitude(1, 12);
  for (int i = 0; i < 400; ++i) {
    // Choosing a magnitude m from 1 to 12 and drawing below 10^m spreads the values over every
    // digit count instead of bunching them at twelve digits; m = 3 gives 0..999.
    const int64_t limit = static_cast<int64_t>(std::pow(10, magnitude(random)));
    values.push_back(std::uniform_int_distribution<int64_t>(0, limit - 1)(random));
  }
  for (int64_t v : values) {
    const std::string words = icuSpellOut(v, u"%spellout-numbering");
    EXPECT_EQ(expression(words), grouped(v)) << words;
    // Written to spoken must match ICU's words exactly.
    EXPECT_EQ(take(lib().tnNormalize(grouped(v).c_str())), words);
    if (v > 0) {
      const std::string ordinal = icuSpellOut(v, u"%spellout-ordinal");
      // The ordinal is read back to digits, its commas are erased and the two-letter suffix is
      // cut, so 'twenty-first' gives 21st and then 21.
      std::string back = expression(ordinal);
      std::erase(back, ',');
      EXPECT_EQ(back.substr(0, back.size() - 2), std::to_string(v)) << ordinal;
    }
  }
}

// A null pointer and byte sequences that are not well-formed UTF-8 give null from every entry
// point, while version returns the same non-null pointer on each call.
TEST(EnglishNormalizer, FailsWithNullOnBadInput) {
  EXPECT_EQ(lib().normalize(nullptr), nullptr);
  EXPECT_EQ(lib().normalizeSentence("bad \xC3 byte"), nullptr);
  EXPECT_EQ(lib().tnNormalize("\xFF"), nullptr);
  EXPECT_EQ(lib().normalizeSentenceWithOptions("\xE2\x82", 0, 0, 0), nullptr);
  ASSERT_NE(lib().version(), nullptr);
  EXPECT_EQ(lib().version(), lib().version());
}

// Clearing rules before and after each test keeps rules from leaking between tests, since the
// library holds them globally.
class UserRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { lib().clearRules(); }
  void TearDown() override { lib().clearRules(); }
};

// Matching ignores case and runs of spaces, and an all-blank key is not added. Adding an existing
// key replaces its text without raising the count. Rules apply to spoken-to-written reading only
// and win over number conversion. removeRule returns 1 when it removes a rule and 0 when none is
// there.
TEST_F(UserRulesTest, RulesApplyAndGo) {
  lib().addRule("sona lith", "Sonalith");
  lib().addRule("twenty three", "XXIII");
  lib().addRule("  ", "nothing");
  EXPECT_EQ(lib().ruleCount(), 2u);
  EXPECT_EQ(sentence("Sona Lith at twenty three"), "Sonalith at XXIII");
  EXPECT_EQ(take(lib().tnNormalizeSentence("sona lith")), "sona lith");
  lib().addRule("twenty three", "23!");
  EXPECT_EQ(lib().ruleCount(), 2u);
  EXPECT_EQ(sentence("twenty three"), "23!");
  EXPECT_EQ(lib().removeRule("TWENTY  three"), 1);
  EXPECT_EQ(lib().removeRule("twenty three"), 0);
  EXPECT_EQ(sentence("twenty three"), "23");
  lib().clearRules();
  EXPECT_EQ(lib().ruleCount(), 0u);
}

// Readers may see the alpha rule present or absent but never any other result. Every hundredth
// round also clears all rules, and the keys 'rule 0' to 'rule 49' repeat, so existing rules are
// replaced while readers run.
TEST_F(UserRulesTest, RulesChangeWhileOtherThreadsNormalize) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string out = sentence("say alpha twenty three");
        if (out != "say alpha 23" && out != "say A 23") ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    lib().addRule("alpha", "A");
    lib().addRule(("rule " + std::to_string(i % 50)).c_str(), "r");
    lib().removeRule("alpha");
    if (i % 100 == 0) lib().clearRules();
  }
  // Readers stop and are joined before the count is checked, so no increment is missed.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
