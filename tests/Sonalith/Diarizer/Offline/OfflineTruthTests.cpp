/*
 * Checks the offline embedding extractor against random speaker timelines whose voices have known
 * `rho` vectors in truth.json. Segmentation runs on a producer thread and sends each chunk into a
 * Channel, while the test thread's extractor reads that Channel. Each chunk's embeddings are then
 * matched to the nearest true voice and checked for how long that voice sounds and where. The
 * streamed result must equal the whole-recording form exactly. A second test closes the Channel
 * with an error after one chunk and expects the consumer to rethrow it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Base/JsonFile.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/SpeakerTimeline.hpp"

using namespace sonalith;
using namespace parlune::testing;

namespace {

// Iterates over a's length, so b must be at least as long. The result is the dot product divided
// by the product of both norms.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The span [first, last) of `voice` within [from, to), and how long it sounds there.
struct Presence {
  // The sentinels let the first clipped turn set both ends through min and max. A voice that never
  // sounds keeps them, with 0 seconds.
  double first = 1e9, last = -1e9, seconds = 0;
};
Presence presence(const SpeakerTimeline& timeline, int voice, double from, double to) {
  Presence p;
  for (const auto& t : timeline.turns()) {
    if (t.speaker != voice) continue;
    // Clips each turn to the window and to the recording's end. For example, a turn from 8 to 12 s
    // in the window [0, 10) of a 36 s recording counts as [8, 10), which is 2 s.
    const double a = std::max(from, t.start), b = std::min({to, t.end, timeline.seconds()});
    if (b <= a) continue;
    p.first = std::min(p.first, a);
    p.last = std::max(p.last, b);
    p.seconds += b - a;
  }
  return p;
}

}  // namespace

// Random speaker timelines (at most three voices in any 10 s) through the generated networks:
// segmentation streamed into the extractor from its own thread through a Channel.
TEST(OfflineTruth, EveryPresentLocalSpeakerGivesItsVoicesEmbedding) {
  // The loop below indexes `rho` by voice number 0 to 7, so truth.json must hold at least eight
  // voice vectors.
  const auto truth = *readJsonFile(offlineDataDir() / "truth.json");
  const auto voiceRho = truth["rho"].get<std::vector<std::vector<double>>>();
  const auto segmentationModel = loadOfflineModel(offlineRepoDir() / "Segmentation.mlmodelc");
  const auto config = OfflineDiarizerConfig::defaultConfig();
  // Built once and reused for both seeds and for both the streamed and the whole-recording calls.
  const OfflineEmbeddingExtractor extractor(loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc"),
                                            loadOfflineModel(offlineRepoDir() / "Embedding.mlmodelc"),
                                            PLDATransform(loadOfflineModel(offlineRepoDir() / "PldaRho.mlmodelc"), {}), config);

  for (uint32_t seed : {3u, 17u}) {
    SpeakerTimelineOptions options;
    options.speakers = 4;
    options.seconds = 36;
    options.maxVoicesPer10Seconds = 3;
    const auto timeline = SpeakerTimeline::random(seed, options);
    const auto audio = timeline.audio();
    const ArrayAudioSampleSource source(audio);

    // The producer returns `proceed` after each send so segmentation goes on. It closes the
    // Channel on success and closes it with the exception on failure, so the consumer's read loop
    // ends either way.
    Channel<SegmentationChunk> stream;
    SegmentationOutput segmentation;
    std::jthread producer([&] {
      try {
        segmentation = OfflineSegmentationProcessor().process(source, *segmentationModel, config, [&](const SegmentationChunk& c) {
          stream.send(c);
          return SegmentationChunkContinuation::proceed;
        });
        stream.close();
      } catch (...) {
        stream.close(std::current_exception());
      }
    });
    // Consumes the Channel on this thread while the producer fills it.
    const auto streamed = extractor.extractEmbeddings(source, stream);
    // The join must come before `segmentation` is read, because the producer thread writes that
    // value.
    producer.join();
    // The default config over 36 s gives 18 chunks. If that count changes, the assertion ends the
    // test before any per-chunk check.
    ASSERT_EQ(segmentation.numChunks, 18);

    const double fd = segmentation.frameDuration;
    for (int64_t c = 0; c < segmentation.numChunks; ++c) {
      // Each chunk is taken to span 10 s from its offset.
      const double from = segmentation.chunkOffsets[static_cast<std::size_t>(c)], to = from + 10;
      std::vector<int> found(8, 0);
      for (const auto& e : streamed) {
        if (e.chunkIndex != c) continue;
        int voice = 0;
        // Picks the nearest true voice by cosine. The strict comparison keeps the lower index on a
        // tie.
        for (int v = 1; v < 8; ++v) {
          if (cosine(e.rho128, voiceRho[v]) > cosine(e.rho128, voiceRho[voice])) voice = v;
        }
        EXPECT_GT(cosine(e.rho128, voiceRho[voice]), 0.99) << "seed " << seed << " chunk " << c;
        ++found[voice];
        const auto p = presence(timeline, voice, from, to);
        // An embedding may only come from a voice that sounds for more than 1.8 s in the chunk.
        EXPECT_GT(p.seconds, 1.8) << "seed " << seed << " chunk " << c << " voice " << voice;
        // The first audible time, turned into frames from the chunk offset, must lie within one
        // frame of startFrame. endFrame is compared after adding 1, so it is the last frame that
        // is included.
        EXPECT_NEAR(e.startFrame, (p.first - from) / fd, 1.0) << "seed " << seed << " chunk " << c << " voice " << voice;
        EXPECT_NEAR(e.endFrame + 1, (p.last - from) / fd, 1.0) << "seed " << seed << " chunk " << c << " voice " << voice;
        EXPECT_DOUBLE_EQ(e.startTime, from + e.startFrame * fd);
      }
      for (int v = 0; v < 8; ++v) {
        const auto p = presence(timeline, v, from, to);
        // A voice heard for at least 2.1 s must give exactly one embedding. Between 1.8 and 2.1 s
        // either result passes, and no voice may give two embeddings in one chunk.
        if (p.seconds >= 2.1) EXPECT_EQ(found[v], 1) << "seed " << seed << " chunk " << c << " voice " << v;
        EXPECT_LE(found[v], 1);
      }
    }

    // The whole-recording form gives the same embeddings.
    const auto whole = extractor.extractEmbeddings(audio, segmentation);
    // Same count, same order and bit-exact values, so the streamed and whole paths must do
    // identical arithmetic.
    ASSERT_EQ(whole.size(), streamed.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(whole[i].chunkIndex, streamed[i].chunkIndex);
      EXPECT_EQ(whole[i].speakerIndex, streamed[i].speakerIndex);
      EXPECT_EQ(whole[i].frameWeights, streamed[i].frameWeights);
      EXPECT_EQ(whole[i].embedding256, streamed[i].embedding256);
      EXPECT_EQ(whole[i].rho128, streamed[i].rho128);
    }
  }
}

TEST(OfflineTruth, ASegmentationFailureReachesTheConsumerAfterTheChunksBeforeIt) {
  Channel<SegmentationChunk> stream;
  SegmentationChunk chunk;
  chunk.speakerWeights = FrameRows(0, 3);
  stream.send(chunk);
  // The chunk was sent before the close, so the extractor receives it first and the error after
  // it.
  stream.close(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
  const OfflineEmbeddingExtractor extractor(loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc"),
                                            loadOfflineModel(offlineRepoDir() / "Embedding.mlmodelc"),
                                            PLDATransform(loadOfflineModel(offlineRepoDir() / "PldaRho.mlmodelc"), {}),
                                            OfflineDiarizerConfig::defaultConfig());
  // offlineFailure returns the thrown message, or "no error" if nothing is thrown.
  EXPECT_EQ(offlineFailure([&] { extractor.extractEmbeddings(ArrayAudioSampleSource(std::vector<float>{0.1f}), stream); }),
            "Processing failed: segmentation broke");
}
