/*
 * Tests the chunked diarizer's parts one at a time: audio and embedding checks, powerset
 * conversion of segmentation scores, the segmentation and embedding model calls, and the step from
 * frame activity to timed segments. The scripted models record what each call receives and answer
 * arrays set by the test, so a test can check both the padded or repeated input sent to a model
 * and how its output is read back. Most tests are tables of named cases, and each name is printed
 * when a case fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/AudioValidation.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Diarizer/Chunked/EmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Chunked/SegmentationProcessor.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
#include "tests/Sonalith/Diarizer/Chunked/ChunkedTestModels.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using parlune::testing::diarizerFailure;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
using F32 = platform::MultiArrayDataType;

namespace {

// Fills `n` samples of a 440 Hz tone at 16000 samples per second, peaking at `amplitude`; 8000
// samples are therefore half a second.
std::vector<float> sine(std::size_t n, float amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
  return s;
}

// A segmentation model that keeps the audio it was given and answers `output` under `name`.
struct ScriptedSegmentation {
  // Declares a 1x1x160000 `audio` input and one output named `name` with `outputShape`, which may
  // be a range such as "1x1..600x1..16". The callback captures `this`, so the object must stay
  // where it was built, and it returns whatever `output` holds at call time: tests assign `output`
  // after construction and before the processor runs the model.
  ScriptedSegmentation(const std::filesystem::path& dir, std::string outputShape, std::string name = "segments")
      : model(dir / "Segmentation.mlmodelc",
              {.inputs = {{"audio", F32::Float32, "1x1x160000"}}, .outputs = {{name, F32::Float32, outputShape}}},
              [this, name](const platform::ScriptedCall& call) {
                // Guards `audio`, which each call overwrites with a copy of its input.
                std::lock_guard lock(mutex);
                audio = call.inputs.at("audio").toFloats();
                return ScriptedModel::Outputs{{name, output}};
              }) {}
  std::mutex mutex;
  std::vector<float> audio;
  platform::MultiArray output;
  ScriptedModel model;
};

// Scores of every frame selecting `classes[f]`.
platform::MultiArray selecting(const std::vector<int>& classes) {
  platform::MultiArray scores({1, int64_t(classes.size()), 7}, F32::Float32);
  for (std::size_t f = 0; f < classes.size(); ++f) scores.setValue(int64_t(f * 7 + std::size_t(classes[f])), 1.0);
  return scores;
}

// An embedding model that records its inputs per call and answers `answer`.
struct ScriptedEmbedding {
  // Declares a 3x160000 `waveform` input and a 3x589 `mask` input. Each call appends both inputs,
  // then answers an output shaped 3x256 when `outputShape` is "3x256" and 1x100 otherwise.
  explicit ScriptedEmbedding(const std::filesystem::path& dir, std::string outputShape = "3x256",
                             std::string name = "embedding")
      : model(dir / "Embedding.mlmodelc",
              {.inputs = {{"waveform", F32::Float32, "3x160000"}, {"mask", F32::Float32, "3x589"}},
               .outputs = {{name, F32::Float32, outputShape}}},
              [this, name, outputShape](const platform::ScriptedCall& call) {
                std::lock_guard lock(mutex);
                waveforms.push_back(call.inputs.at("waveform").toFloats());
                masks.push_back(call.inputs.at("mask").toFloats());
                platform::MultiArray out(outputShape == "3x256" ? std::vector<int64_t>{3, 256} : std::vector<int64_t>{1, 100},
                                         F32::Float32);
                // After the push, `masks.size()` is the 1-based call number, so value i of the
                // first call is 1 + i/1000 and of the second 2 + i/1000; tests use this to tell
                // which run produced an embedding.
                for (int64_t i = 0; i < out.count(); ++i) out.setValue(i, double(masks.size()) + double(i) / 1000.0);
                return ScriptedModel::Outputs{{name, out}};
              }) {}
  std::mutex mutex;
  std::vector<std::vector<float>> waveforms, masks;
  ScriptedModel model;
};

// Builds one FrameRows row per inner vector, taking the width from the first row; an empty list
// gives 0 rows of width 0.
FrameRows rowsOf(std::vector<std::vector<float>> rows) {
  FrameRows r(int64_t(rows.size()), rows.empty() ? 0 : int64_t(rows.front().size()));
  for (std::size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), r.row(int64_t(i)).begin());
  return r;
}

}  // namespace

// Each case gives the expected duration at 16 kHz and the exact issues in order; empty input
// reports all three. 32000 samples of 0.005 last two seconds but are refused as quiet, while 16000
// samples of 0.02 pass, so the loudness limit lies between those levels. `isValid` must be true
// exactly when no issue is reported.
TEST(AudioValidation, ReportsShortEmptyAndQuietRecordings) {
  const std::vector<std::string> tooShort = {"Audio too short (minimum 1 second)"};
  struct Case {
    const char* name;
    std::vector<float> samples;
    float seconds;
    std::vector<std::string> issues;
  } cases[] = {
      {"half a second of a sine", sine(8000, 0.5f), 0.5f, tooShort},
      {"nothing", {}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {"two quiet seconds", std::vector<float>(32000, 0.005f), 2.0f, {"Audio too quiet or silent"}},
      {"one second just loud enough", std::vector<float>(16000, 0.02f), 1.0f, {}},
  };
  for (const auto& c : cases) {
    const auto result = AudioValidation::validateAudio(c.samples);
    EXPECT_EQ(result.issues, c.issues) << c.name;
    EXPECT_FLOAT_EQ(result.durationSeconds, c.seconds) << c.name;
    EXPECT_EQ(result.isValid, c.issues.empty()) << c.name;
  }
}

TEST(AudioValidation, AcceptsOnlyFiniteEmbeddingsOfSomeLength) {
  auto withInfinity = std::vector<float>(256, 0.0625f);
  withInfinity[17] = std::numeric_limits<float>::infinity();
  auto withNan = std::vector<float>(256, 0.0625f);
  withNan[0] = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> embedding;
    bool valid;
  } cases[] = {
      {"norm 0.05", std::vector<float>(256, 0.003125f), false},
      {"norm 1", std::vector<float>(256, 0.0625f), true},
      {"an infinity", withInfinity, false},
      {"a NaN", withNan, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioValidation::validateEmbedding(c.embedding), c.valid) << c.name;
}

// Each row holds seven class scores; the highest class maps to a three-speaker activity row: class
// 0 to nobody, 3 to speaker 2, 5 to speakers 0 and 2, 6 to speakers 1 and 2. For {-5, -4, -3, -1,
// -2, -2, -2} the highest is -1 at class 3, giving {0, 0, 1}. With only two scores, class 1 wins
// and maps to speaker 0.
TEST(SegmentationProcessor, PowersetClassesBecomeLocalSpeakers) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> speakers;
  } cases[] = {
      {"class 0 and class 4 tie: the lower wins", {0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {0, 0, 0}},
      {"class 5: speakers 0 and 2", {0, 0, 0, 0, 0, 3, 0}, {1, 0, 1}},
      {"class 6: speakers 1 and 2", {0, 0, 0, 0, 0, 0, 1}, {0, 1, 1}},
      {"class 3: speaker 2", {-5, -4, -3, -1, -2, -2, -2}, {0, 0, 1}},
      {"two classes only", {0.2f, 0.4f}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto binarized = SegmentationProcessor::powersetConversion(rowsOf({c.scores}));
    ASSERT_EQ(binarized.rows, 1) << c.name;
    EXPECT_EQ(std::vector<float>(binarized.row(0).begin(), binarized.row(0).end()), c.speakers) << c.name;
  }
  // A frame without scores is class 0.
  const auto empty = SegmentationProcessor::powersetConversion(FrameRows(2, 0));
  EXPECT_EQ(empty.values, std::vector<float>(6, 0.0f));
}

// The output claims shape 1x4x7 but has strides {32, 8, 1}, so frame f starts at 8f and the
// positions 7, 15, 23 and 31 are padding. The processor must follow the strides to read the right
// classes.
TEST(SegmentationProcessor, ZeroPadsAShortSliceAndReadsTheOutputThroughItsStrides) {
  TempDir dir("segmentation-input");
  ScriptedSegmentation segmentation(dir.path(), "1x1..600x1..16");
  // Padded rows: frame f starts at 8 f, only the first 7 values count.
  platform::MultiArray padded({1, 4, 7}, F32::Float32, {32, 8, 1});
  std::fill_n(padded.data<float>(), 32, 5.0f);  // the padding must never be read
  for (int f = 0; f < 4; ++f) {
    // Frame 2 selects class 5 and every other frame class 1; a padding slot keeps 5.0 and would
    // win the maximum if it were read as a class.
    for (int c = 0; c < 7; ++c) padded.data<float>()[f * 8 + c] = c == (f == 2 ? 5 : 1) ? 1.0f : 0.0f;
  }
  segmentation.output = padded;
  const auto model = segmentation.model.load();

  // Samples numbered 1 to 100000 make any shift or reordering visible; the model must receive them
  // first and then 60000 zeros up to the chunk size of 160000.
  std::vector<float> slice(100000);
  std::iota(slice.begin(), slice.end(), 1.0f);
  SegmentationProcessor processor;
  const auto result = processor.getSegments(slice, *model, 160000);
  ASSERT_EQ(segmentation.audio.size(), 160000u);
  EXPECT_EQ(std::vector<float>(segmentation.audio.begin(), segmentation.audio.begin() + 100000), slice);
  EXPECT_EQ(std::vector<float>(segmentation.audio.begin() + 100000, segmentation.audio.end()),
            std::vector<float>(60000, 0.0f));
  EXPECT_EQ(result.segments.rows, 4);
  // Class 1 gives {1, 0, 0} and class 5 gives {1, 0, 1}, so only the third frame has speaker 2.
  EXPECT_EQ(result.segments.values, (std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0}));
  // The result also keeps the model's raw output under its output name.
  EXPECT_TRUE(result.output.multiArray("segments"));

  // A longer slice is cut at the chunk size.
  std::vector<float> longer(200000, 0.5f);
  processor.getSegments(longer, *model, 160000);
  EXPECT_EQ(segmentation.audio, std::vector<float>(160000, 0.5f));
}

TEST(SegmentationProcessor, RefusesOutputsItCannotRead) {
  TempDir dir("segmentation-refusals");
  struct Case {
    const char* name;
    std::string shape;
    std::string outputName;
    platform::MultiArray output;
    std::string message;
  } cases[] = {
      {"no segments output", "1x589x7", "scores", platform::MultiArray({1, 589, 7}, F32::Float32),
       "Processing failed: Missing segments output from segmentation model"},
      {"two dimensions", "589x7", "segments", platform::MultiArray({589, 7}, F32::Float32),
       "Processing failed: \"segments\" has 2 dimensions, expected 3 (batch, frames, classes)"},
      {"eight classes", "1x589x8", "segments", platform::MultiArray({1, 589, 8}, F32::Float32),
       "Processing failed: \"segments\" has 8 classes, the powerset table has 7"},
  };
  // Gives each case its own model folder inside the temporary directory.
  int n = 0;
  for (auto& c : cases) {
    ScriptedSegmentation segmentation(dir / std::to_string(n++), c.shape, c.outputName);
    segmentation.output = c.output;
    const auto model = segmentation.model.load();
    SegmentationProcessor processor;
    // The three refusals are a missing "segments" output, a rank other than 3, and a class count
    // other than the powerset table's 7.
    EXPECT_EQ(diarizerFailure([&] { processor.getSegments(std::vector<float>(10), *model, 160000); }), c.message)
        << c.name;
  }
  // The score reader also refuses an output with zero frames.
  EXPECT_EQ(diarizerFailure([] { readFrameScores(platform::MultiArray({1, 0, 7}, F32::Float32), "segments"); }),
            "Processing failed: \"segments\" has no frame");
}

// Mask weights 1 to 589 make repeats visible. The cases fit samples × 589 / 160000 rounded to
// nearest and capped at 589: 80000 gives 294.5, so 295; 1 sample gives 0.0037, so 0; and 200000
// gives 736, capped at 589.
TEST(EmbeddingExtractor, RepeatsShortAudioAndItsMasksAlike) {
  TempDir dir("embedding-repeat");
  ScriptedEmbedding embedding(dir.path());
  EmbeddingExtractor extractor(embedding.model.load());
  FrameRows mask(1, 589);
  for (int64_t f = 0; f < 589; ++f) mask.values[std::size_t(f)] = float(f + 1);

  struct Case {
    const char* name;
    int64_t samples;
    int64_t covered;
  } cases[] = {{"5 s", 80000, 295}, {"10 s", 160000, 589}, {"nothing", 0, 0}, {"12.5 s", 200000, 589}, {"1 sample", 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, c.samples), c.covered) << c.name;
    std::vector<float> audio(std::size_t(c.samples));
    std::iota(audio.begin(), audio.end(), 1.0f);
    embedding.waveforms.clear();
    embedding.masks.clear();
    // A least weight of 0.0 lets every mask run the model, so each case makes exactly one call.
    extractor.getEmbeddings(audio, mask, 0.0f);
    ASSERT_EQ(embedding.waveforms.size(), 1u) << c.name;
    const auto& waveform = embedding.waveforms[0];
    const auto& seen = embedding.masks[0];
    // Checks every 997th value across the flat 3x160000 buffer. Audio shorter than 160000 samples
    // is tiled by i % samples over the first 160000 values. Longer audio is copied unrepeated up
    // to its own length, and everything after it is zero.
    for (int64_t i = 0; i < 480000; i += 997) {
      float expected = 0;
      if (c.samples >= 160000) expected = i < c.samples ? float(i + 1) : 0.0f;
      else if (c.samples > 0 && i < 160000) expected = float(i % c.samples + 1);
      ASSERT_EQ(waveform[std::size_t(i)], expected) << c.name << " sample " << i;
    }
    for (int64_t f = 0; f < 589; ++f) {
      // The first covered frames of the mask repeat to fill all 589 values; zero covered frames
      // give an all-zero mask.
      const float expected = c.covered == 0 ? 0.0f : float(f % c.covered + 1);
      ASSERT_EQ(seen[std::size_t(f)], expected) << c.name << " frame " << f;
    }
    // Only the first of the three mask rows is ever filled; the other two stay zero.
    EXPECT_EQ(std::vector<float>(seen.begin() + 589, seen.end()), std::vector<float>(2 * 589, 0.0f)) << c.name;
  }
  // Mask 295 … 588 repeats weights 0 … 293 for 5 s.
  EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, 80000), 295);
}

// The third argument is the least mask weight. An empty mask set gives no embeddings and no model
// call.
TEST(EmbeddingExtractor, WeakMasksGetZerosWithoutAModelRun) {
  TempDir dir("embedding-weak");
  ScriptedEmbedding embedding(dir.path());
  EmbeddingExtractor extractor(embedding.model.load());
  const std::vector<float> audio(160000, 0.1f);

  EXPECT_TRUE(extractor.getEmbeddings(audio, FrameRows(0, 589), 10).empty());
  EXPECT_EQ(embedding.model.callCount(), 0);
  FrameRows masks(3, 589);
  std::fill_n(masks.row(0).begin(), 20, 1.0f);
  std::fill_n(masks.row(1).begin(), 9, 1.0f);  // weight 9, below 10
  std::fill_n(masks.row(2).begin(), 10, 1.0f);
  // The rows have weights 20, 9 and 10. Row 1 falls below 10 and gets 256 zeros with no run, while
  // a weight of exactly 10 still runs, so only two calls are made. The third row's embedding
  // therefore comes from the second call: 2 + 1/1000.
  const auto embeddings = extractor.getEmbeddings(audio, masks, 10);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(embedding.model.callCount(), 2);
  EXPECT_FLOAT_EQ(embeddings[0][0], 1.0f);
  EXPECT_FLOAT_EQ(embeddings[0][255], 1.255f);
  EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
  EXPECT_FLOAT_EQ(embeddings[2][1], 2.001f);
  // An all-zero mask has weight 0, below 10, so it gives zeros without a model run.
  EXPECT_EQ(extractor.getEmbeddings(audio, FrameRows(1, 589), 10), (std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)}));
}

TEST(EmbeddingExtractor, MissingAndShortEmbeddingOutputs) {
  TempDir dir("embedding-outputs");
  FrameRows mask(1, 589);
  std::fill(mask.values.begin(), mask.values.end(), 1.0f);
  const std::vector<float> audio(160000, 0.1f);
  {
    ScriptedEmbedding renamed(dir / "renamed", "3x256", "vector");
    EmbeddingExtractor extractor(renamed.model.load());
    // When the model has no "embedding" output, the extractor returns zeros instead of failing,
    // unlike the segmentation processor.
    EXPECT_EQ(extractor.getEmbeddings(audio, mask, 10), (std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)}));
  }
  ScriptedEmbedding shortOutput(dir / "short", "1x100");
  EmbeddingExtractor extractor(shortOutput.model.load());
  // An output with fewer than 256 values is refused.
  EXPECT_EQ(diarizerFailure([&] { extractor.getEmbeddings(audio, mask, 10); }),
            "Processing failed: \"embedding\" has 100 values, fewer than 256");
}

TEST(ChunkSegments, MasksLeaveOverlapsOutAndTurnsFollowTheThresholds) {
  const auto frames = rowsOf({{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}});
  // A frame where more than one speaker is active is left out of every mask: {1, 1, 0} becomes
  // zeros, while {0, 1, 0} stays.
  EXPECT_EQ(DiarizerManager::speakerMasks(frames).values, (std::vector<float>{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));

  DiarizerConfig config;
  config.minActiveFramesCount = 1;
  config.minSpeechDuration = 0.03f;  // two frames
  DiarizerManager diarizer(config);
  // The window starts at 100 s, so every segment time is offset by 100.
  const DiarizerManager::SlidingWindow window{100};
  const std::vector<std::vector<float>> embeddings = {std::vector<float>(256, 1.0f), std::vector<float>(256, 0.1f),
                                                      std::vector<float>(256, 0.0f)};
  // Speaker 1 at 0.2 counts only beside a loud other speaker, a NaN changes nothing, a turn of
  // one frame is too short; speaker 0 runs to the last frame; speaker 2 is never active.
  const float nan = std::nanf("");
  const auto fractional =
      rowsOf({{0.9f, 0.2f, 0}, {0.9f, 0.2f, 0}, {0.9f, nan, 0}, {0, 0.2f, 0}, {0.9f, 0.9f, 0}, {0.9f, 0, 0}});
  // The ids name the three local speakers, and the last list gives each one an activity count
  // measured against `minActiveFramesCount`.
  const auto segments = diarizer.createTimedSegments(fractional, window, embeddings, {"1", "2", ""}, {5, 3, 0});
  // Start time of frame `frame` for a window at 100 s and a frame step of 0.016875 s.
  const auto t = [](int frame) { return float(100 + frame * 0.016875); };
  struct Expected {
    std::string id;
    float start, end, quality;
  } expected[] = {{"1", t(0), t(3), 5.0f / 3.0f}, {"2", t(0), t(3), 0.16f}, {"1", t(4), t(6), 2.5f}};
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].speakerId, expected[i].id) << i;
    EXPECT_FLOAT_EQ(segments[i].startTimeSeconds, expected[i].start) << i;
    EXPECT_FLOAT_EQ(segments[i].endTimeSeconds, expected[i].end) << i;
    EXPECT_NEAR(segments[i].qualityScore, expected[i].quality, 1e-5 * std::max(1.0f, expected[i].quality)) << i;
  }
  // Activity below the least count: nothing.
  EXPECT_TRUE(diarizer.createTimedSegments(fractional, window, embeddings, {"1", "2", "3"}, {0.5f, 0.5f, 0.5f}).empty());
}
