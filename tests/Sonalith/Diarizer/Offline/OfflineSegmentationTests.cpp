/*
 * Drives OfflineSegmentationProcessor::process over in-memory audio, using both scripted and
 * generated segmentation models. process cuts the audio into windows one step apart and sends them
 * in batches after a one-window warm-up call. It then decodes the model's powerset class scores
 * into per-speaker frame weights and log-probabilities, and reports chunk offsets and frame
 * duration. ScriptedSegmentation records every batch, so tests can compare the samples the model
 * saw with fresh reads of the source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numeric>
#include <vector>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/SpeakerTimeline.hpp"

using namespace sonalith;
using namespace parlune::testing;
// Element type shared by every scripted model description.
constexpr auto F32 = platform::MultiArrayDataType::Float32;

namespace {

// A small window (160 samples, 4 frames, 7 or 9 classes) through a scripted model that records
// every batch it is given and answers with `scores(window, frame, class)`.
struct ScriptedSegmentation {
  // A nonzero outWindows makes the model answer that many windows whatever batch it got. An empty
  // scores gives class 1 a 5 and every other class 0 on every frame.
  ScriptedSegmentation(int classes = 7, std::function<float(int64_t, int64_t, int64_t)> scores = {}, int outWindows = 0)
      : model(dir / "Segmentation.mlmodelc",
              {.inputs = {{"audio", F32, "1..32x1x160"}}, .outputs = {{"segments", F32, "1..40x4x" + std::to_string(classes)}}},
              [this, classes, scores, outWindows](const platform::ScriptedCall& call) {
                const auto& audio = call.inputs.at("audio");
                {
                  // Appends are serialized by the lock, so concurrent model calls cannot
                  // interleave the records.
                  std::lock_guard lock(mutex);
                  batches.push_back(audio.toFloats());
                  shapes.push_back(audio.shape());
                }
                const int64_t n = outWindows ? outWindows : audio.shape()[0];
                std::vector<float> values;
                for (int64_t w = 0; w < n; ++w)
                  for (int64_t f = 0; f < 4; ++f)
                    for (int64_t c = 0; c < classes; ++c) values.push_back(scores ? scores(w, f, c) : (c == 1 ? 5.0f : 0.0f));
                // Output shape is windows × 4 frames × classes.
                return ScriptedModel::Outputs{{"segments", arrayOf({n, 4, classes}, values)}};
              }) {}

  // Declared before model so the folder exists when model's initializer uses it; members
  // initialize in declaration order.
  TempDir dir{"offline-seg"};
  std::mutex mutex;
  std::vector<std::vector<float>> batches;
  std::vector<std::vector<int64_t>> shapes;
  ScriptedModel model;
};


}  // namespace

TEST(OfflineSegmentation, TheReusedOverlapEqualsFreshReadsAcrossBatchesAndAtTheEnd) {
  for (double stepRatio : {0.25, 1.0}) {
    ScriptedSegmentation scripted;
    // 2777 samples: at step 40 this is ceil(2777 / 40) = 70 windows, sent as batches of 32, 32 and
    // 6 after the warm-up; at step 160 it is 18 windows.
    const auto audio = ramp(40 * 69 + 17);  // 70 windows of step 40: batches of 32, 32, 6
    const auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *scripted.model.load(),
                                                                smallWindow(stepRatio));
    const int64_t step = smallWindow(stepRatio).samplesPerStep();
    const int64_t windows = (static_cast<int64_t>(audio.size()) + step - 1) / step;
    EXPECT_EQ(output.numChunks, windows);
    ASSERT_GE(scripted.batches.size(), 2u);
    int64_t window = 0;
    for (std::size_t b = 1; b < scripted.batches.size(); ++b) {  // batch 0 is the warm-up
      const auto& rows = scripted.batches[b];
      for (std::size_t r = 0; r * 160 < rows.size(); ++r, ++window) {
        for (int64_t i = 0; i < 160; ++i) {
          // Windows are counted across batches in order, so window * step is where each row should
          // have been read from; samples past the end must be zero padding.
          const int64_t sample = window * step + i;
          const float fresh = sample < static_cast<int64_t>(audio.size()) ? audio[static_cast<std::size_t>(sample)] : 0.0f;
          ASSERT_EQ(rows[r * 160 + static_cast<std::size_t>(i)], fresh) << "window " << window << " sample " << i;
        }
      }
    }
    // Every window was sent exactly once after the warm-up.
    EXPECT_EQ(window, windows);
  }
}

TEST(OfflineSegmentation, WindowsGoInPooledBatchesOfUpTo32) {
  ScriptedSegmentation scripted;
  // 33 windows of step 40: the warm-up sends one window, then a full batch of 32, then a last
  // batch of 1.
  const auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(40 * 33)), *scripted.model.load(),
                                                              smallWindow(0.25));
  EXPECT_EQ(output.numChunks, 33);
  ASSERT_EQ(scripted.shapes.size(), 3u);
  EXPECT_EQ(scripted.shapes[0], (std::vector<int64_t>{1, 1, 160}));
  EXPECT_EQ(scripted.shapes[1], (std::vector<int64_t>{32, 1, 160}));
  EXPECT_EQ(scripted.shapes[2], (std::vector<int64_t>{1, 1, 160}));
  // Offsets are the window index times the step in seconds: 32 × 40 / 16000 = 0.08 s.
  EXPECT_EQ(output.chunkOffsets[32], 32 * 40 / 16000.0);
  // 160 samples at 16 kHz is 0.01 s, spread over the 4 output frames.
  EXPECT_DOUBLE_EQ(output.frameDuration, 0.01 / 4);

  // One sample: one window, padded.
  ScriptedSegmentation one;
  const auto single = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>{0.5f}), *one.model.load(), smallWindow(0.25));
  EXPECT_EQ(single.numChunks, 1);
  EXPECT_EQ(single.chunkOffsets, std::vector<double>{0.0});
  // The single sample is followed by zero padding up to 160.
  EXPECT_EQ(one.batches[1][0], 0.5f);
  EXPECT_EQ(one.batches[1][159], 0.0f);

  // An empty source is refused with the no-speech error.
  EXPECT_EQ(offlineFailure([&] {
              OfflineSegmentationProcessor().process(ArrayAudioSampleSource(std::vector<float>{}), *one.model.load(), smallWindow(0.25));
            }),
            "No speech detected in audio");
}

TEST(OfflineSegmentation, PowersetDecodingTiesAndSurplusClasses) {
  // Frame 0: classes 2 and 4 tie; frame 1: class 8 wins; frame 2: nobody; frame 3: class 6.
  ScriptedSegmentation scripted(9, [](int64_t, int64_t f, int64_t c) {
    if (f == 0) return c == 2 || c == 4 ? 3.0f : 0.0f;
    if (f == 1) return c == 8 ? 4.0f : 0.0f;
    if (f == 2) return c == 0 ? 2.0f : -1.0f;
    return c == 6 ? 1.5f : 0.0f;
  });
  sonalith::testing::LogCapture log("OfflineSegmentation");
  const auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(80)), *scripted.model.load(),
                                                              smallWindow(0.5));
  ASSERT_EQ(output.numChunks, 1);
  const auto& weights = output.speakerWeights[0];
  // Three speakers per frame. In frame 0 speaker 1 speaks alone, so the tie between classes 2 and
  // 4 goes to the lower class. Frame 1 holds all three speakers, so the surplus class 8 decodes
  // like the last entry. Frame 2 is silent, and frame 3 holds speakers 1 and 2.
  const std::vector<float> expected{0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(weights.values, expected);
  // Surplus classes are logged as an error but do not stop decoding.
  EXPECT_TRUE(log.has(LogLevel::error, "Segmentation model returned 9 classes but only 8 powerset entries available"));
  for (int64_t f = 0; f < 4; ++f) {
    double sum = 0;
    // The log-probabilities of each frame exponentiate to a distribution over all the model's
    // classes.
    for (float l : output.logProbs[0].row(f)) sum += std::exp(l);
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

TEST(OfflineSegmentation, AHandlerThatStopsAtChunkZeroIsCalledOnce) {
  ScriptedSegmentation scripted;
  int calls = 0;
  const auto output = OfflineSegmentationProcessor().process(
      ArrayAudioSampleSource(ramp(400)), *scripted.model.load(), smallWindow(0.25), [&](const SegmentationChunk& chunk) {
        ++calls;
        EXPECT_EQ(chunk.chunkIndex, 0);
        return SegmentationChunkContinuation::stop;
      });
  // Stopping ends the callbacks but not the processing, so all 10 chunks are still returned.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 10);
}

TEST(OfflineSegmentation, AWarmUpFailureIsOnlyLoggedAndAnOutputOfMoreWindowsIsRefused) {
  TempDir dir("offline-seg-warm");
  ScriptedModel picky(dir / "S.mlmodelc", {.inputs = {{"audio", F32, "1..32x1x160"}}, .outputs = {{"segments", F32, "1..32x4x7"}}},
                      [](const platform::ScriptedCall& call) {
                        const auto n = call.inputs.at("audio").shape()[0];
                        // Refuses the one-window warm-up but accepts the real batch of two.
                        if (n == 1) throw std::runtime_error("batch of one refused");
                        return ScriptedModel::Outputs{{"segments", arrayOf({n, 4, 7}, std::vector<float>(n * 28, 0.0f))}};
                      });
  sonalith::testing::LogCapture log("OfflineSegmentation");
  const auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(80)), *picky.load(), smallWindow(0.25));
  EXPECT_EQ(output.numChunks, 2);
  bool logged = false;
  // Only the message prefix is checked; the model's error text follows it.
  for (const auto& line : log.lines()) logged |= line.message.rfind("Segmentation warmup skipped due to error: ", 0) == 0;
  EXPECT_TRUE(logged);

  // Answers three windows to every batch, one more than the two sent.
  ScriptedSegmentation greedy(7, {}, 3);
  EXPECT_EQ(offlineFailure([&] {
              OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(80)), *greedy.model.load(), smallWindow(0.25));
            }),
            "Processing failed: Segmentation output \"segments\" holds 3 windows for 2 submitted");
}

TEST(OfflineSegmentation, TheGeneratedNetworkAndItsVariants) {
  // Voice 0 for 3 s, voice 1 from 4 s to 9 s, 25 s in all.
  const SpeakerTimeline timeline({{0, 0.5, 3.5}, {1, 4, 9}}, 25);
  const ArrayAudioSampleSource audio(timeline.audio());
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const auto output = OfflineSegmentationProcessor().process(audio, *loadOfflineModel(offlineRepoDir() / "Segmentation.mlmodelc"), config);
  // 2 s steps over 25 s give ceil(25 / 2) = 13 chunks.
  ASSERT_EQ(output.numChunks, 13);
  for (int64_t c = 0; c < 13; ++c) EXPECT_DOUBLE_EQ(output.chunkOffsets[c], 2.0 * c);
  EXPECT_EQ(output.numFrames, 589);
  EXPECT_EQ(output.numSpeakers, 3);
  // Window 0: slot 0 speaks from about frame 29 (0.5 s) to 206 (3.5 s), slot 1 from 236 to 530.
  const auto& w = output.speakerWeights[0];
  EXPECT_EQ(w.at(100, 0), 1.0f);
  EXPECT_EQ(w.at(100, 1), 0.0f);
  EXPECT_EQ(w.at(300, 1), 1.0f);
  // Frame 560 is past slot 1's last active frame, so no slot speaks there.
  EXPECT_EQ(w.at(560, 0) + w.at(560, 1) + w.at(560, 2), 0.0f);
  // Decoded weights are hard 0 or 1, never fractions.
  for (float v : w.values) EXPECT_TRUE(v == 0.0f || v == 1.0f);

  struct Case {
    std::string variant;
    std::string failure;  // empty: decodes like the real model
  } cases[] = {
      {"both", ""}, {"scores", ""}, {"rank4", "Processing failed: Unexpected segmentation output shape [13, 589, 7, 1]"},
  };
  // The variants must decode to the same window 0 weights; a rank-4 output is refused with its
  // shape in the message.
  for (const auto& c : cases) {
    const auto model = loadOfflineModel(offlineDataDir() / ("variants/Segmentation-" + c.variant + ".mlmodelc"));
    if (!c.failure.empty()) {
      EXPECT_EQ(offlineFailure([&] { OfflineSegmentationProcessor().process(audio, *model, config); }), c.failure);
      continue;
    }
    const auto got = OfflineSegmentationProcessor().process(audio, *model, config);
    EXPECT_EQ(got.speakerWeights[0].values, w.values) << c.variant;
  }
  // Nine classes: class 8 wins everywhere and stands for the speakers of class 7.
  const auto nine = OfflineSegmentationProcessor().process(
      audio, *loadOfflineModel(offlineDataDir() / "variants/Segmentation-nine.mlmodelc"), config);
  // The log-probabilities keep all nine classes even though decoding has only eight entries.
  EXPECT_EQ(nine.logProbs[0].width, 9);
  // In chunk 4 every frame decodes to all three speakers.
  for (float v : nine.speakerWeights[4].values) EXPECT_EQ(v, 1.0f);
}
