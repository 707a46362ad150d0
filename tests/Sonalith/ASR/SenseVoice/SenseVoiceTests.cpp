// The recognizer's own steps over scripted models that record what they are given.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::ScriptedModel;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
// Width of the scripted logits, wider than the five-entry vocabulary written in SetUp.
constexpr int64_t V = 8;
const std::string M = "\xE2\x96\x81";

// One shape per bucket b, 1x(b + extra)xwidth, joined with |: bucket 128 with extra 4 and width 8
// gives 1x132x8, matching logits four frames longer than the speech.
std::string bucketShapes(int64_t extra, int64_t width) {
  std::string s;
  for (int64_t b : SenseVoiceConfig::buckets) s += (s.empty() ? "" : "|") + ("1x" + std::to_string(b + extra) + "x" + std::to_string(width));
  return s;
}

// A preprocessor making `frames(samples)` feature frames, frame t holding t + 1 everywhere,
// and an encoder whose logits say: the tag <|en|> in query frame 0, "▁a" in query frame 2, "b"
// at the last valid frame, "▁junk" past it, blanks elsewhere.
class ScriptedSenseVoice : public ::testing::Test {
 protected:
  // Only the vocabulary is written here; each test builds the models itself, so it can pick the
  // logits type or leave them out.
  void SetUp() override { parlune::testing::writeFile(dir / "vocab.json", vocabulary); }

  void makeModels(MultiArrayDataType logitsType = F32) {
    // Records each waveform and returns frames(samples) feature frames.
    preprocessor = std::make_unique<ScriptedModel>(
        dir / "SenseVoicePreprocessor.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"waveform", F32, "1x1.."}},
                                            .outputs = {{"features", F32, "1x1..x560"}}},
        [this](const platform::ScriptedCall& call) {
          const MultiArray& waveform = call.inputs.at("waveform");
          waveforms.push_back(waveform.toFloats());
          const int64_t t = frames(waveform.shape()[1]);
          MultiArray features({1, t, 560}, F32);
          // i / 560 is the frame index, so frame 0 holds 1 and frame 99 holds 100, which lets
          // tests find each frame inside the padded speech.
          for (int64_t i = 0; i < features.count(); ++i) features.data<float>()[i] = static_cast<float>(i / 560 + 1);
          return ScriptedModel::Outputs{{"features", features}};
        });
    encoder = std::make_unique<ScriptedModel>(
        dir / "SenseVoiceSmall.mlmodelc",
        parlune::testing::ScriptedModelSpec{
            .inputs = {{"speech", F32, bucketShapes(0, 560)},
                       {"speech_lengths", MultiArrayDataType::Int32, "1"},
                       {"language", MultiArrayDataType::Int32, "1"},
                       {"textnorm", MultiArrayDataType::Int32, "1"}},
            .outputs = {{"ctc_logits", logitsType, bucketShapes(4, V)}}},
        [this, logitsType](const platform::ScriptedCall& call) {
          // Records the padded speech and the query triple (speech_lengths, language, textnorm),
          // then writes one score of 10.0 per logits frame at the scripted id.
          const MultiArray& speech = call.inputs.at("speech");
          speeches.push_back(speech.toFloats());
          const auto length = static_cast<int64_t>(call.inputs.at("speech_lengths").value(0));
          queries.push_back({length, static_cast<int64_t>(call.inputs.at("language").value(0)),
                             static_cast<int64_t>(call.inputs.at("textnorm").value(0))});
          // Four more logits frames than speech frames.
          const int64_t frames = speech.shape()[1] + 4;
          MultiArray logits({1, frames, V}, logitsType);
          for (int64_t f = 0; f < frames; ++f) {
            int64_t id = 0;
            if (f == 0) id = 1;
            if (f == 2) id = 2;
            // With length 100, b sits at frame 103 and junk from 104 on; the expected ab shows
            // that only the first length + 4 frames are read.
            if (f == length + 3) id = 3;
            if (f >= length + 4) id = 4;
            logits.setValue(f * V + id, 10.0);
          }
          return ScriptedModel::Outputs{{"ctc_logits", logits}};
        });
  }
  SenseVoiceManager manager() {
    // Language query 3 and textnorm 14, which each test sees echoed in queries.
    return SenseVoiceManager(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16), 3, 14);
  }

  parlune::testing::TempDir dir{"sensevoice"};
  // Array form: ids are positions, so <|en|> is 1, the marked a 2, b 3 and the marked junk 4,
  // matching the scripted logits.
  std::string vocabulary = "[\"<unk>\", \"<|en|>\", \"" + M + "a\", \"b\", \"" + M + "junk\"]";
  // One feature frame per 960 samples, and at least one; tests swap in fixed counts.
  std::function<int64_t(int64_t)> frames = [](int64_t samples) { return std::max<int64_t>(1, samples / 960); };
  std::unique_ptr<ScriptedModel> preprocessor, encoder;
  // Inputs seen by each model call, in call order.
  std::vector<std::vector<float>> waveforms, speeches;
  std::vector<std::vector<int64_t>> queries;
  testing::CapturedWarnings warnings;
};

