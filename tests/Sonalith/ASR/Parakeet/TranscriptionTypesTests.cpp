/*
 * Checks ASRConfig defaults and the clamping its constructor applies to Options, ASRResult's JSON
 * round trip and rescoring copy, grouping of token timings into words, and the fixed message of
 * each ASRError factory.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"

namespace sonalith {
namespace {

TEST(ASRConfigTest, DefaultsAndClamping) {
  ASRConfig config = ASRConfig::defaultConfig();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.encoderHiddenSize, 1024);
  EXPECT_EQ(config.parallelChunkConcurrency, 4);
  EXPECT_TRUE(config.streamingEnabled);
  EXPECT_EQ(config.streamingThreshold, 480000);
  EXPECT_FALSE(config.melChunkContextOverride.has_value());
  EXPECT_TRUE(config.melChunkContext());
  EXPECT_FALSE(config.dualDecodeArbitration);
  EXPECT_TRUE(config.seamGapRepair);
  EXPECT_DOUBLE_EQ(config.seamGapRepairMinGapSeconds, 1.5);
  EXPECT_EQ(config.tdtConfig, TdtConfig::defaultConfig());
  EXPECT_EQ(config.tdtConfig.blankId, 8192);
  EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));

  struct Case {
    int64_t concurrency;
    double minGap;
    int64_t storedConcurrency;
    double storedGap;
  };
  // A concurrency below 1 is stored as 1 and larger values are kept; a minimum seam gap below 0.5
  // s is raised to 0.5, larger ones kept.
  for (const Case& c : {Case{0, 0.2, 1, 0.5}, Case{-3, 2.0, 1, 2.0}, Case{6, 0.5, 6, 0.5}}) {
    ASRConfig::Options o;
    o.parallelChunkConcurrency = c.concurrency;
    o.seamGapRepairMinGapSeconds = c.minGap;
    ASRConfig built(o);
    EXPECT_EQ(built.parallelChunkConcurrency, c.storedConcurrency);
    EXPECT_DOUBLE_EQ(built.seamGapRepairMinGapSeconds, c.storedGap);
  }
  // melChunkContext() is true by default when no override is set; an explicit false in Options
  // turns it off.
  ASRConfig::Options off;
  off.melChunkContext = false;
  EXPECT_FALSE(ASRConfig(off).melChunkContext());
}

TEST(ASRResultTest, JsonLeavesOutAbsentFieldsAndReadsNullAsAbsent) {
  // Duration 10 and processing time 0.5 give rtfx 10 / 0.5 = 20; the four empty optionals are left
  // out of the JSON entirely.
  ASRResult plain{"hi", 0.5f, 10, 0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  nlohmann::json json = toJson(plain);
  EXPECT_EQ(json.size(), 4u);
  for (const char* key : {"text", "confidence", "duration", "processingTime"}) EXPECT_TRUE(json.contains(key)) << key;
  ASRResult back = asrResultFromJson(json);
  EXPECT_EQ(back.text, "hi");
  EXPECT_FALSE(back.tokenTimings || back.performanceMetrics || back.ctcDetectedTerms || back.ctcAppliedTerms);
  EXPECT_FLOAT_EQ(plain.rtfx(), 20.0f);

  // A JSON null for an optional field is read as absent rather than refused.
  json["tokenTimings"] = nullptr;
  json["ctcAppliedTerms"] = nullptr;
  EXPECT_FALSE(asrResultFromJson(json).tokenTimings.has_value());

  ASRResult full = plain;
  full.tokenTimings = std::vector<TokenTiming>{{" Hi", 42, 0.08, 0.16, 0.9f}};
  full.ctcDetectedTerms = std::vector<std::string>{"Parlune"};
  ASRResult round = asrResultFromJson(toJson(full));
  ASSERT_TRUE(round.tokenTimings.has_value());
  EXPECT_EQ(*round.tokenTimings, *full.tokenTimings);
  EXPECT_EQ(round.ctcDetectedTerms, full.ctcDetectedTerms);

  // Required fields must be present and of the right type: a missing duration and a string tokenId
  // both throw the json library's exception.
  nlohmann::json missing = toJson(plain);
  missing.erase("duration");
  EXPECT_THROW(asrResultFromJson(missing), nlohmann::json::exception);
  EXPECT_THROW(tokenTimingFromJson({{"token", "a"}, {"tokenId", "x"}, {"startTime", 0}, {"endTime", 0},
                                    {"confidence", 0}}),
               nlohmann::json::exception);
}

TEST(ASRResultTest, RescoringReplacesTextAndTermsOnly) {
  ASRResult base{"a", 0.7f, 2, 1, std::vector<TokenTiming>{{"a", 1, 0, 0.1, 1}}, std::nullopt, std::nullopt,
                 std::nullopt};
  // withRescoring replaces the text and the term lists but carries the timings and confidence over
  // unchanged.
  ASRResult r = base.withRescoring("b", std::vector<std::string>{"x"}, std::nullopt);
  EXPECT_EQ(r.text, "b");
  EXPECT_EQ(r.ctcDetectedTerms, std::vector<std::string>{"x"});
  EXPECT_EQ(r.tokenTimings, base.tokenTimings);
  EXPECT_FLOAT_EQ(r.confidence, 0.7f);
}

TEST(WordTimingTest, GroupsTokensIntoWords) {
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  // A word starts at a token carrying the word marker or a leading space, and one leading marker
  // is stripped. Blank, pad and empty tokens are skipped, and tabs are trimmed while line breaks
  // are kept. A lone marker ends the current word, and the following b is timed from its own
  // start, 0.4.
  const std::vector<Case> cases = {
      {"markers, blank skipped",
       {{"\u2581Hel", 1, 0.0, 0.1, 1}, {"lo", 2, 0.1, 0.2, 1}, {"<blank>", 3, 0.2, 0.3, 1}, {"\u2581world", 4, 0.3, 0.5, 1}},
       {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
      {"space starts a word", {{" foo", 1, 1.0, 1.2, 1}, {"d", 2, 1.2, 1.3, 1}}, {{"food", 1.0, 1.3}}},
      {"lone marker starts an empty word",
       {{"a", 1, 0.0, 0.1, 1}, {"\u2581", 2, 0.2, 0.3, 1}, {"b", 3, 0.4, 0.5, 1}},
       {{"a", 0.0, 0.1}, {"b", 0.4, 0.5}}},
      {"second marker kept", {{"\u2581\u2581x", 1, 0.0, 0.1, 1}}, {{"\u2581x", 0.0, 0.1}}},
      {"pad and empty skipped", {{"<pad>", 1, 0, 1, 1}, {"", 2, 0, 1, 1}}, {}},
      {"tabs trimmed, line breaks kept", {{"\u2581\tx\n", 1, 0, 1, 1}}, {{"x\n", 0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(ASRErrorTest, FixedMessages) {
  struct Case {
    ASRError error;
    const char* message;
  };
  const std::vector<Case> cases = {
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
      {ASRError::unsupportedPlatform("Needs a newer system"), "Needs a newer system"},
      {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
      {ASRError::streamingConversionFailed("bad"), "Streaming audio conversion failed: bad"},
      {ASRError::fileAccessFailed("/tmp/a.wav", "No such file"), "Failed to access audio file at /tmp/a.wav: No such file"},
      {ASRError::encoderInstantiationFailed("x"), "Encoder ANE program failed to instantiate: x"},
  };
  // Factories taking text either use it as the whole message or add a fixed prefix;
  // processingFailed adds the prefix that every decoder error text above begins with.
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.message);
  EXPECT_EQ(ASRError::notInitialized().kind(), ASRError::Kind::notInitialized);
}

}  // namespace
}  // namespace sonalith
