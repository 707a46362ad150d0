// The synthesizer through ONNX Runtime on the generated repository: the checks in their order, the
// frame-to-token map, the buckets, trimming, clipping and the prompt's level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSolver.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/LuxTts/LuxTtsTestSupport.hpp"

namespace {

using namespace sonalith;
using sonalith::testing::LuxFrame;
using Kind = LuxTtsError::Kind;

// All tests share one temporary copy of the generated repository and one store loaded from its gpu
// variant; tests that need another store build their own over the same directory.
class LuxTtsSynthesizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp = new parlune::testing::TempDir("luxtts-synth");
    sonalith::testing::copyLuxRepository(temp->path());
    store = std::make_shared<LuxTtsModelStore>(temp->path(), "gpu");
    store->loadIfNeeded();
  }
  static void TearDownTestSuite() {
    // The store is released before the directory that holds its model files is deleted.
    store.reset();
    delete temp;
  }

  // A voiced prompt of `samples` samples at RMS `level`.
  static std::vector<float> prompt(size_t samples, float level = 0.2f) {
    std::vector<float> out(samples);
    // Two sines keep the signal from being constant, and the gain then sets its RMS to level. At
    // level 0.05 every sample is half of what level 0.1 gives, which the quiet-prompt test relies
    // on.
    for (size_t i = 0; i < samples; ++i) out[i] = std::sin(float(i) * 0.05f) + 0.3f * std::sin(float(i) * 0.31f);
    double square = 0;
    for (float s : out) square += double(s) * s;
    const float gain = level / float(std::sqrt(square / double(samples)));
    for (float& s : out) s *= gain;
    return out;
  }
  // Ids 3, 4, 5 … so that every token is told apart and clipping matters.
  static std::vector<int32_t> ids(size_t count, int32_t first = 3) {
    std::vector<int32_t> out(count);
    // Ids repeat after 60 tokens: prompt ids run 3 … 62 and text ids run 10 … 69.
    for (size_t i = 0; i < count; ++i) out[i] = first + int32_t(i % 60);
    return out;
  }
  // For 300 frames this gives 76800 samples, and (76800 + 128) / 256 = 300 in integer division.
  static size_t samplesFor(int64_t frames) { return size_t(frames * 256); }  // (n + 128) / 256 = frames

  LuxTtsSynthesisResult run(size_t promptTokens, size_t textTokens, const std::vector<float>& audio,
                            float speed = 1.0f) const {
    // Each call makes a fresh synthesizer on the shared store; text ids start at 10, and the seed
    // is fixed at 42.
    return LuxTtsSynthesizer(store).synthesize(ids(promptTokens), ids(textTokens, 10), audio, speed, 42);
  }
  // Returns the thrown error. When nothing is thrown, it records a failure and returns a
  // placeholder, so the caller's checks still have an error to read.
  static LuxTtsError failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const LuxTtsError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return LuxTtsError::notInitialized();
  }

  static inline parlune::testing::TempDir* temp = nullptr;
  static inline std::shared_ptr<LuxTtsModelStore> store;
};

TEST_F(LuxTtsSynthesizerTest, GeneratedFramesFollowTheFrameMap) {
  // m = 300, P = 30, T = 20: g = 200, L = 500, ten frames per token, no pad frames.
  sonalith::testing::LogCapture log("LuxTtsSynthesizer");
  const auto r = run(30, 20, prompt(samplesFor(300)));
  EXPECT_EQ(r.sampleRate, 48000);
  EXPECT_EQ(r.promptFrames, 300);
  EXPECT_EQ(r.generatedFrames, 200);
  EXPECT_EQ(r.featuresLength, 500);
  // The output holds one frame fewer than were generated, at 512 samples each: 199 × 512 = 101888,
  // the count in the log line.
  ASSERT_EQ(r.samples.size(), 199u * 512u);
  const auto frames = sonalith::testing::decodeLuxFrames(r.samples);
  const auto text = ids(20, 10);
  // With ten frames per token, generated frame j belongs to text token j / 10, which sits in slot
  // 30 + j / 10 after the 30 prompt tokens.
  for (size_t j = 0; j < frames.size(); ++j) {
    const LuxFrame want{text[j / 10], 0, int(30 + j / 10), 3, 0, 1.0f, -1.0f};
    ASSERT_EQ(frames[j], want) << j;
  }
  for (float s : r.samples) ASSERT_LE(std::abs(s), 1.0f);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().message,
            "LuxTTS synth: prompt 300 frames, generated 200 frames (bucket 282), 101888 samples @48kHz");

  // Doubling the speed halves the estimate, from 200 frames to 100.
  EXPECT_EQ(run(30, 20, prompt(samplesFor(300)), 2.0f).generatedFrames, 100);
}