TEST_F(ScriptedSenseVoice, PadsToTheBucketAndDecodesTheValidFrames) {
  makeModels();
  auto sv = manager();
  // 100 frames of 960 samples, padded into the 128 bucket.
  const std::vector<float> audio(100 * 960, 0.25f);
  const auto result = sv.transcribeDetailed(audio);
  // The leading en tag gives both the language and the only tag; a and b come from the valid
  // frames, and junk is dropped.
  EXPECT_EQ(result, (SenseVoiceTranscription{"ab", "en", {"en"}}));
  EXPECT_EQ(waveforms.at(0), std::vector<float>(audio.size(), 8192.0f));  // × 32768
  // Length 100, then the manager's queries 3 and 14.
  EXPECT_EQ(queries.at(0), (std::vector<int64_t>{100, 3, 14}));
  const auto& speech = speeches.at(0);
  // Padded to 128 frames of 560 features.
  ASSERT_EQ(speech.size(), 128u * 560);
  EXPECT_EQ(speech[0], 1.0f);
  EXPECT_EQ(speech[99 * 560 + 559], 100.0f);
  EXPECT_TRUE(std::all_of(speech.begin() + 100 * 560, speech.end(), [](float v) { return v == 0; }));
  EXPECT_TRUE(warnings.all().empty());
}

TEST_F(ScriptedSenseVoice, BucketsAndTruncation) {
  // Each clip goes to the smallest bucket that holds it; 2000 frames are cut to 1800 with one
  // warning, and the reported length is what is kept.
  struct Case {
    int64_t frames, bucket, length;
  } cases[] = {{1, 128, 1}, {128, 128, 128}, {129, 256, 129}, {1024, 1024, 1024}, {1025, 1800, 1025},
               {1800, 1800, 1800}, {2000, 1800, 1800}};
  makeModels();
  auto sv = manager();
  for (const auto& c : cases) {
    // The preprocessor ignores the sample count and returns c.frames.
    frames = [&](int64_t) { return c.frames; };
    speeches.clear();
    queries.clear();
    EXPECT_EQ(sv.transcribe(std::vector<float>(960, 0.1f)), "ab") << c.frames;
    EXPECT_EQ(speeches.at(0).size(), static_cast<size_t>(c.bucket * 560)) << c.frames;
    EXPECT_EQ(queries.at(0).at(0), c.length) << c.frames;
    // The last feature is nonzero only when the clip fills its bucket exactly.
    EXPECT_EQ(speeches.at(0).back(), c.length == c.bucket ? static_cast<float>(c.length) : 0.0f) << c.frames;
  }
  EXPECT_TRUE(warnings.contains("Audio exceeds max length; truncating 2000 \u2192 1800 frames"));
  EXPECT_EQ(warnings.all().size(), 1u);
}

