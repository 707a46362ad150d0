// The sliding-window configuration, its validation, the update record, the errors and the
// manager's pure helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

namespace sonalith {
namespace {

using Config = SlidingWindowAsrConfig;
using Replacement = VocabularyRescorer::RescoringResult;

// Returns the validation message, or "" when validate() throws nothing. For every rejection it
// also checks that the kind is invalidConfiguration and that what() is the message after "Invalid
// configuration: ".
std::string validationMessage(const Config& c) {
  try {
    c.validate();
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_EQ(std::string(e.what()), "Invalid configuration: " + e.message());
    return e.message();
  }
  return "";
}

// A default configuration with only the three window lengths replaced, so each validation case
// differs in geometry alone.
Config geometry(double left, double chunk, double right) {
  Config c;
  c.leftContextSeconds = left;
  c.chunkSeconds = chunk;
  c.rightContextSeconds = right;
  return c;
}

TEST(SlidingWindowAsrConfig, Presets) {
  for (const Config& c : {Config::defaultConfig(), Config::streaming()}) {
    // 2 + 11 + 2 s at 16 kHz gives 240000 samples, and the 11 s chunk gives 176000.
    EXPECT_EQ(c.windowSamples(), 240000);
    EXPECT_EQ(c.chunkSamples(), 176000);
    EXPECT_EQ(validationMessage(c), "");
    EXPECT_EQ(c.minContextForConfirmation, 10.0);
    EXPECT_FALSE(c.tdtConfig);
    EXPECT_FALSE(c.language);
  }
  // The presets differ only in the hypothesis length and the threshold.
  Config s = Config::streaming();
  EXPECT_EQ(s.hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(s.confirmationThreshold, 0.8);
  s.hypothesisChunkSeconds = 2.0;
  s.confirmationThreshold = 0.85;
  EXPECT_EQ(s, Config::defaultConfig());
}

TEST(SlidingWindowAsrConfig, Validation) {
  struct Case {
    const char* name;
    Config config;
    std::string message;  // empty: valid
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2.00003 s is 32000.48 samples and 11.00003 s is 176000.48. Truncating each part on its own
  // gives 32000 + 176000 + 32000 = 240000, which fits. Summing the seconds first would give
  // 15.00009 s, or 240001 samples. The chunk of 0.00005 s is only 0.8 of a sample.
  const Case cases[] = {
      {"each part truncated on its own", geometry(2.00003, 11.00003, 2.00003), ""},
      {"exactly the model's input", geometry(0, 15, 0), ""},
      {"no contexts", geometry(0, 1, 0), ""},
      {"contexts too wide", geometry(2.5, 11, 2.5),
       "leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) exceeds the model's "
       "maximum input of 15.0s (240000 samples at 16 kHz)"},
      {"zero chunk", geometry(2, 0, 2), "chunkSeconds = 0.0s is shorter than one sample at 16 kHz"},
      {"chunk under a sample", geometry(2, 0.00005, 2), "chunkSeconds = 5e-05s is shorter than one sample at 16 kHz"},
      {"negative left", geometry(-1, 11, 2), "leftContextSeconds = -1.0s must not be negative"},
      {"negative right", geometry(2, 11, -0.5), "rightContextSeconds = -0.5s must not be negative"},
      {"infinite chunk", geometry(2, inf, 2), "chunkSeconds must be a finite number of seconds"},
      {"not a number", geometry(nan, 11, 2), "leftContextSeconds must be a finite number of seconds"},
      {"huge chunk", geometry(0, 1e300, 0), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = validationMessage(c.config);
    // "*" marks the 1e300 s case: only the phrase is matched, not the figures printed for it.
    if (c.message == "*") {
      EXPECT_NE(message.find("exceeds the model's maximum input"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(SlidingWindowAsrConfig, CustomChunkDurations) {
  struct Case {
    double duration;
    double hypothesis;
  };
  // custom() and fromChunkDuration() take the same two values in opposite order. The hypothesis
  // length is half the chunk, at most 1.0 (1.5 gives 0.75, 4.0 gives 1.0), and a NaN duration also
  // gives 1.0.
  for (const auto& c : {Case{1.5, 0.75}, Case{4.0, 1.0}, Case{0.5, 0.25}, Case{std::nan(""), 1.0}}) {
    SCOPED_TRACE(c.duration);
    const Config a = Config::custom(c.duration, 0.7);
    const Config b = Config::fromChunkDuration(0.7, c.duration);
    EXPECT_EQ(a.hypothesisChunkSeconds, c.hypothesis);
    EXPECT_EQ(a.leftContextSeconds, 2.0);
    EXPECT_EQ(a.rightContextSeconds, 2.0);
    EXPECT_EQ(a.minContextForConfirmation, 10.0);
    EXPECT_EQ(a.confirmationThreshold, 0.7);
    EXPECT_FALSE(a.tdtConfig);
    EXPECT_FALSE(a.language);
    EXPECT_EQ(b.hypothesisChunkSeconds, a.hypothesisChunkSeconds);
    // A NaN chunk never compares equal to itself, so whole configurations are compared only for
    // finite durations.
    if (!std::isnan(c.duration)) {
      EXPECT_EQ(a, b);
      EXPECT_EQ(a.chunkSeconds, c.duration);
    }
  }
  // 2 + 1.5 + 2 = 5.5 s, and 5.5 × 16000 = 88000 samples.
  EXPECT_EQ(Config::custom(1.5, 0.7).windowSamples(), 88000);
}

TEST(SlidingWindowAsrConfig, RecognizerSettingsAndCopies) {
  const ASRConfig batch = ASRConfig::defaultConfig();
  // asrConfig() derives the recognizer settings from the window configuration. With no tdtConfig
  // of its own, it carries the batch default's.
  const ASRConfig a = Config::defaultConfig().asrConfig();
  EXPECT_EQ(a.sampleRate, 16000);
  EXPECT_EQ(a.tdtConfig, batch.tdtConfig);
  EXPECT_EQ(a.encoderHiddenSize, 1024);
  EXPECT_EQ(a.parallelChunkConcurrency, 4);
  EXPECT_TRUE(a.streamingEnabled);
  EXPECT_EQ(a.streamingThreshold, 480000);
  EXPECT_FALSE(a.melChunkContextOverride);
  EXPECT_FALSE(a.dualDecodeArbitration);
  EXPECT_TRUE(a.seamGapRepair);
  EXPECT_EQ(a.seamGapRepairMinGapSeconds, 1.5);

  TdtConfig limits;
  limits.maxSymbolsPerStep = 3;
  // applying() returns a changed copy. applying(std::nullopt) clears only the language and keeps
  // the limits set earlier.
  const Config tuned = Config::defaultConfig().applying(limits);
  EXPECT_EQ(tuned.asrConfig().tdtConfig, limits);
  EXPECT_EQ(tuned.asrConfig().encoderHiddenSize, a.encoderHiddenSize);
  EXPECT_EQ(tuned.applying(Language::german).language, Language::german);
  EXPECT_FALSE(tuned.applying(Language::german).applying(std::nullopt).language);
  EXPECT_EQ(tuned.applying(std::nullopt).tdtConfig, limits);
}

TEST(SlidingWindowTranscriptionUpdate, TokensAreTheTimingsPieces) {
  SlidingWindowTranscriptionUpdate u;
  // tokens() lists the piece of each timing in order, so an update without timings has no tokens.
  EXPECT_TRUE(u.tokens().empty());
  u.tokenTimings = {{" we", 1, 0.0, 0.08, 0.9f}, {"ll", 2, 0.08, 0.16, 0.9f}};
  EXPECT_EQ(u.tokens(), (std::vector<std::string>{" we", "ll"}));
}

TEST(SlidingWindowAsrError, Descriptions) {
  const auto inner = std::make_exception_ptr(std::runtime_error("decoder exploded"));
  struct Case {
    SlidingWindowAsrError error;
    SlidingWindowAsrError::Kind kind;
    const char* description;
  };
  using K = SlidingWindowAsrError::Kind;
  // Each factory fixes the kind and what(). The wrapping ones append the inner exception's what()
  // after their own prefix.
  const Case cases[] = {
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), K::streamAlreadyExists,
       "A stream already exists for source: system"},
      {SlidingWindowAsrError::audioBufferProcessingFailed(inner), K::audioBufferProcessingFailed,
       "Audio buffer processing failed: decoder exploded"},
      {SlidingWindowAsrError::audioConversionFailed(inner), K::audioConversionFailed,
       "Audio conversion failed: decoder exploded"},
      {SlidingWindowAsrError::modelProcessingFailed(inner), K::modelProcessingFailed,
       "Model processing failed: decoder exploded"},
      {SlidingWindowAsrError::invalidConfiguration("too long"), K::invalidConfiguration,
       "Invalid configuration: too long"},
      {SlidingWindowAsrError::modelsNotLoaded(), K::modelsNotLoaded, "ASR models have not been loaded"},
      {SlidingWindowAsrError::bufferOverflow(), K::bufferOverflow, "Audio buffer overflow occurred"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.description);
  }
  // A wrapped cancellation still reads as one.
  EXPECT_TRUE(isCancellation(
      std::make_exception_ptr(SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(CancellationError())))));
  // A wrapped error that is not a cancellation does not count as one.
  EXPECT_FALSE(isCancellation(std::make_exception_ptr(SlidingWindowAsrError::modelProcessingFailed(inner))));
}

TEST(SlidingWindowAsrManagerHelpers, RenderedLastWord) {
  // Builds a rescoring result for one word; it is marked as accepted unless `should` is false.
  auto applied = [](std::string original, std::optional<std::string> replacement, bool should = true) {
    Replacement r;
    r.originalWord = std::move(original);
    r.replacementWord = std::move(replacement);
    r.shouldReplace = should;
    return r;
  };
  struct Case {
    const char* name;
    std::string raw, rendered;
    std::vector<Replacement> replacements;
    std::optional<std::string> expected;
  };
  // The cases expect the last word of the rendered text, or the replacement word of the latest
  // accepted, non-empty replacement whose original matches the raw last word even with different
  // case or a trailing comma. Empty raw or rendered text gives no word.
  const Case cases[] = {
      {"replacement of the last word", "call doctor smith", "call doctor Smyth", {applied("Smith,", "Smyth")}, "Smyth"},
      {"no matching replacement", "call doctor smith", "call Dr smith", {applied("doctor", "Dr")}, "smith"},
      {"rejected replacement", "call doctor smith", "call doctor smith", {applied("smith", "Smyth", false)}, "smith"},
      {"empty replacement word", "call doctor smith", "call doctor smith.", {applied("smith", "")}, "smith."},
      {"the latest replacement decides", "a smith", "a Smythe", {applied("smith", "Smyth"), applied("smith", "Smythe")},
       "Smythe"},
      {"empty raw text", "", "anything", {}, std::nullopt},
      {"empty rendered text", "word", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord(c.raw, c.rendered, c.replacements), c.expected);
  }
}

TEST(SlidingWindowAsrManagerHelpers, OffsetsAndJoins) {
  // A window at sample 144000 starts in frame 112 (112.5 truncated).
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({12, 30}, 144000), (std::vector<int>{124, 142}));
  // 1279 samples is less than one 1280-sample frame, so the offset is 0 and the frames stay as
  // they are.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({12}, 1279), (std::vector<int>{12}));
  EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000).empty());
  // Joins the two texts with one space; when either side is empty, the other is returned
  // unchanged.
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("we met", "at noon"), "we met at noon");
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", "at noon"), "at noon");
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("we met", ""), "we met");
}

}  // namespace
}  // namespace sonalith