TEST_F(LuxTtsSynthesizerTest, LeftoverFramesTakeThePadSlot) {
  // m = 94, P = 7, T = 5: g = 68, L = 162, N = 12, 13 frames a token, frames 156 … 161 padded.
  const auto r = run(7, 5, prompt(samplesFor(94)));
  // 94 × 5 / 7 is about 67.1, rounded up to 68.
  ASSERT_EQ(r.generatedFrames, 68);
  const auto frames = sonalith::testing::decodeLuxFrames(r.samples);
  ASSERT_EQ(frames.size(), 67u);
  for (size_t j = 0; j < frames.size(); ++j) {
    // k counts from the start of all features, and the prompt's 94 frames come first. Generated
    // frame 0 is therefore k = 94, in slot 94 / 13 = 7, the first text token. From k = 156 = 12 ×
    // 13 on, frames go to slot 12, the pad slot after the 12 tokens.
    const int64_t k = 94 + int64_t(j);
    const LuxFrame want = k >= 156 ? LuxFrame{0, 1, 12, 3, 0, 0.0f, 0.0f}
                                   : LuxFrame{ids(5, 10)[size_t(k / 13 - 7)], 0, int(k / 13), 3, 0, 1.0f, -1.0f};
    EXPECT_EQ(frames[j], want) << j;
  }
}

TEST_F(LuxTtsSynthesizerTest, LongPromptsAreCutToFiveSeconds) {
  // 120001 samples is one past the cap. Both runs read (120000 + 128) / 256 = 469 prompt frames
  // and must produce identical samples.
  const auto whole = prompt(120001);
  const auto cut = std::vector<float>(whole.begin(), whole.begin() + 120000);
  const auto a = run(100, 10, cut);
  const auto b = run(100, 10, whole);
  EXPECT_EQ(a.promptFrames, 469);
  EXPECT_EQ(b.promptFrames, 469);
  EXPECT_EQ(a.samples, b.samples);
}

TEST_F(LuxTtsSynthesizerTest, AQuietPromptIsRaisedAndTheSpeechLoweredAfterClipping) {
  const auto loud = run(7, 5, prompt(samplesFor(94), 0.1f));
  const auto quiet = run(7, 5, prompt(samplesFor(94), 0.05f));
  ASSERT_EQ(loud.samples.size(), quiet.samples.size());
  // Halving the prompt's level halves every output sample, so raising the quiet prompt is undone
  // on the speech.
  for (size_t i = 0; i < loud.samples.size(); ++i) ASSERT_NEAR(quiet.samples[i], loud.samples[i] * 0.5f, 1e-5f) << i;
  // Clipped to 1, then halved: ids above 1 read 0.5, not 1.
  EXPECT_NEAR(quiet.samples[100], 0.5f, 1e-5f);
  EXPECT_EQ(sonalith::testing::decodeLuxFrames(quiet.samples, 0.5f),
            sonalith::testing::decodeLuxFrames(loud.samples, 1.0f, 0.5f));
}

TEST_F(LuxTtsSynthesizerTest, BucketsByGeneratedFrames) {
  struct Case {
    int64_t promptFrames, textTokens;
    int64_t bucket;
  } cases[] = {{282, 1, 282}, {283, 1, 555}, {278, 2, 0}};
  for (const auto& c : cases) {
    sonalith::testing::LogCapture log("LuxTtsSynthesizer");
    const auto audio = prompt(samplesFor(c.promptFrames));
    if (c.bucket == 0) {
      const auto e = failure([&] { run(1, size_t(c.textTokens), audio); });
      EXPECT_EQ(e.kind(), Kind::inputTooLong);
      EXPECT_STREQ(e.what(),
                   "LuxTTS input exceeds the fixed CoreML shape bucket: generated frames 556 exceed the largest "
                   "vocoder bucket (555)");
      continue;
    }
    const auto r = run(1, size_t(c.textTokens), audio);
    EXPECT_EQ(r.generatedFrames, c.promptFrames);
    // Whichever bucket runs, only generatedFrames − 1 frames of 512 samples come back, not the
    // bucket's full length.
    EXPECT_EQ(r.samples.size(), size_t(r.generatedFrames - 1) * 512);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().message.find("(bucket " + std::to_string(c.bucket) + ")"), std::string::npos);
  }
}

TEST_F(LuxTtsSynthesizerTest, RefusesInputsInOrder) {
  // The cases move through the checks in turn: token counts, audio presence, speed, then the frame
  // and size limits. Later cases fix what the earlier ones lacked. prompt(100) makes (100 + 128) /
  // 256 = 0 frames. good is 94 frames, so one prompt token with ten text tokens gives 940
  // generated frames and a features length of 1034. Fifty frames with 100 + 100 tokens give
  // features 100 over 200 tokens.
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const auto good = prompt(samplesFor(94));
  struct Case {
    size_t promptTokens, textTokens;
    std::vector<float> audio;
    float speed;
    Kind kind;
    std::string message;
  } cases[] = {
      {0, 0, {}, 0.0f, Kind::tokenizerFailed, "LuxTTS tokenizer failure: prompt produced no tokens"},
      {1, 0, {}, 0.0f, Kind::tokenizerFailed, "LuxTTS tokenizer failure: text produced no tokens"},
      {1, 1, {}, 0.0f, Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: no samples"},
      {1, 1, good, 0.0f, Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)"},
      {1, 1, good, nan, Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: speed must be > 0 (got nan)"},
      {1, 1, good, -1.5f, Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: speed must be > 0 (got -1.5)"},
      {1, 1, good, std::numeric_limits<float>::infinity(), Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: speed must be finite (got inf)"},
      // So slow that the frame count passes any integer: too many frames, not a wrapped count.
      {1, 1, good, 1e-30f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: features length 9223372036854775807 > 1024 frames "
       "(shorter text or shorter prompt required)"},
      {1, 1, std::vector<float>(5000, 0.0f), 1.0f, Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: prompt audio is silent"},
      {1, 1, prompt(100), 1.0f, Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: prompt too short for one mel frame"},
      {200, 56, good, 1.0f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: prompt + text tokens 256 + pad slot > 256"},
      {1, 10, good, 1.0f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: features length 1034 > 1024 frames (shorter text or "
       "shorter prompt required)"},
      {10, 1, prompt(200), 1.0f, Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
      {100, 100, prompt(samplesFor(50)), 1.0f, Kind::degenerateDuration,
       "LuxTTS duration estimate is degenerate: features length 100 < token count 200 yields < 1 frame per token, "
       "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
  };
  for (const auto& c : cases) {
    const auto e = failure([&] { run(c.promptTokens, c.textTokens, c.audio, c.speed); });
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.what(), c.message);
  }
  // 255 tokens fit: m = 469, g = 129, L = 598, two frames a token.
  EXPECT_EQ(run(200, 55, prompt(120000)).generatedFrames, 129);
}

TEST_F(LuxTtsSynthesizerTest, TheSameSeedRepeats) {
  const auto audio = prompt(samplesFor(94));
  const LuxTtsSynthesizer synth(store);
  const auto a = synth.synthesize(ids(7), ids(5), audio, 1.0f, 0);
  const auto b = synth.synthesize(ids(7), ids(5), audio, 1.0f, 0xDEADBEEFCAFEBABEULL);
  // Two different seeds give identical samples with these generated models.
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_GT(a.predictionSeconds, 0.0);
}

TEST_F(LuxTtsSynthesizerTest, OutputsThatDoNotFitAreInferenceFailures) {
  struct Case {
    const char* variant;
    const char* message;
  } cases[] = {
      {"noembeds", "LuxTTS inference failed at TextEncoder: no token_embeds"},
      {"narrow",
       "LuxTTS inference failed at FmDecoder step 0: unexpected output layout: shape [1, 1024, 50] strides "
       "[51200, 50, 1] dtype float32 for 162\u00d7100 read"},
  };
  for (const auto& c : cases) {
    // Each faulty variant is copied under luxtts/ in the shared directory, and a store for that
    // variant's name is built over it. skip_existing keeps any copy already there.
    std::filesystem::copy(sonalith::testing::luxData() / "faulty" / c.variant, temp->path() / "luxtts" / c.variant,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    auto faulty = std::make_shared<LuxTtsModelStore>(temp->path(), c.variant);
    faulty->loadIfNeeded();
    const auto e = failure([&] { LuxTtsSynthesizer(faulty).synthesize(ids(7), ids(5), prompt(samplesFor(94)), 1, 1); });
    EXPECT_EQ(e.kind(), Kind::inferenceFailed) << c.variant;
    // noembeds fails in the text encoder. narrow loads, but its output cannot be read as the 162
    // frames that a 94-frame prompt with 7 and 5 tokens needs.
    EXPECT_STREQ(e.what(), c.message);
  }
}

TEST_F(LuxTtsSynthesizerTest, ModelsComeFromALoadedStore) {
  // This store is built but never loaded, so synthesis refuses with notInitialized.
  auto empty = std::make_shared<LuxTtsModelStore>(temp->path(), "gpu");
  const auto e = failure([&] { LuxTtsSynthesizer(empty).synthesize(ids(7), ids(5), prompt(samplesFor(94)), 1, 1); });
  EXPECT_EQ(e.kind(), Kind::notInitialized);
}

}  // namespace