// The bucket is reused: a shorter clip after a longer one still sees zeros past its frames.
TEST_F(ScriptedSenseVoice, AReusedBucketIsZeroPastEachClipsFrames) {
  makeModels();
  auto sv = manager();
  // Every count fits the 128 bucket, so shorter clips follow longer ones in the same buffer.
  for (int64_t n : {100, 20, 128, 5, 5, 60}) {
    frames = [n](int64_t) { return n; };
    speeches.clear();
    EXPECT_EQ(sv.transcribe(std::vector<float>(960, 0.1f)), "ab") << n;
    const auto& speech = speeches.at(0);
    ASSERT_EQ(speech.size(), 128u * 560) << n;
    EXPECT_EQ(speech[static_cast<size_t>(n * 560 - 1)], static_cast<float>(n)) << n;
    EXPECT_TRUE(std::all_of(speech.begin() + n * 560, speech.end(), [](float v) { return v == 0; })) << n;
  }
}

// For the benchmark's split: the preprocessor is the mel front end, the encoder a model call.
TEST_F(ScriptedSenseVoice, ThePreprocessorReportsAsTheMelFrontEnd) {
  // Static because the sink is a lambda with no captures.
  static std::vector<platform::Stage> reported;
  reported.clear();
  makeModels();
  auto sv = manager();
  platform::setStageSink([](platform::Stage stage, platform::StageTime) {
    // Copy stages are left out, so only the stage split is compared.
    if (stage != platform::Stage::copy) reported.push_back(stage);
  });
  sv.transcribe(std::vector<float>(960, 0.1f));
  // Cleared, so later tests report nowhere.
  platform::setStageSink(nullptr);
  EXPECT_EQ(reported, (std::vector<platform::Stage>{platform::Stage::melFrontEnd, platform::Stage::modelCall}));
}

TEST_F(ScriptedSenseVoice, HalfFloatLogitsReadAsHalf) {
  // Float16 logits with the same scores must decode to the same text.
  makeModels(MultiArrayDataType::Float16);
  EXPECT_EQ(manager().transcribe(std::vector<float>(5 * 960, 0.1f)), "ab");
}

TEST_F(ScriptedSenseVoice, EmptyAudioRunsNoModel) {
  makeModels();
  auto sv = manager();
  // Empty audio yields a default transcription.
  EXPECT_EQ(sv.transcribeDetailed({}), SenseVoiceTranscription{});
  EXPECT_EQ(preprocessor->callCount(), 0);
  EXPECT_EQ(encoder->callCount(), 0);
}

// The check runs in the scaling pass: in a vectorised block, in the tail, and with a clean
// transcription after it that the rejected audio leaves no trace in.
TEST_F(ScriptedSenseVoice, NonFiniteSamplesAreRefusedBeforeAnyModelRuns) {
  makeModels();
  auto sv = manager();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN at the first sample, +inf at 1600 and -inf at the last of 9600; e.value is the index
  // over 16000, so 1600 gives 0.1.
  for (auto [at, bad] : std::vector<std::pair<size_t, float>>{{0, std::nanf("")}, {1600, inf}, {9599, -inf}}) {
    std::vector<float> audio(9600, 0.25f);
    audio[at] = bad;
    try {
      sv.transcribe(audio);
      ADD_FAILURE() << at;
    } catch (const AudioInputError& e) {
      EXPECT_EQ(e.kind(), AudioInputError::Kind::nonFiniteSample) << at;
      EXPECT_DOUBLE_EQ(e.value(), static_cast<double>(at) / 16000.0) << at;
    }
  }
  // No rejected clip reached the preprocessor, so the clean run below is its first call and
  // waveforms.at(0) is that run's input.
  EXPECT_EQ(preprocessor->callCount(), 0);
  EXPECT_EQ(sv.transcribe(std::vector<float>(9600, 0.25f)), "ab");
  EXPECT_EQ(waveforms.at(0), std::vector<float>(9600, 8192.0f));
}

