/*
 * Tests TextNormalizer both over a fake library and tagger and through the shared instance. The
 * fixture tests check three things. Ambiguous words the tagger reads as a noun, verb, adjective or
 * adverb are swapped for placeholder characters before the library sees the text, then restored in
 * its answer. Each public call reaches its own library function with its own arguments. Every
 * string the library hands out is released exactly once, which TearDown checks after each test.
 * The shared tests are tables of dictated sentences and the written form normalizeSentence must
 * give.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/TextNormalizer/FakeLexicalTagger.hpp"
#include "Platform/TextNormalizer/FakeTextNormalizerLibrary.hpp"
#include "Sonalith/ITN/TextNormalizer.hpp"

namespace {

using platform::FakeTextNormalizerLibrary;
using platform::LexicalClass;
using sonalith::ASRResult;
using sonalith::TextNormalizer;

// The first two placeholders, given to masked words in the order they appear.
const std::string P0 = "\xEE\x80\x80";  // U+E000
const std::string P1 = "\xEE\x80\x81";  // U+E001

// The wrapper over the fake library and a fake tagger. Whatever a test does, every string the
// library handed out must come back exactly once, and nothing else.
class TextNormalizerWrapper : public ::testing::Test {
 protected:
  // Zero outstanding, no bad releases and equal counts together mean each returned string was
  // freed exactly once.
  void TearDown() override {
    EXPECT_EQ(library.outstanding(), 0u);
    EXPECT_EQ(library.badReleases(), 0u);
    EXPECT_EQ(library.released(), library.handedOut());
  }

  // What the library was asked to convert, in order.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    // The first argument of each conversion is the text sent.
    for (const auto& c : library.conversions()) out.push_back(c.arguments.front());
    return out;
  }

  FakeTextNormalizerLibrary library;
  std::shared_ptr<platform::FakeLexicalTagger> tagger = std::make_shared<platform::FakeLexicalTagger>();
  // Members are built in declaration order, so library and tagger already exist when normalizer is
  // constructed from them.
  TextNormalizer normalizer{library.library(), tagger};
};

TEST_F(TextNormalizerWrapper, MasksAmbiguousWordsTheTaggerReadsAsWords) {
  struct Case {
    const char* name;
    std::string text;
    // Byte offsets of word starts and the class the tagger should report for the word there.
    std::vector<std::pair<std::size_t, LexicalClass>> classes;
    std::string sent;  // what the library receives
  };
  // Offsets count bytes. In the last case, P0 is 3 bytes and " the " is 5, so "period" starts at
  // 8. P0 already appears in the text, so the masked word gets P1. The second "period" in "a
  // period then period" starts at 1+1+6+1+4+1 = 14.
  const std::vector<Case> cases{
      {"no ambiguous word: sent as it is", "one  two three ", {}, "one  two three "},
      {"a noun is masked", "the period ended", {{4, LexicalClass::noun}}, "the " + P0 + " ended"},
      {"a verb, an adjective, an adverb too",
       "to dash plus slash",
       {{3, LexicalClass::verb}, {8, LexicalClass::adjective}, {13, LexicalClass::adverb}},
       "to " + P0 + " " + P1 + " \xEE\x80\x82"},
      {"untagged: kept", "the period ended", {}, "the period ended"},
      {"a lone word is never masked", "period", {{0, LexicalClass::noun}}, "period"},
      {"case is ignored when matching", "a Dash of salt", {{2, LexicalClass::noun}}, "a " + P0 + " of salt"},
      {"double spaces are re-joined when an ambiguous word is present", "a  dot  here", {}, "a dot here"},
      {"tabs stay inside words", "a\tdot here", {{0, LexicalClass::noun}}, "a\tdot here"},
      {"each word at its own position", "a period then period", {{2, LexicalClass::noun}}, "a " + P0 + " then period"},
      {"a later word is not judged at an earlier one", "a period then period", {{14, LexicalClass::noun}},
       "a period then " + P0},
      {"placeholders already in the text are not reused", P0 + " the period", {{8, LexicalClass::noun}},
       P0 + " the " + P1},
  };
  for (const auto& c : cases) {
    FakeTextNormalizerLibrary::Call expected{"normalizeSentence", {c.sent}};
    // A fresh tagger per case keeps earlier classes from leaking. The library is shared, so
    // TearDown checks releases across all cases.
    auto localTagger = std::make_shared<platform::FakeLexicalTagger>();
    for (auto [offset, cls] : c.classes) localTagger->setClass(offset, cls);
    TextNormalizer n(library.library(), localTagger);
    // The answer echoes its input plus a marker, so the test can see what was restored.
    library.setAnswer([](std::string_view, std::string_view input) { return std::string(input) + " <w>"; });
    const std::string out = n.normalizeSentence(c.text);
    EXPECT_EQ(library.conversions().back(), expected) << c.name;
    // Masked words come back as they were written, and placeholders the input had stay.
    const bool rejoined = c.sent.find(P0) == std::string::npos && c.sent != c.text;
    EXPECT_EQ(out, (rejoined ? c.sent : c.text) + " <w>") << c.name;
  }
}

TEST_F(TextNormalizerWrapper, AsksTheTaggerAboutEachAmbiguousWordWhereItStands) {
  // "dotted" at offset 4 contains "dot" but is not an ambiguous word. Only the "dot" at 11 is
  // asked about and masked.
  tagger->setClass(11, LexicalClass::noun);
  EXPECT_EQ(normalizer.normalizeSentence("the dotted dot"), "the dotted dot");
  EXPECT_EQ(inputs(), std::vector<std::string>{"the dotted " + P0});
  const auto questions = tagger->questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].wordStart, 11u);
  // The tagger sees the whole original sentence, not the partly masked one.
  EXPECT_EQ(questions[0].text, "the dotted dot");
}

TEST_F(TextNormalizerWrapper, NullFromTheLibraryLeavesTheInput) {
  // With null answers every entry returns its input unchanged, including doubled spaces, and no
  // string is counted as handed out or released.
  library.setAnswersNull(true);
  tagger->setClass(4, LexicalClass::noun);
  EXPECT_EQ(normalizer.normalize("twenty  one"), "twenty  one");
  EXPECT_EQ(normalizer.normalizeSentence("the period  ended"), "the period  ended");
  EXPECT_EQ(normalizer.normalizeSentence("the period  ended", 4), "the period  ended");
  EXPECT_EQ(normalizer.tnNormalize("21"), "21");
  EXPECT_EQ(normalizer.tnNormalizeSentence("at 21"), "at 21");
  EXPECT_EQ(library.handedOut(), 0u);
  EXPECT_EQ(library.released(), 0u);
}

TEST_F(TextNormalizerWrapper, EachCallReachesItsOwnEntry) {
  // The answer names the library function that was called, so each entry point can be told apart.
  library.setAnswer([](std::string_view function, std::string_view input) {
    return std::string(function) + "(" + std::string(input) + ")";
  });
  EXPECT_EQ(normalizer.normalize("a b"), "normalize(a b)");
  EXPECT_EQ(normalizer.normalizeSentence("a b"), "normalizeSentence(a b)");
  EXPECT_EQ(normalizer.tnNormalize("a b"), "tnNormalize(a b)");
  EXPECT_EQ(normalizer.tnNormalizeSentence("a b"), "tnNormalizeSentence(a b)");
  // Passing an option value selects normalizeSentenceWithOptions instead of normalizeSentence.
  EXPECT_EQ(normalizer.normalizeSentence("a b", 0), "normalizeSentenceWithOptions(a b)");
  normalizer.normalizeSentence("a b", 7);
  const auto calls = library.conversions();
  EXPECT_EQ(calls[4].arguments, (std::vector<std::string>{"a b", "0", "0", "0"}));
  // The option value travels as the third argument; the other two extra arguments stay "0".
  EXPECT_EQ(calls[5].arguments, (std::vector<std::string>{"a b", "0", "7", "0"}));
  // Six conversions were made, so six strings were released.
  EXPECT_EQ(library.released(), 6u);
}

ASRResult sampleResult(std::string text) {
  // Every field is filled so the test can see which ones survive normalization.
  ASRResult r;
  r.text = std::move(text);
  r.confidence = 0.75f;
  r.duration = 3.5;
  r.processingTime = 0.25;
  r.tokenTimings = std::vector<sonalith::TokenTiming>{{" twenty", 7, 0.0, 0.08, 0.9f}, {" one", 8, 0.08, 0.16, 0.8f}};
  sonalith::ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = 0.25;
  metrics.rtfx = 14;
  r.performanceMetrics = metrics;
  r.ctcDetectedTerms = std::vector<std::string>{"Parlune"};
  r.ctcAppliedTerms = std::vector<std::string>{};
  return r;
}

TEST_F(TextNormalizerWrapper, NormalizesAResult) {
  const ASRResult input = sampleResult("twenty one");

  library.setAnswer([](std::string_view, std::string_view) { return std::string("21"); });
  const ASRResult changed = normalizer.normalize(input);
  EXPECT_EQ(changed.text, "21");
  EXPECT_EQ(changed.tokenTimings, input.tokenTimings);
  // Changing the text drops the performance metrics; every other field is copied unchanged.
  EXPECT_FALSE(changed.performanceMetrics.has_value());
  EXPECT_EQ(changed.confidence, input.confidence);
  EXPECT_EQ(changed.duration, input.duration);
  EXPECT_EQ(changed.processingTime, input.processingTime);
  EXPECT_EQ(changed.ctcDetectedTerms, input.ctcDetectedTerms);
  EXPECT_EQ(changed.ctcAppliedTerms, input.ctcAppliedTerms);

  // When the text comes back unchanged, whether echoed or null, the metrics are kept.
  library.setAnswer(nullptr);  // the text comes back as it went
  EXPECT_EQ(normalizer.normalize(input).performanceMetrics, input.performanceMetrics);
  library.setAnswersNull(true);
  EXPECT_EQ(normalizer.normalize(input).performanceMetrics, input.performanceMetrics);
  // Normalizing a result goes through the sentence entry.
  EXPECT_EQ(library.conversions().front().function, "normalizeSentence");
}

TEST_F(TextNormalizerWrapper, RulesAndVersionPassThrough) {
  normalizer.addRule("sona lith", "Sonalith");
  EXPECT_EQ(normalizer.ruleCount(), 1);
  EXPECT_FALSE(normalizer.removeRule("never added"));
  EXPECT_TRUE(normalizer.removeRule("sona lith"));
  normalizer.addRule("x", "y");
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);

  EXPECT_EQ(normalizer.version(), "fake-normalizer 1");
  library.setVersion(std::nullopt);
  EXPECT_EQ(normalizer.version(), std::nullopt);
  // The version is read from the library on each call, not cached: two calls, two reads.
  EXPECT_EQ(library.versionReads(), 2u);
  EXPECT_EQ(library.released(), 0u);  // the version is the library's own
  EXPECT_TRUE(normalizer.isNativeAvailable);
  EXPECT_TRUE(normalizer.isTnAvailable());
}

// The shared instance over our own library and tagger.
TEST(TextNormalizerShared, ProtectsOrdinaryUsesOfAmbiguousWords) {
  struct Case {
    const char* spoken;
    const char* written;
  };
  // Each ambiguous word becomes a mark when dictated and stays a word in ordinary use. "percent"
  // only turns into % right after a number.
  const Case cases[] = {
      {"it lasted a period of time period", "it lasted a period of time."},
      {"add a dash of salt comma then stir", "add a dash of salt, then stir"},
      {"you need to dash home", "you need to dash home"},
      {"visit example dot com", "visit example.com"},
      {"the dotted line ends here period", "the dotted line ends here."},
      {"what percent of twenty five", "what percent of 25"},
      {"twenty five percent", "25%"},
      {"twenty percent of people", "20% of people"},
      {"colon cancer", "colon cancer"},
      {"plus size", "plus size"},
      // "hash tag" is the word, not a mark glued to "tag": one answer, as normalize() gives.
      {"hash tag", "hashtag"},
      {"use the hash tag", "use the hashtag"},
      {"hash tags", "hashtags"},
      {"corned beef hash", "corned beef hash"},
      {"five minus three", "5 - 3"},
      {"plus or minus two", "± 2"},
      {"note colon buy milk", "note: buy milk"},
      {"period", "."},
      {"on january fifth at three thirty p m", "on January 5 at 3:30 p.m."},
  };
  for (const auto& c : cases) EXPECT_EQ(TextNormalizer::shared().normalizeSentence(c.spoken), c.written) << c.spoken;
  // tnNormalizeSentence runs the other way, turning written text into spoken words.
  EXPECT_EQ(TextNormalizer::shared().tnNormalizeSentence("at 3:30 p.m."), "at three thirty p m.");
  // For "hash tag", normalize and normalizeSentence must give the same answer.
  EXPECT_EQ(TextNormalizer::shared().normalize("hash tag"), TextNormalizer::shared().normalizeSentence("hash tag"));
  EXPECT_TRUE(TextNormalizer::shared().version().has_value());

  // Through the shared instance the changed text again drops the performance metrics.
  const ASRResult result = TextNormalizer::shared().normalize(sampleResult("twenty one"));
  EXPECT_EQ(result.text, "21");
  EXPECT_FALSE(result.performanceMetrics.has_value());
}

// Dictated sentences through the shared normalizer, and the written form an English writer
// would produce. Sentences that already read right stay in the table beside those that did not.
TEST(TextNormalizerShared, DictatedNumbersReadAsAWriterWould) {
  struct Case {
    const char* spoken;
    const char* written;
  };
  // Spoken numbers become digits only where a writer would use them. A lone decade word, a bare "a
  // dollar", and "two three bedroom" stay in words. Paired numbers before a street become one
  // house number.
  const Case cases[] = {
      // Decades.
      {"the nineteen eighties", "the 1980s"},
      {"music from the nineteen sixties", "music from the 1960s"},
      {"back in the nineteen nineties", "back in the 1990s"},
      {"the eighteen nineties", "the 1890s"},
      {"in the twenty twenties", "in the 2020s"},
      {"in nineteen eighty", "in 1980"},
      {"the eighties", "the eighties"},
      {"the nineteen hundreds", "the 1900s"},
      // A house number said in pairs.
      {"one twenty three main street", "123 main street"},
      {"twelve thirty four elm avenue", "1234 elm avenue"},
      {"four oh five oak road", "405 oak road"},
      {"I live at twelve thirty four elm avenue", "I live at 1234 elm avenue"},
      {"two three bedroom houses on main street", "two three bedroom houses on main street"},
      {"twenty three main street", "23 main street"},
      {"one hundred twenty three main street", "123 main street"},
      {"five blocks down main street", "five blocks down main street"},
      {"ten twenty", "10 20"},
      // Money said with its cents after the unit.
      {"a dollar fifty", "$1.50"},
      {"it costs a dollar fifty", "it costs $1.50"},
      {"two dollars fifty", "$2.50"},
      {"a euro twenty", "€1.20"},
      {"a dollar and fifty cents", "$1.50"},
      {"five dollars and fifty cents", "$5.50"},
      {"five dollars", "$5"},
      {"fifty cents", "50¢"},
      {"a million dollars", "$1,000,000"},
      {"a dollar", "a dollar"},
      {"a hundred dollars", "$100"},
      {"three dollars oh five", "$3.05"},
      // Idioms stay in words.
      {"my two cents", "my two cents"},
      {"just my two cents", "just my two cents"},
      {"here is your two cents worth", "here is your two cents worth"},
      {"two cents", "2¢"},
      {"a fifty fifty chance", "a 50/50 chance"},
      {"it was fifty fifty", "it was 50/50"},
      {"fifty fifty five", "50 55"},
      // Dates keep the article a writer keeps.
      {"the fourth of july parade", "the July 4 parade"},
      {"the sixth of june meeting", "the June 6 meeting"},
      {"on the fourth of july", "on July 4"},
      {"on the first of may twenty twenty", "on May 1, 2020"},
      {"the fourth of july", "July 4"},
      {"the fourth of july is a holiday", "July 4 is a holiday"},
      {"the fourth of july fireworks were great", "the July 4 fireworks were great"},
      {"The sixth of June meeting", "The June 6 meeting"},
      {"the third of march twenty twenty deadline", "the March 3, 2020 deadline"},
      {"the first of all", "the first of all"},
      {"on january fifth at three thirty p m", "on January 5 at 3:30 p.m."},
      // Sums written whole.
      {"five minus three equals two", "5 - 3 = 2"},
      {"two plus two equals four", "2 + 2 = 4"},
      {"five minus seven equals minus two", "5 - 7 = -2"},
      {"three times four equals twelve", "3 × 4 = 12"},
      {"ten divided by two equals five", "10 ÷ 2 = 5"},
      {"I called three times", "I called three times"},
      {"meet at three thirty", "meet at 3:30"},
      {"five minus three", "5 - 3"},
      {"plus or minus two", "± 2"},
      {"twenty percent of people", "20% of people"},
      {"colon cancer", "colon cancer"},
      {"plus size", "plus size"},
      {"in nineteen ninety nine", "in 1999"},
  };
  // The spoken input is streamed with each failure so a broken row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(TextNormalizer::shared().normalizeSentence(c.spoken), c.written) << c.spoken;
}

// Dictated words that are not numbers stay words, and a number is written whole or left in words,
// never half in digits. Sentences that already read right stand beside those that did not.
TEST(TextNormalizerShared, WordsStayWordsAndNumbersAreWrittenWhole) {
  struct Case {
    const char* spoken;
    const char* written;
  };
  // Money stops where its cents end, so a following number stays separate. Ambiguous number runs
  // such as "two fifty" or eight single digits stay in words rather than being written half in
  // digits.
  const Case cases[] = {
      // The nine ambiguous words, in ordinary use and dictated.
      {"the grace period ends tomorrow", "the grace period ends tomorrow"},
      {"the trial period is over", "the trial period is over"},
      {"it lasted a short period", "it lasted a short period"},
      {"hello comma world period", "hello, world."},
      {"this is the end period", "this is the end."},
      {"we made a mad dash for the door", "we made a mad dash for the door"},
      {"well dash known", "well-known"},
      {"i love hash browns", "i love hash browns"},
      {"the corned beef hash was good", "the corned beef hash was good"},
      {"tag it hash home", "tag it #home"},
      {"my colon hurts", "my colon hurts"},
      {"note colon buy milk", "note: buy milk"},
      {"that is a pipe dream", "that is a pipe dream"},
      {"the water pipe burst", "the water pipe burst"},
      {"cat notes pipe sort", "cat notes | sort"},
      {"you should slash prices", "you should slash prices"},
      {"and slash or", "and/or"},
      {"the dot com bubble", "the dot com bubble"},
      {"team dot example dot com", "team.example.com"},
      {"it is a big plus", "it is a big plus"},
      {"two plus two equals four", "2 + 2 = 4"},
      {"what percent of votes", "what percent of votes"},
      {"five percent", "5%"},
      // Money ends where its cents do.
      {"i paid twenty dollars thirty minutes ago", "i paid $20 30 minutes ago"},
      {"she gave me ten dollars twenty times", "she gave me $10 20 times"},
      {"two dollars fifty", "$2.50"},
      {"it was two dollars fifty for a coffee", "it was $2.50 for a coffee"},
      {"two dollars and fifty cents each", "$2.50 each"},
      {"a dollar fifty", "$1.50"},
      {"three dollars oh five", "$3.05"},
      // One number, or words.
      {"it's twelve thirty already", "it's 12:30 already"},
      {"meet at three thirty", "meet at 3:30"},
      {"blood pressure is one twenty over eighty", "blood pressure is 120/80"},
      {"open twenty four seven", "open 24/7"},
      {"it only costs two fifty", "it only costs two fifty"},
      {"two twenty dollar bills", "two $20 bills"},
      {"call eight hundred five five five one two one two", "call 800-555-1212"},
      {"call five five five one two one two", "call 555-1212"},
      {"call one eight hundred five five five one two one two", "call 1-800-555-1212"},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {"eight hundred five", "805"},
      {"the nine eleven memorial", "the 9/11 memorial"},
      {"music from the twenty tens", "music from the 2010s"},
      {"the nineteen eighties", "the 1980s"},
      {"python three point eleven", "python 3.11"},
      {"three point one four", "3.14"},
      {"she is five foot two", "she is 5 ft 2"},
      {"five feet two inches", "5 ft 2 in"},
      {"ten past nine", "ten past nine"},
      {"quarter past three", "quarter past three"},
      {"ten twenty", "10 20"},
      {"one twenty three main street", "123 main street"},
      // Dates whose day is ten to nineteen.
      {"on june ten twenty twenty four", "on June 10, 2024"},
      {"march fifteen twenty twenty", "March 15, 2020"},
      {"on january fifth twenty twenty four", "on January 5, 2024"},
      {"since december twenty twenty", "since December 2020"},
      {"june nineteen ninety nine", "June 1999"},
      // A month name is a date only beside a day or a year.
      {"you may one day regret it", "you may one day regret it"},
      {"the soldiers march ten miles a day", "the soldiers march 10 mi a day"},
      {"on march third", "on March 3"},
      {"may fifth", "May 5"},
      {"I may go", "I may go"},
  };
  // Each row is checked independently, with the spoken input named on failure.
  for (const auto& c : cases) EXPECT_EQ(TextNormalizer::shared().normalizeSentence(c.spoken), c.written) << c.spoken;
}

}  // namespace
