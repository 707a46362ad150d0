// Vocabulary files in both forms, the sanitizer's warnings, and the tuning switches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;
using parlune::testing::writeFile;
using Strings = std::vector<std::string>;

// Gives each test a temporary directory and captures the warnings logged while it runs.
class VocabularyFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    writeFile(dir / name, content);
    return dir / name;
  }
  TempDir dir{"vocabulary-files"};
  testing::CapturedWarnings warnings;
};

// Wraps each text as {"text": …} inside {"terms": […]}.
std::string termsJson(const Strings& texts) {
  nlohmann::json terms = nlohmann::json::array();
  for (const auto& t : texts) terms.push_back({{"text", t}});
  return nlohmann::json{{"terms", terms}}.dump();
}

Strings textsOf(const CustomVocabularyContext& c) {
  Strings out;
  for (const auto& t : c.terms) out.push_back(t.text());
  return out;
}

// Warnings name a term only by its 1-based position and list its categories joined by ", ". A term
// emptied by sanitizing is dropped and gets a second line saying it is skipped. Control characters
// are removed but spaces stay, so " \r\n" keeps its space while "\n" alone is dropped.
TEST_F(VocabularyFiles, SanitizerWarnsInOrderAndLogsPositionsNotTerms) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;  // none: dropped
    std::string warning;              // after "Term <n>"; empty: no warning
  };
  const std::vector<Case> cases = {
      {"foo\tbar", "foobar", ": contains control characters"},
      {"foo bar", "foo bar", ""},
      {"caf\u00E9", "caf\u00E9", ": contains diacritics - consider adding ASCII alias"},
      {"c++", "c++", ": contains unusual characters"},
      {"rock-n'roll", "rock-n'roll", ""},
      {"mp3", "mp3", ": contains numbers, contains unusual characters"},
      {"\u00E93", "\u00E93",
       ": contains diacritics - consider adding ASCII alias, contains numbers, contains unusual characters"},
      // Control characters that are not white space stay.
      {"a\u200Bb", "a\u200Bb", ": contains control characters, contains unusual characters"},
      {" \r\n", " ", ": contains control characters"},
      {"\n", std::nullopt, ": contains control characters"},
  };
  Strings texts;
  for (const auto& c : cases) texts.push_back(c.text);
  const auto context = CustomVocabularyContext::load(write("v.json", termsJson(texts)));

  Strings expectedTexts, expectedWarnings;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "Term " + std::to_string(i + 1);
    if (cases[i].kept) expectedTexts.push_back(*cases[i].kept);
    if (!cases[i].warning.empty()) expectedWarnings.push_back(name + cases[i].warning);
    // The skip line follows that term's category line.
    if (!cases[i].kept) expectedWarnings.push_back(name + " is empty after sanitization, skipping");
  }
  EXPECT_EQ(textsOf(context), expectedTexts);
  Strings logged;
  for (const auto& line : warnings.all()) {
    ASSERT_NE(line.find("[Sonalith.CustomVocabulary] "), std::string::npos) << line;
    // Keeps the text from "Term" onward by skipping the two characters "] ".
    std::string message = line.substr(line.find("] Term") + 2);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    logged.push_back(message);
    for (const auto& c : cases) {
      // Texts of one or two bytes are left out of this check, since they could appear in any line
      // by chance.
      if (c.text.size() > 2) {
        EXPECT_EQ(line.find(c.text), std::string::npos) << "term text in the log: " << line;
      }
    }
  }
  EXPECT_EQ(logged, expectedWarnings);
}