TEST_F(ScriptedSenseVoice, MissingOutputsAndModels) {
  // With only vocab.json present, the preprocessor is the first model reported missing.
  try {
    SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: SenseVoice model not found: SenseVoicePreprocessor");
  }
  makeModels();
  try {
    // After makeModels only the fp16 encoder exists, so int8 names its own encoder.
    SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::int8);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_int8");
  }

  // Builds a callback that returns one 1x1x560 array under the given output name.
  auto silent = [](const char* output) {
    return [output](const platform::ScriptedCall&) {
      return ScriptedModel::Outputs{{output, MultiArray({1, 1, 560}, F32)}};
    };
  };
  // Built at the preprocessor's path with its output named other, so the manager finds no
  // features.
  ScriptedModel noFeatures(dir / "SenseVoicePreprocessor.mlmodelc",
                           {.inputs = {{"waveform", F32, "1x1.."}}, .outputs = {{"other", F32, "1x1x560"}}},
                           silent("other"));
  try {
    manager().transcribe(std::vector<float>(960, 0.1f));
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: SenseVoice preprocessor produced no `features`");
  }
  ScriptedModel features(dir / "SenseVoicePreprocessor.mlmodelc",
                         {.inputs = {{"waveform", F32, "1x1.."}}, .outputs = {{"features", F32, "1x1x560"}}},
                         silent("features"));
  // With features now present, the encoder at its path answers with other instead of ctc_logits.
  ScriptedModel noLogits(dir / "SenseVoiceSmall.mlmodelc",
                         {.inputs = {{"speech", F32, bucketShapes(0, 560)}, {"speech_lengths", MultiArrayDataType::Int32, "1"},
                                     {"language", MultiArrayDataType::Int32, "1"}, {"textnorm", MultiArrayDataType::Int32, "1"}},
                          .outputs = {{"other", F32, "1x1x560"}}},
                         silent("other"));
  try {
    manager().transcribe(std::vector<float>(960, 0.1f));
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: SenseVoice encoder produced no `ctc_logits`");
  }
}

// Arrays number pieces by position; objects keep keys that read as integers, -1 and +2 included,
// and skip v.
TEST_F(ScriptedSenseVoice, VocabularyForms) {
  struct Case {
    const char* label;
    std::string content;
    TokenPieces pieces;
  } cases[] = {
      {"array", "[\"a\", \"b\"]", {{0, "a"}, {1, "b"}}},
      {"object, other keys skipped", "{\"7\": \"x\", \"-1\": \"y\", \"v\": \"z\", \"+2\": \"w\"}",
       {{7, "x"}, {-1, "y"}, {2, "w"}}},
      {"empty array", "[]", {}},
  };
  for (const auto& c : cases) {
    parlune::testing::writeFile(dir / "vocab.json", c.content);
    EXPECT_EQ(SenseVoiceModels::loadVocabulary(dir.path()), c.pieces) << c.label;
  }
  // An array with a non-string, an object with a non-string value, a bare number and unparsable
  // text all fail with the same message.
  for (const char* bad : {"[\"a\", 1]", "{\"1\": 2}", "42", "not json"}) {
    parlune::testing::writeFile(dir / "vocab.json", bad);
    try {
      SenseVoiceModels::loadVocabulary(dir.path());
      ADD_FAILURE() << bad;
    } catch (const ASRError& e) {
      EXPECT_STREQ(e.what(), "ASR processing failed: Failed to parse vocab.json (expected array or dict)") << bad;
    }
  }
  std::filesystem::remove(dir / "vocab.json");
  // A missing file throws too.
  EXPECT_THROW(SenseVoiceModels::loadVocabulary(dir.path()), std::runtime_error);
}

TEST(SenseVoiceSteps, BucketsCollapseAndTags) {
  // The smallest bucket at or above the frame count: 0 gets 128, and anything over 1800 stays at
  // 1800.
  for (auto [frames, bucket] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}}) {
    EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
  }
  // Runs merge and 0 is dropped: 5 5 gives 5, the 0 between runs lets the next 5 count again, and
  // 7 7 gives 7.
  EXPECT_EQ(SenseVoiceManager::collapse(std::vector<int64_t>{0, 5, 5, 0, 5, 7, 7, 0}), (std::vector<int64_t>{5, 5, 7}));
  EXPECT_TRUE(SenseVoiceManager::collapse(std::vector<int64_t>{}).empty());

  // The first three cases show the language is not always the first tag: <|a|><|en|> gives en,
  // while <|a|><|b|> falls back to a. Tags anywhere in the text are removed and the rest trimmed;
  // <|a|b|> stays as text, and a stray <| is kept.
  struct Case {
    std::string raw;
    SenseVoiceTranscription expected;
  } cases[] = {
      {"<|en|><|x|>hello world", {"hello world", "en", {"en", "x"}}},
      {"<|a|><|en|>hi", {"hi", "en", {"a", "en"}}},
      {"<|a|><|b|>hi", {"hi", "a", {"a", "b"}}},
      {"hi", {"hi", std::nullopt, {}}},
      {"<|a|b|> x", {"<|a|b|> x", std::nullopt, {}}},
      {"<|<|zh|>", {"<|", "zh", {"zh"}}},
      {" <|ja|>one <||>two\t", {"one two", "ja", {"ja", ""}}},
      {"", {"", std::nullopt, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SenseVoiceManager::splitTags(c.raw), c.expected) << c.raw;

  EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("int8"), SenseVoiceEncoderPrecision::int8);
  // Raw values match exactly; upper case is not accepted.
  EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("FP16"), std::nullopt);
  EXPECT_EQ(rawValue(SenseVoiceEncoderPrecision::fp32), "fp32");
}

