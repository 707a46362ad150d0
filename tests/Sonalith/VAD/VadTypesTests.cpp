/*
 * Checks the plain value types of voice activity detection against fixed tables. These cover the
 * defaults of both configs, how the segmentation config turns a detector threshold into a speech
 * threshold and a silence threshold, how seconds become sample counts, the values a segment
 * derives, the zeroed start of a stream, and the error texts. The last test covers which
 * constructor arguments the segmentation config refuses. Most tests loop over a table of input and
 * expected output and stream the input after <<, so a changed rule shows up as the named failing
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Sonalith/VAD/VadTypes.hpp"

using namespace sonalith;

// Reads the shared default objects by reference and compares each field with gtest's float and
// double equality, which allows only a few units in the last place, so any change to a default
// value must be copied here.
TEST(VadTypes, DefaultsAreTheDocumentedOnes) {
  const auto& c = VadConfig::defaultConfig();
  EXPECT_FLOAT_EQ(c.defaultThreshold, 0.85f);
  EXPECT_FALSE(c.debugMode);
  EXPECT_EQ(c.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);

  const auto& s = VadSegmentationConfig::defaultConfig();
  EXPECT_DOUBLE_EQ(s.minSpeechDuration, 0.15);
  EXPECT_DOUBLE_EQ(s.minSilenceDuration, 0.75);
  EXPECT_DOUBLE_EQ(s.maxSpeechDuration, 14.0);
  EXPECT_DOUBLE_EQ(s.speechPadding, 0.1);
  EXPECT_FLOAT_EQ(s.silenceThresholdForSplit, 0.3f);
  EXPECT_FALSE(s.negativeThreshold.has_value());
  EXPECT_FLOAT_EQ(s.negativeThresholdOffset, 0.15f);
  EXPECT_DOUBLE_EQ(s.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(s.useMaxPossibleSilenceAtMaxSpeech);
}

TEST(VadTypes, SpeechAndNegativeThresholds) {
  struct Case {
    float detector;
    std::optional<float> negative;
    float offset;
    float speech;
    float silence;
  } cases[] = {
      {0.85f, std::nullopt, 0.15f, 0.85f, 0.7f},
      {0.1f, std::nullopt, 0.15f, 0.1f, 0.01f},   // raised to 0.01, not -0.05
      {0.16f, std::nullopt, 0.15f, 0.16f, 0.01f},  // 0.01 exactly stays 0.01
      {0.85f, 0.9f, 0.15f, 1.0f, 0.9f},           // capped at 1, whatever the detector says
      {0.2f, 0.9f, 0.15f, 1.0f, 0.9f},
      {0.85f, 0.5f, 0.2f, 0.7f, 0.5f},
  };
  for (const auto& c : cases) {
    // A fresh default config per row, so only the two fields set below differ from the defaults.
    VadSegmentationConfig config;
    config.negativeThreshold = c.negative;
    config.negativeThresholdOffset = c.offset;
    // The speech threshold feeds effectiveNegativeThreshold, so the silence expectation holds only
    // if the speech one does.
    const float t = config.speechThreshold(c.detector);
    // The 1e-6 tolerance absorbs float rounding, for example 0.16f − 0.15f not being exactly 0.01.
    EXPECT_NEAR(t, c.speech, 1e-6) << c.detector;
    EXPECT_NEAR(config.effectiveNegativeThreshold(t), c.silence, 1e-6) << c.detector;
  }
}

// At 16 kHz, 0.15 s × 16000 = 2400 and 0.098 s gives 1568. Fractions are cut off, not rounded, so
// 0.00009 s (1.44 samples) gives 1 and 0.0000624 s (0.9984 samples) gives 0.
TEST(VadTypes, SecondsBecomeTruncatedSampleCounts) {
  struct Case {
    double seconds;
    int64_t samples;
  } cases[] = {{0.15, 2400}, {0.75, 12000}, {0.1, 1600}, {0.098, 1568}, {14.0, 224000},
               {0.3, 4800}, {0.25, 4000}, {0.0, 0}, {0.00009, 1}, {0.0000624, 0}};
  for (const auto& c : cases) EXPECT_EQ(vadSecondsToSamples(c.seconds), c.samples) << c.seconds;
}

// A segment from 1.0 s to 2.5 s at 16000 Hz is 1.5 s long. It starts at 1.0 × 16000 = 16000, ends
// at 2.5 × 16000 = 40000, and spans 40000 − 16000 = 24000 samples.
TEST(VadTypes, SegmentDerivedValues) {
  const VadSegment segment{1.0, 2.5};
  EXPECT_DOUBLE_EQ(segment.duration(), 1.5);
  EXPECT_EQ(segment.startSample(16000), 16000);
  EXPECT_EQ(segment.endSample(16000), 40000);
  EXPECT_EQ(segment.sampleCount(16000), 24000);
}

// The model state starts as zero vectors of 128, 128 and 64 floats, with no trigger, no pending
// end sample and nothing processed. The last check ties the stream's model state to
// VadState::initial().
TEST(VadTypes, InitialStatesAreZeroed) {
  const auto state = VadStreamState::initial();
  EXPECT_EQ(state.modelState.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.modelState.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.modelState.context, std::vector<float>(64, 0.0f));
  EXPECT_FALSE(state.triggered);
  EXPECT_FALSE(state.tempEndSample.has_value());
  EXPECT_EQ(state.processedSamples, 0);
  EXPECT_EQ(state.modelState, VadState::initial());
}

// what() is compared exactly. modelProcessingFailed puts "Model processing failed: " before its
// message, while message() keeps only the given part.
TEST(VadTypes, ErrorDescriptions) {
  EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
  EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
  const auto e = VadError::modelProcessingFailed("No VAD output");
  EXPECT_STREQ(e.what(), "Model processing failed: No VAD output");
  EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
  EXPECT_EQ(e.message(), "No VAD output");
}

// Each kind answers true only to its own predicate; the sample position and the optional value
// play no part.
TEST(VadTypes, StreamEventKinds) {
  VadStreamEvent start{VadStreamEvent::Kind::speechStart, 10, std::nullopt};
  VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 20, 0.1};
  EXPECT_TRUE(start.isStart());
  EXPECT_FALSE(start.isEnd());
  EXPECT_TRUE(end.isEnd());
  EXPECT_FALSE(end.isStart());
}

// Uses the full constructor, not the default one. An accepted row must construct and keep its
// negative threshold as given; a refused row must throw std::invalid_argument. Per the table,
// durations, padding, offset and minSilenceAtMax may be 0 but not below; maxSpeech must be above
// 0, and infinity counts; split and negative must lie in [0, 1]; NaN is refused.
TEST(VadTypes, SegmentationConfigRefusesValuesOutsideTheirRanges) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Args {
    double minSpeech = 0.15, minSilence = 0.75, maxSpeech = 14.0, padding = 0.1;
    float split = 0.3f;
    std::optional<float> negative;
    float offset = 0.15f;
    double minSilenceAtMax = 0.098;
  };
  // The last constructor argument is false, which is why every accepted row expects
  // useMaxPossibleSilenceAtMaxSpeech to be false even though the default is true.
  auto make = [](const Args& a) {
    return VadSegmentationConfig(a.minSpeech, a.minSilence, a.maxSpeech, a.padding, a.split, a.negative, a.offset,
                                 a.minSilenceAtMax, false);
  };
  // Starts from the default Args, so each row differs only in what its lambda changes.
  auto args = [](auto change) {
    Args a;
    change(a);
    return a;
  };
  struct Case {
    const char* label;
    Args args;
    bool accepted;
  } cases[] = {
      {"defaults", {}, true},
      {"zeros where 0 is allowed", args([](Args& a) {
         a.minSpeech = a.minSilence = a.padding = a.minSilenceAtMax = 0;
         a.split = a.offset = 0;
       }), true},
      {"no speech limit", args([](Args& a) { a.maxSpeech = inf; }), true},
      {"negative bounds", args([](Args& a) { a.negative = 0.0f; }), true},
      {"negative upper bound", args([](Args& a) { a.split = 1.0f; a.negative = 1.0f; }), true},
      {"minSpeech below 0", args([](Args& a) { a.minSpeech = -0.01; }), false},
      {"minSilence below 0", args([](Args& a) { a.minSilence = -1; }), false},
      {"padding below 0", args([](Args& a) { a.padding = -0.1; }), false},
      {"minSilenceAtMax below 0", args([](Args& a) { a.minSilenceAtMax = -0.001; }), false},
      {"maxSpeech 0", args([](Args& a) { a.maxSpeech = 0; }), false},
      {"maxSpeech NaN", args([](Args& a) { a.maxSpeech = nan; }), false},
      {"split above 1", args([](Args& a) { a.split = 1.01f; }), false},
      {"split below 0", args([](Args& a) { a.split = -0.01f; }), false},
      {"negative above 1", args([](Args& a) { a.negative = 1.5f; }), false},
      {"negative below 0", args([](Args& a) { a.negative = -0.1f; }), false},
      {"offset below 0", args([](Args& a) { a.offset = -0.1f; }), false},
      {"minSpeech NaN", args([](Args& a) { a.minSpeech = nan; }), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      const auto config = make(c.args);
      EXPECT_EQ(config.negativeThreshold, c.args.negative) << c.label;
      EXPECT_FALSE(config.useMaxPossibleSilenceAtMaxSpeech) << c.label;
    } else {
      EXPECT_THROW(make(c.args), std::invalid_argument) << c.label;
    }
  }
  // Later assignments are stored as given.
  VadSegmentationConfig config;
  // Fields stay public and unchecked after construction: −5 is kept as it is, so only the
  // constructor enforces the ranges.
  config.minSpeechDuration = -5;
  EXPECT_DOUBLE_EQ(config.minSpeechDuration, -5);
}
