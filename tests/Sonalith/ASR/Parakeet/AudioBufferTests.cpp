/*
 * Exercises AudioBuffer, a fixed-capacity sample buffer. An append either fits whole or throws,
 * and reads take full chunks or, when asked, a final partial one. Each read is logged as a
 * processed range in absolute sample positions. The last test runs one writer thread against one
 * reader and checks that no sample is lost or reordered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Sonalith/ASR/Parakeet/AudioBuffer.hpp"

namespace {

using sonalith::AudioBuffer;
using sonalith::AudioBufferError;
using F = std::vector<float>;

TEST(AudioBuffer, ChunksComeOutInOrderAcrossTheWrap) {
  AudioBuffer buffer(5);
  buffer.append(F{1, 2, 3, 4});
  // Reading 3 of 4 samples leaves 1 unread, so the next 4-sample append fills the capacity of 5
  // exactly.
  EXPECT_EQ(buffer.getChunk(3), (F{1, 2, 3}));
  buffer.append(F{5, 6, 7, 8});  // wraps
  EXPECT_FLOAT_EQ(buffer.utilization(), 1.0f);
  EXPECT_EQ(buffer.peekAvailable(), (F{4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer.availableSamples(), 5);  // peek leaves them unread
  // A full chunk of 6 cannot be served from 5 samples. With the partial flag, the next call drains
  // all 5 and the one after finds nothing.
  EXPECT_EQ(buffer.getChunk(6), std::nullopt);
  EXPECT_EQ(buffer.getChunkWithPartial(6, true), (F{4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer.getChunkWithPartial(6, true), std::nullopt);
  const auto chunks = buffer.processedChunks();
  ASSERT_EQ(chunks.size(), 2u);
  // Ranges count every sample ever read, 0 to 3 and then 3 to 8, regardless of where the ring
  // wrapped.
  EXPECT_EQ(chunks[0].startSample, 0);
  EXPECT_EQ(chunks[0].endSample, 3);
  EXPECT_EQ(chunks[1].startSample, 3);
  EXPECT_EQ(chunks[1].endSample, 8);
}

TEST(AudioBuffer, AnAppendThatDoesNotFitFailsWholeAndLosesNothing) {
  AudioBuffer buffer(4);
  buffer.append(F{1, 2, 3});
  // 3 stored plus 2 new exceeds capacity 4, so none of the block is stored.
  EXPECT_THROW(buffer.append(F{4, 5}), AudioBufferError);
  EXPECT_EQ(buffer.peekAvailable(), (F{1, 2, 3}));
  EXPECT_EQ(buffer.getChunk(0), std::nullopt);
  buffer.clear();
  EXPECT_EQ(buffer.availableSamples(), 0);
  EXPECT_FLOAT_EQ(buffer.utilization(), 0.0f);
  EXPECT_TRUE(buffer.processedChunks().empty());
  // Zero capacity rejects any non-empty append but accepts an empty one.
  AudioBuffer empty(0);
  EXPECT_THROW(empty.append(F{1}), AudioBufferError);
  EXPECT_NO_THROW(empty.append(F{}));
}

TEST(AudioBuffer, OneWriterAndOneReaderLoseNoSample) {
  AudioBuffer buffer(1000);
  constexpr int total = 50000;
  std::jthread writer([&] {
    for (int i = 0; i < total;) {
      F block;
      for (int k = 0; k < 100; ++k) block.push_back(static_cast<float>(i + k));
      // A full buffer throws, so the same block is retried; i advances only after a successful
      // append.
      try {
        buffer.append(block);
        i += 100;
      } catch (const AudioBufferError&) {
        std::this_thread::yield();
      }
    }
  });
  int expected = 0;
  while (expected < total) {
    if (auto chunk = buffer.getChunk(64)) {
      for (float v : *chunk) ASSERT_EQ(v, static_cast<float>(expected++));
    } else if (expected >= total - 64) {
      if (auto rest = buffer.getChunkWithPartial(64, true)) {
        for (float v : *rest) ASSERT_EQ(v, static_cast<float>(expected++));
      }
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace
