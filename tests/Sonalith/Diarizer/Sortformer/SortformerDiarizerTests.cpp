/*
 * Tests the streaming Sortformer diarizer through fixture models. It checks DER over ten streamed
 * minutes and that streamed and whole-recording runs match frame for frame. It also covers short
 * recordings, when the first chunk fires, refusal after finalizing until reset, progress
 * reporting, and enrolling named voices into the cache. Enrolment refusals and failing chunks must
 * leave the session unchanged, mismatched models are refused, and a diarizer without models
 * refuses every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"

namespace {

using namespace parlune::testing;
using sonalith::SortformerConfig;
using sonalith::SortformerDiarizer;
using sonalith::SortformerError;

// `confusion` is written through the pointer, so callers must pass a valid address.
double derOf(const SpeakerTimeline& truth, const sonalith::DiarizerTimeline& timeline, double* confusion) {
  const auto r = sonalith::DiarizationDER::compute(truth.truth(), hypothesis(timeline), 0.01, 0.25);
  *confusion = r.confusion;
  return r.der;
}

// Ten minutes of up to four voices through many compressions: slots stay bound to their voices.
struct StreamCase {
  uint32_t seed;
  double rate;
  int speakers;
};

class SortformerTruth : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SortformerTruth, TenMinutesStreamedInRandomPiecesScoreBelowTwoPercentWithoutConfusion) {
  const auto& c = GetParam();
  const auto truth = quietStartTimeline(c.seed, 600, c.speakers);
  auto d = sortformerDiarizer();
  // Random piece sizes check that chunking does not depend on how the audio arrives.
  streamInPieces(*d, voiceAudio(truth.turns(), truth.seconds(), c.rate), c.rate, c.seed, 12000);
  d->finalizeSession();
  double confusion = 0;
  EXPECT_LT(derOf(truth, *d->timeline(), &confusion), 0.02);
  EXPECT_EQ(confusion, 0);
  // Equal to the configured cache length after ten minutes: the cache was compressed rather than
  // allowed to grow.
  EXPECT_EQ(d->state().spkcacheLength, SortformerConfig::defaults().spkcacheLen);  // compressed, not grown
  // After finalizeSession, every processed frame is finalized.
  EXPECT_EQ(d->numFramesProcessed(), d->timeline()->numFinalizedFrames());
}

INSTANTIATE_TEST_SUITE_P(Streams, SortformerTruth,
                         ::testing::Values(StreamCase{11, 16000, 4}, StreamCase{12, 44100, 4}, StreamCase{13, 16000, 3}),
                         [](const auto& info) {
                           // Names such as "seed11_16000".
                           return "seed" + std::to_string(info.param.seed) + "_" +
                                  std::to_string(static_cast<int>(info.param.rate));
                         });

TEST(SortformerDiarizer, AWholeRecordingGivesTheStreamsFramesAndTimelineCoveringEveryFrame) {
  for (const auto& config : {SortformerConfig::defaults(), SortformerConfig::preset(sonalith::ModelNames::Sortformer::Variant::highContextV2_1)}) {
    SCOPED_TRACE(config.chunkLen);
    const auto truth = quietStartTimeline(21, 75, 4);
    const auto audio = voiceAudio(truth.turns(), truth.seconds(), 16000);
    auto streamed = sortformerDiarizer(config);
    streamInPieces(*streamed, audio, 16000, 5, 7000);
    streamed->finalizeSession();
    auto whole = sortformerDiarizer(config);
    const auto timeline = whole->processComplete(audio, std::nullopt, {});
    // Every 10 ms mel frame of the recording, in 80 ms model frames.
    const int64_t melFrames = static_cast<int64_t>(audio.size()) / 160 + 1;
    EXPECT_EQ(streamed->melFramesEmitted(), melFrames);
    EXPECT_EQ(timeline->numFinalizedFrames(), (melFrames + 7) / 8);
    // Exact equality: streaming in pieces of 7000 samples and one call over the whole recording
    // must give the same predictions.
    EXPECT_EQ(streamed->timeline()->finalizedPredictions(), timeline->finalizedPredictions());
    EXPECT_EQ(whole->numFramesProcessed(), streamed->numFramesProcessed());
    double confusion = 0;
    EXPECT_LT(derOf(truth, *timeline, &confusion), 0.02);
    EXPECT_EQ(confusion, 0);
  }
}

TEST(SortformerDiarizer, ARecordingShorterThanOneChunkStillGetsEveryFrame) {
  // 0.9 s: fewer mel frames than one chunk with its right context.
  const auto audio = voiceAudio({{2, 0.1, 0.8}}, 0.9, 16000);
  auto d = sortformerDiarizer();
  const auto timeline = d->processComplete(audio, std::nullopt, {});
  EXPECT_EQ(timeline->numFinalizedFrames(), (static_cast<int64_t>(audio.size()) / 160 + 1 + 7) / 8);
  ASSERT_EQ(timeline->speakers().size(), 1u);
  // After reset, streaming the same audio and finalizing must reproduce the whole-recording
  // predictions.
  d->reset();
  d->process(audio);
  ASSERT_TRUE(d->finalizeSession());
  EXPECT_EQ(d->timeline()->finalizedPredictions(), timeline->finalizedPredictions());
}

TEST(SortformerDiarizer, TheFirstChunkWaitsForItsRightContextAndLaterOnesForACore) {
  auto d = sortformerDiarizer();
  const auto audio = voiceAudio({{0, 0.0, 3.0}}, 3.0, 16000);
  int chunksSeen = 0;
  int64_t framesAtChunk = -1;
  // Feeds 0.1 s pieces, 10 mel frames each.
  for (size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
    const auto update = d->process(std::span(audio).subspan(at, 1600));
    const int64_t mel = d->melFramesEmitted();
    if (update) {
      ++chunksSeen;
      if (chunksSeen == 1) EXPECT_GE(mel, 104);
      if (chunksSeen == 1) framesAtChunk = mel;
      // Each chunk finalizes whole cores, 6 model frames per 48 mel frames.
      EXPECT_EQ(update->chunkResult.finalizedFrameCount % 6, 0);
    } else if (chunksSeen == 0) {
      EXPECT_LT(mel, 104);
      EXPECT_EQ(d->numFramesProcessed(), 0);
    }
  }
  EXPECT_LT(framesAtChunk, 104 + 10);
  // 56 mel frames are held back as right context, and every full 48-frame core after that gives 6
  // model frames.
  EXPECT_EQ(d->numFramesProcessed(), 6 * ((d->melFramesEmitted() - 56) / 48));
}

TEST(SortformerDiarizer, AudioAfterFinalizingIsDroppedUntilReset) {
  auto d = sortformerDiarizer();
  const auto audio = voiceAudio({{0, 0.2, 1.5}}, 2.0, 16000);
  d->process(audio);
  d->finalizeSession();
  const int64_t frames = d->numFramesProcessed();
  // Once finalized, process returns nothing, addAudio is ignored and a second finalize returns
  // nullopt. Only reset re-enables the diarizer.
  EXPECT_EQ(d->process(audio), std::nullopt);
  d->addAudio(audio);
  EXPECT_EQ(d->finalizeSession(), std::nullopt);
  EXPECT_EQ(d->numFramesProcessed(), frames);
  d->reset();
  d->process(audio);
  EXPECT_TRUE(d->finalizeSession());
  EXPECT_EQ(d->numFramesProcessed(), frames);
}

// 10 s at 16 kHz is 160000 samples in total. The chunk count rises by one per report.
TEST(SortformerDiarizer, ProgressCountsSamplesOfTheCoresUpToTheTotal) {
  auto d = sortformerDiarizer();
  const auto audio = voiceAudio({{0, 1.0, 9.0}}, 10.0, 16000);
  std::vector<int64_t> processed;
  sonalith::DiarizerProcessOptions o;
  o.progressCallback = [&](int64_t done, int64_t total, int64_t chunks) {
    EXPECT_EQ(total, 160000);
    EXPECT_EQ(chunks, static_cast<int64_t>(processed.size()) + 1);
    processed.push_back(done);
  };
  d->processComplete(audio, std::nullopt, o);
  ASSERT_GT(processed.size(), 2u);
  // Each report but the last adds one core of 48 mel frames × 160 = 7680 samples. The last report
  // reaches the total.
  for (size_t i = 0; i + 1 < processed.size(); ++i) EXPECT_EQ(processed[i], 7680 * static_cast<int64_t>(i + 1));
  EXPECT_EQ(processed.back(), 160000);
}

TEST(SortformerDiarizer, AnEnrolledVoiceKeepsItsNameInTheNextRecording) {
  auto d = sortformerDiarizer();
  const auto ann = d->enrollSpeaker(voiceAudio({{3, 0.2, 2.2}}, 2.4, 16000), std::nullopt, "Ann", false);
  ASSERT_TRUE(ann);
  // Enrolment leaves the voice in the FIFO or the cache, which primes slot assignment for the next
  // recording.
  EXPECT_GT(d->state().fifoLength + d->state().spkcacheLength, 0);
  // Ann speaks second: without the primed cache she would take slot 1.
  const auto timeline = d->processComplete(voiceAudio({{1, 0.5, 2.5}, {3, 3.0, 5.0}}, 5.5, 16000), std::nullopt, {});
  const auto speakers = timeline->speakers();
  ASSERT_TRUE(speakers.contains(ann->index()));
  const auto& named = speakers.at(ann->index());
  EXPECT_EQ(named->name(), "Ann");
  ASSERT_FALSE(named->finalizedSegments().empty());
  // The named slot's first segment starts where voice 3 starts, 3.0 s, within 0.2 s.
  EXPECT_NEAR(named->finalizedSegments().front().startTime(), 3.0, 0.2);
}

TEST(SortformerDiarizer, AFailedOrRefusedEnrolmentLeavesTheLiveSessionAsItWas) {
  auto d = sortformerDiarizer();
  const auto live = voiceAudio({{0, 0.2, 2.0}, {1, 2.2, 4.0}}, 4.5, 16000);
  d->process(live);
  d->timeline()->upsertSpeaker("Ann", 0);
  const auto state = d->state();
  const int64_t frames = d->numFramesProcessed();
  const auto before = d->timeline()->finalizedPredictions();
  // No speech, then Ann's voice again under another name without leave to overwrite.
  EXPECT_EQ(d->enrollSpeaker(std::vector<float>(32000), std::nullopt, "Cy", false), nullptr);
  EXPECT_EQ(d->enrollSpeaker(voiceAudio({{0, 0.0, 1.5}}, 1.5, 16000), std::nullopt, "Cy", false), nullptr);
  EXPECT_EQ(d->timeline()->speakers().at(0)->name(), "Ann");
  // Streaming state, frame count and predictions must all be unchanged after the refused
  // enrolments.
  EXPECT_EQ(d->state(), state);
  EXPECT_EQ(d->numFramesProcessed(), frames);
  EXPECT_EQ(d->timeline()->finalizedPredictions(), before);
  // The session goes on as if nothing had happened.
  auto fresh = sortformerDiarizer();
  fresh->process(live);
  d->finalizeSession();
  fresh->finalizeSession();
  // Finalizing must match a fresh run over the same live audio, so the refused enrolments left no
  // trace.
  EXPECT_EQ(d->timeline()->finalizedPredictions(), fresh->timeline()->finalizedPredictions());
}

TEST(SortformerDiarizer, AShortEnrolmentRunsItsFramesAsOneLastChunk) {
  // Half a second has no full chunk; the end-of-recording chunk still hears the voice.
  auto d = sortformerDiarizer();
  const auto cy = d->enrollSpeaker(voiceAudio({{2, 0.0, 0.5}}, 0.5, 16000), std::nullopt, "Cy", false);
  ASSERT_TRUE(cy);
  // The first enrolled voice takes slot 0. Enrolment adds nothing to the frame count or the
  // timeline.
  EXPECT_EQ(cy->index(), 0);
  EXPECT_EQ(d->numFramesProcessed(), 0);
  EXPECT_EQ(d->timeline()->numFrames(), 0);
}

TEST(SortformerDiarizer, AFailingChunkStaysQueuedAndTheChunksBeforeItReachTheTimeline) {
  // The model overstates the length of every full chunk: the first (104 mel frames) runs.
  auto d = std::make_unique<SortformerDiarizer>();
  d->initialize(sortformerModels("variants/OverstatedLength.mlmodelc"));
  const auto audio = voiceAudio({{0, 0.2, 2.5}}, 2.5, 16000);
  // The second attempt retries the queued chunk through process() with no audio and fails the same
  // way. The 6 frames of the first chunk stay, and the FIFO keeps only them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      attempt == 0 ? d->process(audio) : d->process();
      ADD_FAILURE();
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.code(), SortformerError::Code::inferenceFailed);
      EXPECT_NE(std::string(e.what()).find("chunk_pre_encoder_embs_out"), std::string::npos) << e.what();
    }
    EXPECT_EQ(d->numFramesProcessed(), 6);
    EXPECT_EQ(d->timeline()->numFinalizedFrames(), 6);
    EXPECT_EQ(d->state().fifoLength, 6);
  }
}

TEST(SortformerDiarizer, ModelsOfAnotherGeometryAreRefusedAndTheInstalledOnesStay) {
  auto d = sortformerDiarizer();
  try {
    d->initialize(sortformerModels("variants/OtherGeometry.mlmodelc"));
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::configurationError);
    // The message names both geometries. The model's chunkLen of 12 differs from the diarizer's 6.
    EXPECT_NE(std::string(e.what()).find("diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs "
                                         "model(chunkLen=12, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188)"),
              std::string::npos)
        << e.what();
  }
  // The refused initialize left the earlier models installed, so processing still yields an
  // update.
  EXPECT_TRUE(d->isAvailable());
  EXPECT_TRUE(d->process(voiceAudio({{0, 0.2, 1.5}}, 2.0, 16000)));
  // Without metadata there is nothing to compare.
  EXPECT_NO_THROW(d->initialize(sortformerModels("variants/NoMetadata.mlmodelc")));
}

TEST(SortformerDiarizer, WithoutModelsEveryRunRefusesAndTheFrameRateIsTwelveAndAHalf) {
  SortformerDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  // 1/0.08 s = 12.5 Hz, known from the config without models.
  EXPECT_NEAR(*d.modelFrameHz(), 12.5, 1e-5);
  d.addAudio(std::vector<float>(16000));
  EXPECT_THROW(d.process(), SortformerError);
  EXPECT_THROW(d.finalizeSession(), SortformerError);
  // Enrolment without models returns nullptr instead of throwing. The run calls throw
  // SortformerError.
  EXPECT_EQ(d.enrollSpeaker(std::vector<float>{}, std::nullopt, "Ann", false), nullptr);
  try {
    d.processComplete(std::vector<float>(16000), std::nullopt, {});
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::notInitialized);
  }
}

}  // namespace
