/*
 * Exercises Nemotron3Diarizer on synthetic speaker timelines. It compares streaming in random
 * pieces against whole-recording processing. It also covers finishing and resetting a stream,
 * refusal of non-finite samples, chunk skipping by a speech mask, segment extraction, and
 * commit-on-success when a model call throws. Output is 8 slot probabilities per 10 ms frame, and
 * the chunks checked here carry 72 frames each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "tests/Sonalith/Diarizer/Nemotron3/Nemotron3Fixtures.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/SpeakerTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace parlune::testing;
using sonalith::Nemotron3ChunkResult;
using sonalith::Nemotron3Config;
using sonalith::Nemotron3Diarizer;
using sonalith::Nemotron3Segment;

// Mel frame count for 16 kHz samples with a 160-sample hop. For example, 10 s is 160000 samples,
// and (160000 + 112) / 160 + 1 = 1001.
int64_t melFramesOf(size_t samples) { return (static_cast<int64_t>(samples) + 112) / 160 + 1; }

struct TruthCase {
  const char* preset;
  uint32_t seed;
  int speakers;
};

// Parameterised over preset, timeline seed and number of voices.
class Nemotron3Truth : public ::testing::TestWithParam<TruthCase> {};

// Random timelines of up to eight voices streamed in random pieces, through compressions of the
// cache: every voice keeps its slot, and the whole recording gives the stream's activity.
TEST_P(Nemotron3Truth, StreamedTimelinesScoreBelowTwoPercentWithoutConfusionAndMatchTheWholeRecording) {
  const auto& c = GetParam();
  const auto config = *Nemotron3Config::preset(c.preset);
  SpeakerTimelineOptions options;
  options.speakers = c.speakers;
  options.seconds = 150;
  const auto truth = SpeakerTimeline::random(c.seed, options);
  const auto audio = truth.audio();
  auto d = nemotron3Diarizer(config);
  // The seed also drives the piece sizes, so a failing case replays the same split.
  const auto results = streamInPieces(*d, audio, c.seed, 7000);
  const auto streamed = joined(results);
  const int64_t frames = melFramesOf(audio.size());
  EXPECT_EQ(d->streamedFrameCount(), frames);
  // Each frame carries 8 slot probabilities.
  ASSERT_EQ(static_cast<int64_t>(streamed.size()), frames * 8);

  const auto r = sonalith::DiarizationDER::compute(truth.truth(), hypothesis(streamed, frames), 0.01, 0.25);
  EXPECT_LT(r.der, 0.02);
  EXPECT_EQ(r.confusion, 0);
  // One mapping entry per true speaker, so no voice is merged with another or lost.
  EXPECT_EQ(r.mapping.size(), static_cast<size_t>(truth.speakerCount()));

  const auto whole = d->processComplete(audio);
  EXPECT_EQ(whole.frameCount, frames);
  // Exact equality: splitting the audio into pieces must not change any probability.
  EXPECT_EQ(whole.probabilities, streamed);
  EXPECT_EQ(d->lastProfile().chunkCount, static_cast<int64_t>(results.size()));
  // lastProfile describes the processComplete call, which must run as many chunks as the stream
  // returned results.
  EXPECT_EQ(d->lastProfile().skippedChunks, 0);
}

INSTANTIATE_TEST_SUITE_P(Presets, Nemotron3Truth,
                         ::testing::Values(TruthCase{"fast", 31, 8}, TruthCase{"ultra", 32, 6},
                                           TruthCase{"fast32-split", 33, 8}, TruthCase{"fast", 34, 3}),
                         [](const auto& info) {
                           std::string name = info.param.preset;
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + "_seed" + std::to_string(info.param.seed);
                         });

TEST(Nemotron3Diarizer, TheLowPresetsFirstChunkWaitsForItsLookAhead) {
  auto d = nemotron3Diarizer(Nemotron3Config::low);
  const std::vector<float> audio = SpeakerTimeline({{2, 0.0, 2.0}}, 2.0).audio();
  d->appendAudio(std::span(audio).first(8000));
  EXPECT_TRUE(d->processBufferedAudio().empty());
  // 16735 samples still release nothing. The single sample appended next releases the first chunk
  // of 72 frames.
  d->appendAudio(std::span(audio).subspan(8000, 16735 - 8000));
  EXPECT_TRUE(d->processBufferedAudio().empty());
  d->appendAudio(std::span(audio).subspan(16735, 1));
  const auto results = d->processBufferedAudio();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].frameCount, 72);
  EXPECT_EQ(results[0].probabilities.size(), 72u * 8);
  EXPECT_EQ(d->streamedFrameCount(), 72);
}

TEST(Nemotron3Diarizer, FinishingTwiceOrAppendingAfterwardsAddsNothing) {
  auto d = nemotron3Diarizer(Nemotron3Config::fast);
  // Finishing an empty stream yields no chunks, and finishing it again is harmless.
  EXPECT_TRUE(d->finishStream().empty());
  EXPECT_TRUE(d->finishStream().empty());
  EXPECT_EQ(d->streamedFrameCount(), 0);

  d->reset();
  const auto audio = SpeakerTimeline({{1, 0.2, 1.5}}, 1.7).audio();
  d->appendAudio(audio);
  EXPECT_FALSE(d->finishStream().empty());
  const int64_t frames = d->streamedFrameCount();
  EXPECT_EQ(frames, melFramesOf(audio.size()));
  d->appendAudio(audio);  // dropped, with one warning
  d->appendAudio(audio);
  // After finishStream, appended audio is ignored until reset, so neither processing nor finishing
  // adds frames.
  EXPECT_TRUE(d->processBufferedAudio().empty());
  EXPECT_TRUE(d->finishStream().empty());
  EXPECT_EQ(d->streamedFrameCount(), frames);

  d->reset();  // a fresh stream takes audio again
  d->appendAudio(audio);
  // After reset, the same audio gives the same frame count as the first stream.
  EXPECT_EQ(joined(d->finishStream()).size(), static_cast<size_t>(frames * 8));
}

TEST(Nemotron3Diarizer, NonFiniteSamplesAreRefusedAndTheStreamKeepsWhatItHad) {
  auto d = nemotron3Diarizer(Nemotron3Config::fast);
  const auto audio = SpeakerTimeline({{1, 0.2, 1.5}}, 1.7).audio();
  // Bad values at the first sample, at sample 8000 and at the last sample.
  const std::vector<std::pair<float, std::size_t>> bad = {
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 8000},
      {-std::numeric_limits<float>::infinity(), audio.size() - 1}};
  d->appendAudio(audio);
  for (const auto& [value, at] : bad) {
    auto poisoned = audio;
    poisoned[at] = value;
    // Both entry points check the samples before anything is buffered.
    for (const bool whole : {false, true}) {
      try {
        if (whole)
          d->processComplete(poisoned);
        else
          d->appendAudio(poisoned);
        ADD_FAILURE() << "accepted a sample at " << at;
      } catch (const sonalith::AudioInputError& e) {
        // The error carries the bad sample's time, so sample 8000 at 16 kHz gives 0.5 s.
        EXPECT_DOUBLE_EQ(e.value(), double(at) / 16000.0);
      }
    }
  }
  // The clean audio appended at the start is still fully processed after all the refusals.
  EXPECT_EQ(joined(d->finishStream()).size(), static_cast<size_t>(melFramesOf(audio.size()) * 8));
}

TEST(Nemotron3Diarizer, ASpeechMaskSkipsTheChunksItMarksSilent) {
  const auto audio = SpeakerTimeline({{0, 0.0, 10.0}}, 10.0).audio();
  const int64_t frames = melFramesOf(audio.size());  // 1001
  auto d = nemotron3Diarizer(Nemotron3Config::fast);
  // Chunks of 72 frames, rounded up: (1001 + 71) / 72 = 14.
  const int64_t chunks = (frames + 71) / 72;

  // An all-false mask skips every chunk, yet zeros are still returned for all 1001 frames.
  const auto silent = d->processComplete(audio, std::vector<bool>(static_cast<size_t>(frames), false));
  EXPECT_EQ(silent.frameCount, frames);
  EXPECT_EQ(silent.probabilities, std::vector<float>(static_cast<size_t>(frames * 8), 0.0f));
  EXPECT_EQ(d->lastProfile().chunkCount, 0);
  EXPECT_EQ(d->lastProfile().skippedChunks, chunks);

  // True for the first 300 frames only: cores from 360 on start past the mask's end.
  const auto shortMask = d->processComplete(audio, std::vector<bool>(300, true));
  EXPECT_EQ(shortMask.frameCount, frames);
  // The five processed chunks cover frames 0 to 359 (5 × 72 = 360).
  EXPECT_EQ(d->lastProfile().chunkCount, 5);
  EXPECT_EQ(d->lastProfile().skippedChunks, chunks - 5);
  const auto& p = shortMask.probabilities;
  EXPECT_EQ(p[100 * 8], 1.0f);  // the voice in slot 0 while processed
  EXPECT_EQ(p[359 * 8], 1.0f);
  EXPECT_TRUE(std::all_of(p.begin() + 360 * 8, p.end(), [](float v) { return v == 0; }));
}

TEST(Nemotron3Diarizer, SegmentsAreStrictlyAboveTheThresholdLongEnoughAndInStartOrder) {
  struct Case {
    const char* name;
    float minDuration;
    size_t expected;
  };
  // Slot 1 active for 50 frames from frame 10; slot 0 from frame 10 to the end; slot 2 at
  // exactly the threshold throughout, so never active.
  const int64_t frames = 100;
  std::vector<float> p(frames * 3, 0.0f);
  for (int64_t i = 10; i < frames; ++i) p[i * 3 + 0] = 0.9f;
  for (int64_t i = 10; i < 60; ++i) p[i * 3 + 1] = 0.6f;
  for (int64_t i = 0; i < frames; ++i) p[i * 3 + 2] = 0.5f;
  // Slot 1 runs for 50 frames (0.5 s) and slot 0 for 90 frames (0.9 s). A minimum of 0.4 keeps
  // both, 0.6 keeps only slot 0, and 2.0 keeps neither.
  for (const auto& c : {Case{"all", 0.0f, 2}, Case{"0.4 keeps the 50-frame run", 0.4f, 2},
                        Case{"0.6 drops it", 0.6f, 1}, Case{"longer than anything", 2.0f, 0}}) {
    SCOPED_TRACE(c.name);
    const auto s = Nemotron3Diarizer::segments(p, frames, 3, 0.5f, 0.01f, c.minDuration);
    ASSERT_EQ(s.size(), c.expected);
    if (c.expected == 2) {
      EXPECT_EQ(s[0], (Nemotron3Segment{0, 0.01f * 10, 0.01f * 100}));  // closes at frameCount
      EXPECT_EQ(s[1], (Nemotron3Segment{1, 0.01f * 10, 0.01f * 60}));   // same start: speaker order
    }
  }
  // Zero frames or zero speakers give no segments.
  EXPECT_TRUE(Nemotron3Diarizer::segments(p, 0, 3, 0.5f, 0.01f, 0).empty());
  EXPECT_TRUE(Nemotron3Diarizer::segments(p, frames, 0, 0.5f, 0.01f, 0).empty());
}

// The fast model behind a scripted bundle that fails while told to: a failing chunk moves
// nothing on, and the chunks that succeeded before it in the same call are not lost.
TEST(Nemotron3Diarizer, AChunkCommitsOnlyWhenItSucceedsAndEarlierResultsComeWithTheNextCall) {
  const auto config = Nemotron3Config::fast;
  const auto real = nemotron3Models(config).model();
  // Static, so the registered callback can read it without capturing it. fetch_sub returns the old
  // value, so starting from 2 the calls see 2, 1 and then 0, and the third call throws. From -1
  // the count only falls further and does not reach 0.
  static std::atomic<int> callsUntilFailure{-1};
  platform::ScriptedModelRegistry::add("nemotron3-flaky", [real](const platform::ScriptedCall& call) {
    if (callsUntilFailure.fetch_sub(1) == 0) throw std::runtime_error("flaky model");
    std::map<std::string, platform::FeatureValue> inputs;
    for (const auto& [name, array] : call.inputs) inputs.emplace(name, array);
    // Otherwise the generated model answers, and only the three outputs listed below are passed
    // back.
    const auto out = real->prediction(platform::DictionaryFeatureProvider(inputs));
    std::map<std::string, platform::MultiArray> result;
    for (const auto& name : {"speaker_preds", "speaker_preds_10ms", "chunk_pre_encode_embs"}) {
      result.emplace(name, *out.multiArray(name));
    }
    return result;
  });
  TempDir dir("nemotron3-flaky");
  auto manifest = readFile(nemotron3HubRoot() / "monolithic" / config.modelFileName / "coremldata.bin");
  // Swaps the 12-character "backend onnx" text of the manifest for the scripted backend, so calls
  // on this bundle reach the callback above.
  manifest.replace(manifest.find("backend onnx"), 12, "backend scripted nemotron3-flaky\nfunction main -");
  writeFile(dir / config.modelFileName / "coremldata.bin", manifest);
  // Loading fails without the silence embedding, so it is copied next to the bundle.
  writeFile(dir / "learnable_sil_emb.bin", readFile(nemotron3HubRoot() / "learnable_sil_emb.bin"));
  Nemotron3Diarizer flaky(config, sonalith::Nemotron3Models::load(config, dir.path(), platform::ComputeUnits::cpuOnly));
  auto reference = nemotron3Diarizer(config);

  const auto audio = SpeakerTimeline({{0, 0.0, 1.0}, {3, 1.0, 2.6}, {5, 2.6, 4.0}}, 4.0).audio();
  reference->appendAudio(audio);
  const auto expected = reference->processBufferedAudio();
  // At least four chunks, so a failure on the third leaves work both before and after it.
  ASSERT_GE(expected.size(), 4u);

  flaky.appendAudio(audio);
  callsUntilFailure = 2;  // the third chunk fails
  EXPECT_THROW(flaky.processBufferedAudio(), std::exception);
  // The two chunks that succeeded are committed, and the failing third leaves the stream where it
  // was.
  EXPECT_EQ(flaky.streamedFrameCount(), 2 * 72);
  callsUntilFailure = -1;
  const auto results = flaky.processBufferedAudio();
  // The retry returns every chunk, including the two run before the failure, matching the
  // reference.
  EXPECT_EQ(results, expected);
  EXPECT_EQ(flaky.streamedFrameCount(), reference->streamedFrameCount());
  EXPECT_EQ(joined(flaky.finishStream()), joined(reference->finishStream()));
  platform::ScriptedModelRegistry::remove("nemotron3-flaky");
}

TEST(Nemotron3Diarizer, StepRunsACallersChunkWithoutTouchingTheStream) {
  auto d = nemotron3Diarizer(Nemotron3Config::fast);
  const auto config = Nemotron3Config::fast;
  std::vector<float> features(static_cast<size_t>(config.chunkMelFrames() * 128), 0.0f);
  // 97 mel frames round up to 13 encoder frames. Without the 4 look-ahead frames, 9 remain, giving
  // 9 × 8 = 72 output frames.
  const auto r = d->step(features, 97, 0, 25);  // 13 encoder frames, 4 of them look-ahead
  EXPECT_EQ(r.frameCount, 9 * 8);
  // step leaves the stream's frame count untouched.
  EXPECT_EQ(d->streamedFrameCount(), 0);
}

}  // namespace