// Unknown keys are ignored and whole-number floats count as integers. minSimilarity is clamped to
// [0, 1], so 1.7 becomes 1 and -0.2 becomes 0; null gives none, and NaN becomes 0. Aliases are
// sanitized like terms. Fields the file leaves out take the defaults checked below.
TEST_F(VocabularyFiles, JsonFormDefaultsClampsAndAliases) {
  const auto context = CustomVocabularyContext::load(write("v.json", R"({
    "terms": [
      {"text": "Parlune", "weight": 2.5, "minSimilarity": 1.7, "tokenIds": [4, 5.0], "extra": true},
      {"text": "Kelvra", "minSimilarity": -0.2, "aliases": []},
      {"text": "Tesselor", "aliases": ["\n", " ", "tessa\tlor"], "ctcTokenIds": [], "minSimilarity": null}
    ],
    "minTermLength": 5.0, "unknown": [1]
  })"));
  ASSERT_EQ(context.terms.size(), 3u);
  const auto& parlune = context.terms[0];
  EXPECT_EQ(parlune.textLowercased(), "parlune");
  EXPECT_EQ(parlune.weight(), 2.5f);
  EXPECT_EQ(parlune.minSimilarity(), 1.0f);
  EXPECT_EQ(parlune.tokenIds(), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(parlune.aliases(), std::nullopt);
  EXPECT_EQ(context.terms[1].minSimilarity(), 0.0f);
  EXPECT_EQ(context.terms[1].aliases(), std::nullopt);  // an empty list is no list
  // A line feed alone is emptied and dropped; a space alone has no control character and stays.
  EXPECT_EQ(context.terms[2].aliases(), (Strings{" ", "tessalor"}));
  // An empty ctcTokenIds list stays an empty list, unlike an empty alias list.
  EXPECT_EQ(context.terms[2].ctcTokenIds(), std::vector<int64_t>{});
  EXPECT_EQ(context.terms[2].minSimilarity(), std::nullopt);
  EXPECT_EQ(context.alpha, 0.5f);
  EXPECT_EQ(context.minCtcScore, -12.0f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  EXPECT_EQ(context.minTermLength, 5);
  EXPECT_EQ(CustomVocabularyTerm("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, NAN).minSimilarity(), 0.0f);
}

// A missing terms list, a term without text, aliases given as a string and a fractional
// minTermLength are configuration errors; truncated JSON is unreadable.
TEST_F(VocabularyFiles, JsonThatDoesNotDecodeFails) {
  const std::vector<std::pair<std::string, CustomVocabularyError::Kind>> cases = {
      {R"({"alpha": 0.3})", CustomVocabularyError::Kind::invalidConfiguration},
      {R"({"terms": [{"weight": 1}]})", CustomVocabularyError::Kind::invalidConfiguration},
      {R"({"terms": [{"text": "a", "aliases": "b"}]})", CustomVocabularyError::Kind::invalidConfiguration},
      {R"({"terms": [], "minTermLength": 2.5})", CustomVocabularyError::Kind::invalidConfiguration},
      {R"({"terms": [)", CustomVocabularyError::Kind::unreadable},
  };
  for (const auto& [json, kind] : cases) {
    try {
      (void)CustomVocabularyContext::load(write("bad.json", json));
      // Reached only when the load did not throw.
      ADD_FAILURE() << json;
    } catch (const CustomVocabularyError& e) {
      EXPECT_EQ(e.kind(), kind) << json << ": " << e.what();
    }
  }
  EXPECT_THROW((void)CustomVocabularyContext::load(dir / "missing.json"), CustomVocabularyError);
}

// Keys are written in a fixed order and unset fields are left out, so Kelvra carries only its text
// and no alpha appears; parsing that output restores the same terms.
TEST(CustomVocabularyConfig, EncodesKeysInOrderAndReadsItsOwnOutput) {
  CustomVocabularyConfig config;
  config.terms.emplace_back("Parlune", 1.5f, Strings{"parloon"}, std::vector<int64_t>{1}, std::vector<int64_t>{2, 3},
                            0.25f);
  config.terms.emplace_back("Kelvra");
  config.minTermLength = 4;
  const auto json = config.toJson();
  EXPECT_EQ(json.dump(),
            R"({"terms":[{"text":"Parlune","weight":1.5,"aliases":["parloon"],"tokenIds":[1],"ctcTokenIds":[2,3],)"
            R"("minSimilarity":0.25},{"text":"Kelvra"}],"minTermLength":4})");
  const auto back = CustomVocabularyConfig::fromJson(nlohmann::json::parse(json.dump()));
  EXPECT_EQ(back.terms, config.terms);
  EXPECT_EQ(back.alpha, std::nullopt);
  EXPECT_EQ(back.minTermLength, 4);
}

// Each line is a term, optionally followed by ':' and comma-separated aliases. Only the first
// colon splits, empty aliases are dropped, and a line that starts with ':' gives no term. '#'
// starts a comment only as a line's first non-blank character. Several line-break forms end lines,
// and surrounding blanks, including the wide ones, are trimmed. Terms get weight 10, and
// minTermLength defaults to 3.
TEST_F(VocabularyFiles, SimpleFormatLines) {
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(write("v.txt",
      "   # a comment after spaces\n"
      "parlune\r\n"
      "sonalith: sona lith , sonna,,\r"
      "corvanti:\n"
      ":orphan\n"
      "kelvra: a:b, c\u2028"
      "tesselor # not a comment\n"
      "\u00A0merlin\u3000\f"
      "\n\n"
      "quartz\t:\tq\u0085"
      "caf\u00E9\n"));
  EXPECT_EQ(textsOf(context),
            (Strings{"parlune", "sonalith", "corvanti", "kelvra", "tesselor # not a comment", "merlin", "quartz",
                     "caf\u00E9"}));
  EXPECT_EQ(context.terms[0].aliases(), std::nullopt);
  EXPECT_EQ(context.terms[1].aliases(), (Strings{"sona lith", "sonna"}));
  EXPECT_EQ(context.terms[2].aliases(), std::nullopt);
  EXPECT_EQ(context.terms[3].aliases(), (Strings{"a:b", "c"}));
  EXPECT_EQ(context.terms[6].aliases(), Strings{"q"});
  for (const auto& term : context.terms) {
    EXPECT_EQ(term.weight(), 10.0f);
    EXPECT_EQ(term.ctcTokenIds(), std::nullopt);
    EXPECT_EQ(term.minSimilarity(), std::nullopt);
  }
  EXPECT_EQ(context.minTermLength, 3);
  EXPECT_TRUE(warnings.all().empty());  // this form logs nothing
  // A line of bytes the loader cannot read makes the whole load throw.
  EXPECT_THROW((void)CustomVocabularyContext::loadFromSimpleFormat(write("bad.txt", "ok\n\xFF\xFE\n")),
               CustomVocabularyError);
}

// A JSON object after any leading blanks is read as JSON, so its alpha of 0.9 comes through; any
// other content is read as lines.
TEST_F(VocabularyFiles, FormIsChosenByTheFirstByteAfterBlanks) {
  const std::string json = R"({"terms": [{"text": "parlune"}], "alpha": 0.9})";
  EXPECT_EQ(CustomVocabularyContext::loadVocabularyFile(write("a", "\n\r\n \t" + json)).alpha, 0.9f);
  // A leading byte-order mark is skipped before the form is decided, in either form.
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    const char* what;
    std::string text;
    Strings terms;
  } marked[] = {
      {"JSON", mark + json, {"parlune"}},
      {"JSON after blanks", mark + " \n" + json, {"parlune"}},
      {"lines", mark + "parlune\nkelvra\n", {"parlune", "kelvra"}},
      {"a comment first", mark + "# words\nparlune\n", {"parlune"}},
      {"the mark alone", mark, {}},
  };
  for (const auto& c : marked) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(textsOf(CustomVocabularyContext::loadVocabularyFile(write("b", c.text))), c.terms);
  }
  EXPECT_EQ(CustomVocabularyContext::loadVocabularyFile(write("b", mark + json)).alpha, 0.9f);
  // A file of blanks alone yields no terms.
  EXPECT_TRUE(CustomVocabularyContext::loadVocabularyFile(write("c", " \n")).terms.empty());
  EXPECT_EQ(textsOf(CustomVocabularyContext::loadVocabularyFile(write("d", "parlune\n"))), Strings{"parlune"});
  EXPECT_THROW((void)CustomVocabularyContext::loadVocabularyFile(dir / "missing"), CustomVocabularyError);
  // A FIFO is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW((void)CustomVocabularyContext::loadVocabularyFile(dir / "fifo"), CustomVocabularyError);
}

// Sizes up to 10, including negative ones, get 0.50, sizes 11 to 100 get 0.55, and larger sizes
// get 0.60; the second value is 4.5 in every band.
TEST(ContextBiasingConstants, VocabularySizeRule) {
  for (auto [size, similarity] : std::vector<std::pair<int64_t, float>>{
           {-1, 0.50f}, {0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}}) {
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(size), (ContextBiasingConstants::VocabSizeConfig{similarity, 4.5f}))
        << size;
  }
}

// Each getter reads the environment when called, so a ScopedOverride takes effect at once. An
// empty override gives the defaults.
TEST(ContextBiasingConstants, SwitchesReadTheEnvironmentAtEveryCall) {
  namespace C = ContextBiasingConstants;
  {
    Environment::ScopedOverride none(std::map<std::string, std::string, std::less<>>{});
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.0f);
    EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
    EXPECT_TRUE(C::defaultSpotterRescueEnabled());
  }
  auto with = [](const char* name, const std::string& value) {
    return Environment::ScopedOverride(std::map<std::string, std::string, std::less<>>{{name, value}});
  };
  // An optional sign and leading zeros parse; fractions, surrounding spaces, an empty value, a
  // double sign or a value past INT64_MAX fall back to 1.
  for (auto [value, expected] : std::vector<std::pair<std::string, int64_t>>{
           {"+4", 4}, {"-3", -3}, {"007", 7}, {"4.0", 1}, {" 4", 1}, {"4 ", 1}, {"", 1}, {"+-4", 1},
           {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 1}}) {
    auto env = with("SONAL_CBW_TAPER_PIVOT", value);
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), expected) << "'" << value << "'";
  }
  // Decimal, exponent and hexadecimal float forms parse. Any leading or trailing blank, trailing
  // junk, an empty value or a word falls back to 2.0, while "inf" parses as infinity.
  for (auto [value, expected] : std::vector<std::pair<std::string, float>>{
           {"1.5", 1.5f}, {"+1.5", 1.5f}, {"15e-1", 1.5f}, {"0x1p1", 2.0f}, {" 1.5", 2.0f}, {"\t1.5", 2.0f},
           {"1.5x", 2.0f}, {"1.5 ", 2.0f}, {"", 2.0f}, {"abc", 2.0f}}) {
    auto env = with("SONAL_CBW_TAPER_EXP", value);
    EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), expected) << "'" << value << "'";
  }
  {
    auto env = with("SONAL_CBW_TAPER_EXP", "inf");
    EXPECT_TRUE(std::isinf(C::defaultShortTermCbwTaperExponent()));
  }
  // Only off, 0, no and false, in any letter case, disable the rescue; anything else, including a
  // leading space or an empty value, leaves it on.
  for (auto [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"OFF", false}, {"0", false}, {"No", false}, {"false", false}, {"Yes", true}, {"on", true},
           {"disabled", true}, {" off", true}, {"", true}}) {
    auto env = with("SONAL_SPOTTER_RESCUE", value);
    EXPECT_EQ(C::defaultSpotterRescueEnabled(), expected) << "'" << value << "'";
  }
  // Both similarity switches are set in one override and read independently.
  auto env = Environment::ScopedOverride(std::map<std::string, std::string, std::less<>>{
      {"SONAL_SPOTTER_MIN_SIM", "0.4"}, {"SONAL_SPOTTER_MIN_SIM_MULTI", "0.6"}});
  EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.4f);
  EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.6f);
}

}  // namespace
}  // namespace sonalith
