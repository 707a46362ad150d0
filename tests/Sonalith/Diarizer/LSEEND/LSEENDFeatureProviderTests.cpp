/*
 * Tests the LS-EEND feature provider and the StreamingChunkQueue that holds its audio. It covers
 * window sizes and the zeroed left context, the overlap between windows, unpop and reset, and
 * draining the right context with silence to whole chunks. It also covers the warm-up and decoder
 * mask of the first chunks after a reset, identical chunks whatever the piece sizes, conversion of
 * other input rates, and rollback to a snapshot that replays the same chunks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/LSEEND/StreamingChunkQueue.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"

namespace {

using parlune::testing::lseendModel;
using parlune::testing::voiceAudio;
using sonalith::LSEENDFeatureProvider;
using sonalith::LSEENDMetadata;
using sonalith::StreamingChunkQueue;

// What one emitted chunk carried.
struct Chunk {
  // The defaulted equality compares mel, mask and warm-up together, so streamed and single-call
  // chunks can be compared as whole vectors.
  std::vector<float> mel, mask;
  int64_t warmup;
  bool operator==(const Chunk&) const = default;
};

// Copies out each emitted chunk until emitNextChunk returns null.
std::vector<Chunk> drainChunks(LSEENDFeatureProvider& p) {
  std::vector<Chunk> out;
  while (auto* input = p.emitNextChunk()) {
    out.push_back({input->melFeatures().toFloats(), input->decoderMask().toFloats(), input->warmupFrames()});
  }
  return out;
}

LSEENDMetadata hundredFrameChunks() {
  auto m = lseendModel("500ms")->metadata();
  m.chunkSize = 10;  // 100 mel frames a chunk
  return m;
}

TEST(StreamingChunkQueue, AudioWindowsOfAHundredMelFrames) {
  LSEENDFeatureProvider p(hundredFrameChunks());
  const auto& q = p.audioQueue();
  EXPECT_EQ(q.paddedChunkFloats(), 16352);  // 16,000 + 256 + 96
  // A fresh queue already holds its 256-float left context, all zeros.
  EXPECT_EQ(q.unreadFloats(), 256);
  EXPECT_TRUE(std::all_of(q.buffer().begin(), q.buffer().end(), [](float v) { return v == 0; }));

  // The queue is copied, so appending here leaves the provider's own queue untouched.
  StreamingChunkQueue audio = q;
  audio.append(std::vector<float>(16000, 0.1f));
  // 256 + 16000 = 16256 floats are still short of the 16352-float window, so no chunk is ready
  // yet.
  EXPECT_FALSE(audio.hasChunk());
  EXPECT_EQ(audio.readyChunks(), 0);
  audio.append(std::vector<float>(96, 0.1f));  // 16,096 queued
  EXPECT_TRUE(audio.hasChunk());
  EXPECT_EQ(audio.readyChunks(), 1);
  ASSERT_TRUE(audio.popNextChunk());
  // Popping advances by the 16000-float chunk, leaving 16352 - 16000 = 352 floats.
  EXPECT_EQ(audio.unreadFloats(), 352);  // the context stays for the next window
}

TEST(StreamingChunkQueue, ReadyChunksNeverGoNegativeAndWindowsOverlap) {
  StreamingChunkQueue q(4, 2, 1, 3);  // chunks of 4 rows of 3 floats, 2 rows before and 1 after
  // The left context is 2 rows of 3 floats, so a new queue holds 6 zeros.
  EXPECT_EQ(q.unreadFloats(), 6);
  EXPECT_EQ(q.readyChunks(), 0);  // fewer floats than the context
  std::vector<float> rows(30);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i + 1);
  q.append(rows);
  // 6 + 30 = 36 floats are queued. A window needs (2 + 4 + 1) × 3 = 21 floats and each further
  // chunk needs 12 more, so 21 and 33 fit but 45 does not: 2 chunks.
  EXPECT_EQ(q.readyChunks(), 2);
  const auto all = q.popAllChunks();
  ASSERT_TRUE(all);
  // The two chunks come back as one span: 6 context floats, 24 chunk floats and 3 right-context
  // floats, 33 in all.
  EXPECT_EQ(all->size(), 2u * 12 + 9);
  EXPECT_EQ(q.readyChunks(), 0);
  EXPECT_FALSE(q.popNextChunk());
  // unpop gives back the two chunks just popped so they can be read again one by one.
  q.unpop(2);
  const auto first = q.popNextChunk();
  const auto second = q.popNextChunk();
  ASSERT_TRUE(first && second);
  // Windows step by 12 floats, so the second window starts at float 12 of the first.
  EXPECT_EQ((*first)[12], (*second)[0]);  // overlap by the context
  q.reset();
  EXPECT_EQ(q.unreadFloats(), 6);
  // After a reset nothing has been popped, so unpop has nothing to return and throws.
  EXPECT_THROW(q.unpop(1), std::logic_error);
}

TEST(LSEENDFeatureProvider, DrainingEndsTheQueueOnWholeChunks) {
  for (int64_t queued : {0, 1, 700, 8000, 12345}) {
    SCOPED_TRACE(queued);
    LSEENDFeatureProvider lazy(lseendModel("500ms")->metadata());
    const std::vector<float> audio(static_cast<size_t>(queued), 0.1f);
    lazy.enqueueAudio(audio, std::nullopt, false);
    // The lazy drain pads only so that the audio after the context is whole chunks, even with 0 or
    // 1 sample queued.
    lazy.drainRightContextWithSilence(false);
    const auto& q = lazy.audioQueue();
    EXPECT_EQ((q.unreadFloats() - q.contextFloats()) % q.chunkFloats(), 0);

    LSEENDFeatureProvider eager(lseendModel("500ms")->metadata());
    eager.enqueueAudio(audio, std::nullopt, false);
    // The eager drain turns all of the audio into chunks, leaving only the context in the queue,
    // and leaves chunks ready even when nothing was queued.
    eager.drainRightContextWithSilence(true);
    EXPECT_EQ(eager.audioQueue().unreadFloats(), eager.audioQueue().contextFloats());
    EXPECT_GT(eager.readyChunks(), 0);
  }
}

TEST(LSEENDFeatureProvider, TheFirstChunksAfterAResetCarryTheWarmUp) {
  struct Row {
    const char* step;
    std::vector<int64_t> warmups;  // per chunk
    std::vector<std::vector<float>> masks;
  };
  const Row rows[] = {
      {"500ms", {2, 0, 0}, {{0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}}},
      {"100ms", {1, 1, 0, 0}, {{0}, {0}, {1}, {1}}},  // the delay masks whole chunks
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    LSEENDFeatureProvider p(lseendModel(r.step)->metadata());
    for (int session = 0; session < 2; ++session) {
      // 40000 samples are 2.5 s at 16 kHz, which is enough for the warm-up chunks of either step.
      p.enqueueAudio(std::vector<float>(40000, 0.1f), 16000.0, true);
      const auto chunks = drainChunks(p);
      ASSERT_GE(chunks.size(), r.warmups.size());
      for (size_t i = 0; i < r.warmups.size(); ++i) {
        EXPECT_EQ(chunks[i].warmup, r.warmups[i]) << i;
        EXPECT_EQ(chunks[i].mask, r.masks[i]) << i;
      }
      // After the reset, the second session must carry the same warm-up again.
      p.reset();
    }
  }
}

TEST(LSEENDFeatureProvider, OneCallOrManySmallOnesEmitTheSameChunks) {
  const auto audio = voiceAudio({{0, 0.5, 1.5}, {1, 1.7, 3.0}}, 3.4, 16000);
  for (const char* step : {"100ms", "500ms"}) {
    SCOPED_TRACE(step);
    const auto m = lseendModel(step)->metadata();
    LSEENDFeatureProvider once(m), pieces(m);
    once.enqueueAudio(audio, std::nullopt, true);
    once.drainRightContextWithSilence(true);
    std::mt19937 random(3);
    std::vector<Chunk> streamed;
    for (size_t at = 0; at < audio.size();) {
      // Pieces of 1 to 2500 samples with seed 3. The rate alternates between nullopt and 16000,
      // and the third argument follows the offset's parity, yet the chunks must match those of the
      // single call.
      const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 2500)(random), audio.size() - at);
      pieces.enqueueAudio(std::span(audio).subspan(at, n), 16000.0, at % 2 == 0);
      for (auto& c : drainChunks(pieces)) streamed.push_back(std::move(c));
      at += n;
    }
    pieces.drainRightContextWithSilence(true);
    for (auto& c : drainChunks(pieces)) streamed.push_back(std::move(c));
    EXPECT_EQ(streamed, drainChunks(once));
  }
}

TEST(LSEENDFeatureProvider, TheModelRateIsTakenAsItIsAndNothingEmptyIsQueued) {
  LSEENDFeatureProvider p(lseendModel("500ms")->metadata());
  const std::vector<float> samples = {0.5f, -0.25f, 0.125f};
  // At the model's 16 kHz, the samples land unchanged after the 256 context floats, and the empty
  // 48 kHz span adds nothing.
  p.enqueueAudio(samples, 16000.0, false);
  p.enqueueAudio(std::span<const float>{}, 48000.0, false);
  const auto& buffer = p.audioQueue().buffer();
  ASSERT_EQ(buffer.size(), 256u + 3);
  EXPECT_EQ(std::vector<float>(buffer.end() - 3, buffer.end()), samples);
  p.enqueueAudio(std::vector<float>(4800, 0.1f), 48000.0, false);
  // 4800 samples at 48 kHz become about 1600 at 16 kHz, within 2 samples.
  EXPECT_NEAR(static_cast<double>(p.audioQueue().buffer().size()), 256 + 3 + 1600, 2);
}

TEST(LSEENDFeatureProvider, RollingBackReplaysTheChunksAfterTheSnapshot) {
  auto model = lseendModel("500ms");
  const auto audio = voiceAudio({{0, 0.5, 1.5}, {1, 1.7, 3.0}}, 3.4, 16000);
  const auto half = std::span(audio).first(audio.size() / 2);
  const auto rest = std::span(audio).subspan(audio.size() / 2);
  for (bool keepingState : {false, true}) {
    SCOPED_TRACE(keepingState);
    LSEENDFeatureProvider p(model->metadata());
    p.enqueueAudio(half, std::nullopt, true);
    while (auto* input = p.emitNextChunk()) model->predict(*input);
    auto snapshot = p.takeSnapshot();
    const auto stateAtSnapshot = p.input().state().decRetKv.toFloats();

    p.enqueueAudio(rest, std::nullopt, true);
    std::vector<Chunk> first;
    while (auto* input = p.emitNextChunk()) {
      first.push_back({input->melFeatures().toFloats(), input->decoderMask().toFloats(), input->warmupFrames()});
      model->predict(*input);
    }
    ASSERT_FALSE(first.empty());
    const auto advanced = p.input().state().decRetKv.toFloats();
    ASSERT_NE(advanced, stateAtSnapshot);

    // With keepingState the model state stays where it advanced to; without it, the state returns
    // to the snapshot. Either way the queue goes back to the snapshot.
    p.rollback(std::move(snapshot), keepingState);
    EXPECT_EQ(p.input().state().decRetKv.toFloats(), keepingState ? advanced : stateAtSnapshot);
    // After rollback, the dec_kv_new output must still write into the live state tensor.
    EXPECT_TRUE(p.input().predictionOptions().outputBackings.at("dec_kv_new").isSameArray(p.input().state().decRetKv));
    p.enqueueAudio(rest, std::nullopt, true);
    // Enqueuing the same rest again must emit exactly the chunks of the first pass.
    EXPECT_EQ(drainChunks(p), first);
  }
}

}  // namespace
