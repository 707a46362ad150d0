// The frame loop's rules with scripted logits: end of speech, tail, budget and the exhausted cache.
#include <gtest/gtest.h>

#include <optional>

#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameLoop.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameStream.hpp"

namespace {

using namespace sonalith;

// frames counts emit calls, steps counts advance calls (model steps), and error holds the detail
// text of a processingFailed PocketTTSError.
struct Outcome {
  int frames = 0;
  int steps = 0;
  std::optional<std::string> error;
};

// EOS fires (logit `eosLogit`) at step `eosAt`; every other step gives -10.
Outcome run(int64_t position, int estimate, int framesAfterEos, std::optional<int> eosAt, float eosLogit = 10,
            int stopAfter = -1) {
  Outcome out;
  int step = 0;
  PocketTtsSynthesizer::ChunkLoop loop{
      .position = position,
      .estimate = estimate,
      .framesAfterEos = framesAfterEos,
      .eosLogPrefix = "test",
      .log = nullptr,
      .advance =
          [&] {
            // Each advance call is one model step. The step number it answers for is taken before
            // the increment, so steps ends equal to the number of calls.
            const int s = step++;
            return (eosAt && s == *eosAt) ? eosLogit : -10.0f;
          },
      .emit =
          [&](int s) {
            // Frames must arrive with indexes 0, 1, 2 … in order, with no gaps.
            EXPECT_EQ(s, out.frames);
            ++out.frames;
          },
      .stopped = [&] { return stopAfter >= 0 && out.frames >= stopAfter; },
  };
  // Only PocketTTSError is caught here, so any other exception fails the test outright.
  try {
    PocketTtsSynthesizer::runChunkLoop(loop);
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    out.error = e.detail();
  }
  out.steps = step;
  return out;
}

TEST(PocketTtsFrameLoop, EndOfSpeechTailBudgetAndCache) {
  const std::string exhausted = "PocketTTS generation exhausted the KV cache before completing the text: ";
  struct Case {
    const char* name;
    int64_t position;
    int estimate;
    int framesAfterEos;
    std::optional<int> eosAt;
    float logit;
    int frames;
    bool fails;
  };
  // The capacity is 512, so the room is 512 minus position: 480 leaves 32 frames. An end of speech
  // at step s with a tail of t delivers s + t + 2 frames, for example 40 + 1 + 2 = 43. Without an
  // end, the loop runs min(estimate, room) frames and fails whenever the room is reached. A logit
  // counts as end of speech only when strictly above -4.
  const Case cases[] = {
      {"eos at 0", 10, 62, 1, 0, 10, 3, false},
      {"eos at 0, padded short text", 10, 62, 3, 0, 10, 5, false},
      {"eos at 40", 10, 100, 1, 40, 10, 43, false},
      {"a logit of exactly -4 is no eos", 10, 62, 1, 0, -4.0f, 62, false},
      {"-3.99 is", 10, 62, 1, 0, -3.99f, 3, false},
      {"never: the estimate, quietly", 10, 62, 1, std::nullopt, 10, 62, false},
      {"never: the room, then the error", 480, 62, 1, std::nullopt, 10, 32, true},
      {"a tie counts as room", 450, 62, 1, std::nullopt, 10, 62, true},
      {"eos whose tail fits the room", 480, 62, 1, 20, 10, 23, false},
      {"eos whose tail does not fit", 480, 62, 1, 30, 10, 32, true},
      {"no room at all", 512, 62, 1, 0, 10, 0, true},
      {"past the end", 600, 62, 1, 0, 10, 0, true},
  };
  for (const auto& c : cases) {
    const auto out = run(c.position, c.estimate, c.framesAfterEos, c.eosAt, c.logit);
    EXPECT_EQ(out.frames, c.frames) << c.name;
    EXPECT_EQ(out.error.has_value(), c.fails) << c.name;
    if (out.error) {
      // The error names the position the conditioning ended at and the fixed capacity.
      EXPECT_EQ(*out.error, exhausted + "conditioning ended at position " + std::to_string(c.position) + ", capacity 512")
          << c.name;
    }
  }
  // The step that ends the chunk runs the model but delivers nothing.
  EXPECT_EQ(run(10, 62, 1, 0).steps, 4);
}

TEST(PocketTtsFrameLoop, AStopEndsTheChunkWithoutError) {
  // Without the stop, position 480 would fail after 32 frames. Stopping at 5 ends the chunk before
  // the room runs out, with no error.
  const auto out = run(480, 62, 1, std::nullopt, 10, 5);
  EXPECT_EQ(out.frames, 5);
  EXPECT_FALSE(out.error);
}

TEST(PocketTtsFrameLoop, ChannelCancelDropsTheBufferAndRefusesLaterFrames) {
  auto channel = std::make_shared<Channel<int>>();
  channel->send(1);
  channel->send(2);
  channel->cancel();
  EXPECT_TRUE(channel->isClosed());
  EXPECT_FALSE(channel->send(3));
  EXPECT_EQ(channel->pop(), std::nullopt);
  // An error end stays an error end.
  Channel<int> failed;
  failed.close(std::make_exception_ptr(std::runtime_error("x")));
  failed.cancel();
  EXPECT_THROW(failed.pop(), std::runtime_error);
}

TEST(PocketTtsFrameLoop, SeedsWithoutACallersSeedDiffer) {
  EXPECT_EQ(PocketTtsSynthesizer::seedOrRandom(42), 42u);
  EXPECT_NE(PocketTtsSynthesizer::seedOrRandom(std::nullopt), PocketTtsSynthesizer::seedOrRandom(std::nullopt));
}

}  // namespace