TEST(LogitsArgmax, FirstMaximumPerFrameForEveryType) {
  // Padded frames (the stride of axis 1 larger than V), packed ones, and V not innermost.
  const std::vector<std::vector<int64_t>> layouts{{48, 16, 1}, {12, 4, 1}, {12, 1, 3}};
  for (auto type : {F32, MultiArrayDataType::Float16, MultiArrayDataType::Float64}) {
    for (const auto& strides : layouts) {
      MultiArray logits({1, 3, 4}, type, strides);
      // Ties go to the first maximum: row 0 gives 1, row 1 gives 2, and the all-equal row gives 0.
      const float values[3][4] = {{1, 3, 3, 0}, {-1, -2, -0.5f, -0.5f}, {2, 2, 2, 2}};
      for (int64_t f = 0; f < 3; ++f)
        for (int64_t v = 0; v < 4; ++v) logits.setValue(f * 4 + v, values[f][v]);
      const std::string label = std::string(platform::dataTypeName(type)) + " stride " + std::to_string(strides[1]);
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 3), (std::vector<int64_t>{1, 2, 0})) << label;
      EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 1), (std::vector<int64_t>{1})) << label;
      // The frame count may run from 0 to 3; 4 and -1 throw invalid_argument.
      EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(logits, 0).empty()) << label;
      EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, 4), std::invalid_argument) << label;
      EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, -1), std::invalid_argument) << label;
    }
  }
}

// The vectorised search against the one-by-one definition, across the lane boundaries: ties,
// NaNs (a NaN first score is never beaten, later ones never win) and signed zeros.
TEST(LogitsArgmax, FirstMaximumMatchesTheScanOneByOne) {
  // Strict > keeps the first maximum, and every comparison with NaN is false, which gives the NaN
  // rules above.
  const auto reference = [](const std::vector<float>& s) {
    size_t best = 0;
    for (size_t i = 1; i < s.size(); ++i)
      if (s[i] > s[best]) best = i;
    return static_cast<int64_t>(s.empty() ? 0 : best);
  };
  const float nan = std::nanf("");
  EXPECT_EQ(LogitsArgmax::firstMaximum({}), 0);
  // Sizes around 16, 32 and 64 put the maximum on each side of a lane boundary.
  for (size_t n : {1, 2, 15, 16, 17, 18, 32, 33, 64, 100}) {
    for (size_t at = 0; at < n; ++at) {
      for (int variant = 0; variant < 5; ++variant) {
        std::vector<float> s(n);
        // Background scores run from -1 to -11, all below the planted 3.
        for (size_t i = 0; i < n; ++i) s[i] = -1.0f - static_cast<float>((i * 7) % 11);
        s[at] = 3.0f;
        if (variant == 1) s[n - 1 - at] = 3.0f;                  // a tie
        if (variant == 2) s[(at + 5) % n] = nan;                 // a NaN elsewhere
        if (variant == 3) s[0] = nan;                            // a NaN first
        // All zeros with -0 at position at: neither compares greater than the other, so index 0 is
        // expected.
        if (variant == 4) std::fill(s.begin(), s.end(), 0.0f), s[at] = -0.0f;  // zeros of both signs
        EXPECT_EQ(LogitsArgmax::firstMaximum(s), reference(s)) << n << " " << at << " " << variant;
      }
    }
  }
}

}  // namespace
}  // namespace sonalith
