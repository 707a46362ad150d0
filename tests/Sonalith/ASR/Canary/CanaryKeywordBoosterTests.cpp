// The booster's writing rules over given detections.
#include <gtest/gtest.h>

#include "Sonalith/ASR/Canary/CanaryKeywordBooster.hpp"

namespace sonalith {
namespace {

using Detection = CanaryKeywordBooster::Detection;
using Result = CanaryKeywordBooster::Result;
// The length passed to apply alongside each transcript; the timing cases treat it as five seconds,
// so a start time of 2.5 is half way through.
constexpr int64_t kFiveSeconds = 80000;

// A detection of the term with the given score and a start time in seconds, measured against the
// length passed to apply.
Detection heard(const std::string& term, float score, double startTime = 0) {
  return {CustomVocabularyTerm(term), score, startTime};
}

CanaryKeywordBooster booster(bool insertOnMiss = true) {
  CanaryKeywordBooster b;
  b.minScore = -10;
  b.minSimilarity = 0.8f;
  b.maxSimilarity = 0.97f;
  b.insertOnMiss = insertOnMiss;
  b.insertScoreFloor = -5;
  return b;
}

// Each case lists the transcript, the expected text and the terms detected and applied. The timing
// cases use ten words over five seconds: 2.5 s gives 2.5 / 5 × 10 = 5 words, so the insertion goes
// before the sixth word, and 1.25 s gives 2.5 words, rounded up to after the third.
TEST(CanaryKeywordBooster, WritesHeardTermsIntoTheTranscript) {
  const std::string ten = "one two three four five six seven eight nine ten";
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<Detection> detections;
    // detected holds each term that passed minScore, in code-point order; applied holds only the
    // terms that changed the text.
    Result expected;
    bool insertOnMiss = true;
  };
  const std::vector<Case> cases = {
      {"nothing reaches minScore: the transcript as it was", "  a  trip ", {heard("Tahoe", -11)}, {"  a  trip ", {}, {}}},
      {"already there: words re-joined, nothing applied", "we met in  boston", {heard("Boston", -1)},
       {"we met in boston", {"Boston"}, {}}},
      {"a near spelling is replaced", "a trip to lake tahoo tonight", {heard("Lake Tahoe", -1)},
       {"a trip to Lake Tahoe tonight", {"Lake Tahoe"}, {"Lake Tahoe"}}},
      {"a run at maxSimilarity counts as there, nothing inserted beside it", "off to lake tahoe, then home",
       {heard("Lake Tahoe", -1, 1.0)}, {"off to lake tahoe, then home", {"Lake Tahoe"}, {}}},
      {"a term inside a longer word is not there", "please concatenate files", {heard("cat", -1, 0)},
       {"cat please concatenate files", {"cat"}, {"cat"}}},
      {"the best detection per term decides the time", "one two three four",
       {heard("zebra", -4, 0), heard("Zebra", -2, 5), heard("zebra", -2, 0)},
       {"one two three four Zebra", {"Zebra"}, {"Zebra"}}},
      {"longer terms first, then the shorter one is there", "we flew to new york citty today",
       {heard("York", -1), heard("New York City", -3)},
       {"we flew to New York City today", {"New York City", "York"}, {"New York City"}}},
      {"half way: before the sixth word", ten, {heard("zebra", -1, 2.5)},
       {"one two three four five zebra six seven eight nine ten", {"zebra"}, {"zebra"}}},
      {"a quarter: 2.5 words round up", ten, {heard("zebra", -1, 1.25)},
       {"one two three zebra four five six seven eight nine ten", {"zebra"}, {"zebra"}}},
      {"at or past the end: appended", ten, {heard("zebra", -1, 6)}, {ten + " zebra", {"zebra"}, {"zebra"}}},
      {"a negative time: in front", ten, {heard("zebra", -1, -1)}, {"zebra " + ten, {"zebra"}, {"zebra"}}},
      {"an empty transcript gets no insertion", "", {heard("zebra", -1)}, {"", {"zebra"}, {}}},
      {"a term longer than the transcript is inserted", "hi", {heard("New York City", -1)},
       {"New York City hi", {"New York City"}, {"New York City"}}},
      {"below the insertion floor: skipped", "one two", {heard("zebra", -6)}, {"one two", {"zebra"}, {}}},
      {"insertion off: skipped", "one two", {heard("zebra", -1)}, {"one two", {"zebra"}, {}}, false},
      {"detected in code-point order", "x", {heard("beta", -1, 0), heard("Alpha", -1, 0), heard("Zeta", -1, 0)},
       {"x", {"Alpha", "Zeta", "beta"}, {}}, false},
  };
  // Each case gets a fresh booster, so settings and state never carry over from one case to the
  // next.
  for (const auto& c : cases) {
    const auto result = booster(c.insertOnMiss).apply(c.transcript, kFiveSeconds, c.detections);
    EXPECT_EQ(result.text, c.expected.text) << c.name;
    EXPECT_EQ(result.detected, c.expected.detected) << c.name;
    EXPECT_EQ(result.applied, c.expected.applied) << c.name;
  }
}

TEST(CanaryKeywordBooster, NormalizesCaseAndPunctuation) {
  // Case folding reaches non-ASCII letters, with É becoming é. The comma, the exclamation mark and
  // the inverted question mark are dropped, and no trailing space is left.
  EXPECT_EQ(CanaryKeywordBooster::normalize("Tahoe, \u00C9T\u00C9!\u00BF"), "tahoe \u00E9t\u00E9");
}

}  // namespace
}  // namespace sonalith
