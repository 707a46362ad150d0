/*
 * Tests AudioStream, which buffers written samples and cuts them into fixed-length, overlapping
 * chunks, each tagged with its start time. A chunk is handed to a receiver bound synchronously or
 * asynchronously, or else it waits to be pulled. Table-driven scripts trace chunk boundaries,
 * times and the remaining buffer state for each startup and chunking strategy, including
 * time-stamped writes that leave gaps, overlap, or fall before the buffer. Further tests cover the
 * validation order of the settings, the refusal of non-finite samples, the pull API, failing and
 * unbinding receivers, asynchronous ordering, concurrent pullers and conversion of PcmBuffers to
 * the stream rate.
 */
#include "Sonalith/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Sonalith/Shared/AudioInputCheck.hpp"

using sonalith::AudioInputError;
using sonalith::AudioStream;
using sonalith::AudioStreamError;
using Chunking = sonalith::AudioStreamChunkingStrategy;
using Startup = sonalith::AudioStreamStartupStrategy;

namespace {

// A chunk as the tests describe it: its length, the value of its first and last samples (the
// written samples count 1, 2, 3 …; silence is 0) and its start time.
struct Seen {
  std::size_t size;
  float first, last;
  double time;
  bool operator==(const Seen&) const = default;
};

struct Write {
  int count;
  // When set, this is the time at which the block ends (a block of 16000 samples ending at 1.0 s
  // starts at 0.0 s); when empty, the block follows straight on from the previous write.
  std::optional<double> atTime;
};

struct Script {
  const char* name;
  Startup startup;
  Chunking chunking;
  std::vector<Write> writes;
  std::vector<Seen> chunks;
  // Together with bufferStartAfter, this is the stream state after all writes of the script have
  // been made.
  std::int64_t writeIndexAfter;
  double bufferStartAfter;
};

// A skip of 0.5 s at the default 16 kHz rate, so a 1 s stream has chunk 16000, skip 8000 and
// overlap 8000.
AudioStream::Options options(Startup startup, Chunking chunking) {
  AudioStream::Options o;
  o.chunkSkip = 0.5;
  o.startupStrategy = startup;
  o.chunkingStrategy = chunking;
  return o;
}

}  // namespace

// After each chunk, the last chunk − skip samples are kept. In the first script, samples 16001 to
// 24000 remain, starting at 1.0 s, so writeIndex is 8000. With one write of 40000 samples, the
// 24000-sample capacity holds only samples 16001 to 40000. So fixed skip yields chunks at 1.0 s
// and 1.5 s, and most-recent yields only the one at 1.5 s. A block of 4000 samples ending at 0.1 s
// starts at -0.15 s, before anything buffered, and leaves just those 4000 samples.
TEST(AudioStreamTest, ChunkingAndStartupCases) {
  // 16 kHz, 1 s chunks every 0.5 s: chunk 16000, skip 8000, capacity 24000.
  const Script scripts[] = {
      {"wait, fixed skip", Startup::waitForFullChunk, Chunking::useFixedSkip, {{16000, {}}, {8000, {}}},
       {{16000, 1, 16000, 0.0}, {16000, 8001, 24000, 0.5}}, 8000, 1.0},
      {"start silent", Startup::startSilent, Chunking::useFixedSkip, {{8000, {}}},
       {{16000, 0, 8000, -0.5}}, 8000, 0.0},
      {"ramp up, fixed skip", Startup::rampUpChunkSize, Chunking::useFixedSkip, {{8000, {}}, {8000, {}}, {8000, {}}},
       {{8000, 1, 8000, 0.0}, {16000, 1, 16000, 0.0}, {16000, 8001, 24000, 0.5}}, 8000, 1.0},
      {"wait, most recent, one big write", Startup::waitForFullChunk, Chunking::useMostRecent, {{40000, {}}},
       {{16000, 24001, 40000, 1.5}}, 8000, 2.0},
      {"wait, fixed skip, one big write", Startup::waitForFullChunk, Chunking::useFixedSkip, {{40000, {}}},
       {{16000, 16001, 32000, 1.0}, {16000, 24001, 40000, 1.5}}, 8000, 2.0},
      {"ramp up, most recent", Startup::rampUpChunkSize, Chunking::useMostRecent, {{8000, {}}, {12000, {}}},
       {{8000, 1, 8000, 0.0}, {16000, 4001, 20000, 0.25}}, 8000, 0.75},
      {"time stamp with a gap", Startup::waitForFullChunk, Chunking::useFixedSkip, {{16000, 2.0}},
       {{16000, 0, 8000, 0.5}, {16000, 1, 16000, 1.0}}, 8000, 1.5},
      {"time stamp on time", Startup::waitForFullChunk, Chunking::useFixedSkip, {{16000, 1.0}},
       {{16000, 1, 16000, 0.0}}, 8000, 0.5},
      // The second block says it ends at 1.0 s, so it overwrites the newest 4000 samples.
      {"time stamp overlapping", Startup::waitForFullChunk, Chunking::useFixedSkip, {{12000, {}}, {8000, 1.0}},
       {{16000, 1, 20000, 0.0}}, 8000, 0.5},
      {"time stamp before the whole buffer", Startup::waitForFullChunk, Chunking::useFixedSkip,
       {{8000, {}}, {4000, 0.1}}, {}, 4000, -0.15},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    // A fresh stream for each script, so no state carries over between scripts.
    AudioStream stream(1.0, options(s.startup, s.chunking));
    std::vector<Seen> seen;
    stream.bind([&](std::vector<float> chunk, double time) { seen.push_back({chunk.size(), chunk.front(), chunk.back(), time}); });
    // Written samples count up from 1, so a 0 in a chunk can only be inserted silence.
    float next = 1;
    for (const auto& w : s.writes) {
      std::vector<float> block(std::size_t(w.count));
      for (auto& x : block) x = next++;
      stream.write(block, w.atTime);
    }
    ASSERT_EQ(seen.size(), s.chunks.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].size, s.chunks[i].size) << i;
      EXPECT_EQ(seen[i].first, s.chunks[i].first) << i;
      EXPECT_EQ(seen[i].last, s.chunks[i].last) << i;
      EXPECT_NEAR(seen[i].time, s.chunks[i].time, 1e-9) << i;
    }
    EXPECT_EQ(stream.writeIndex(), s.writeIndexAfter);
    EXPECT_NEAR(stream.bufferStartTime(), s.bufferStartAfter, 1e-9);
    // Every ready chunk was already delivered during write(), so none is left waiting.
    EXPECT_FALSE(stream.hasNewChunk());
  }
}

TEST(AudioStreamTest, SettingsAndTheirErrors) {
  AudioStream stream(1.0, options(Startup::waitForFullChunk, Chunking::useFixedSkip));
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.capacity(), 24000);
  // The overlap is chunk − skip: 16000 − 8000 = 8000 samples.
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
  // Without a skip option, the skip equals the chunk duration.
  EXPECT_EQ(AudioStream(2.0).chunkSkip(), 2.0);

  AudioStream::Options kiloHertz;
  kiloHertz.sampleRate = 1000;
  EXPECT_EQ(AudioStream(0.0025, kiloHertz).chunkSize(), 3);  // 2.5 rounds away from zero

  using K = AudioStreamError::Kind;
  struct Case {
    const char* name;
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    double rate;
    K kind;
  };
  // The rate is checked along with the duration, the skip before the capacity, and sizes no buffer
  // can hold are refused outright. At 16 kHz, for example, a 10^7 s chunk would already be
  // 1.6·10^11 samples.
  const Case cases[] = {
      {"zero duration", 0.0, {}, {}, 16000, K::invalidChunkDuration},
      {"negative duration", -1.0, {}, {}, 16000, K::invalidChunkDuration},
      {"zero rate", 1.0, {}, {}, 0.0, K::invalidChunkDuration},
      {"negative rate", 1.0, 0.5, {}, -16000, K::invalidChunkDuration},
      {"NaN rate", 1.0, {}, {}, std::nan(""), K::invalidChunkDuration},
      {"skip longer than chunk", 1.0, 1.5, {}, 16000, K::invalidChunkSkip},
      {"zero skip", 1.0, 0.0, {}, 16000, K::invalidChunkSkip},
      {"buffer under one chunk", 1.0, {}, 0.5, 16000, K::bufferTooSmall},
      {"skip checked before capacity", 1.0, 2.0, 0.5, 16000, K::invalidChunkSkip},
      // Settings no buffer can hold are refused, not allocated until memory runs out.
      {"chunk of 10^7 s", 1e7, {}, {}, 16000, K::invalidChunkDuration},
      {"chunk of 10^9 s", 1e9, {}, 2e9, 16000, K::invalidChunkDuration},
      {"buffer of 10^7 s", 1.0, {}, 1e7, 16000, K::invalidBufferCapacity},
      {"buffer of 10^9 s", 1.0, {}, 1e9, 16000, K::invalidBufferCapacity},
      {"NaN buffer", 1.0, {}, std::nan(""), 16000, K::invalidBufferCapacity},
      {"infinite buffer", 1.0, {}, HUGE_VAL, 16000, K::invalidBufferCapacity},
      {"minus infinite buffer", 1.0, {}, -HUGE_VAL, 16000, K::invalidBufferCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioStream::Options o;
    o.chunkSkip = c.skip;
    o.bufferCapacitySeconds = c.capacity;
    o.sampleRate = c.rate;
    try {
      AudioStream s(c.duration, o);
      ADD_FAILURE() << "no error";
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  // A rate the converter cannot resample from is the shared audio check's refusal, before any
  // other setting is looked at (and before a buffer of terabytes is asked for).
  for (const double rate : {10.0, 999.999, 1000000.5, 1e12}) {
    SCOPED_TRACE(rate);
    AudioStream::Options o;
    o.sampleRate = rate;
    try {
      // A duration of 0 alone would fail, so getting unsupportedSampleRate proves the rate is
      // checked first.
      AudioStream s(0.0, o);
      ADD_FAILURE() << "no error";
    } catch (const AudioInputError& e) {
      EXPECT_EQ(e.kind(), AudioInputError::Kind::unsupportedSampleRate);
    }
  }
}

// A NaN or infinite sample is refused by both writes, naming its time, and nothing of that write
// is kept: stored, it would be cut into a chunk that every consumer refuses later.
TEST(AudioStreamTest, NonFiniteSamplesAreRefusedByEveryWrite) {
  const float nan = std::nanf(""), inf = HUGE_VALF;
  // Builds a mono 16 kHz float PcmBuffer holding the samples, so the PcmBuffer overload of write
  // is exercised too.
  const auto buffer = [](const std::vector<float>& samples) {
    auto b = sonalith::PcmBuffer::make(*sonalith::AudioFormat::monoFloat(16000), std::uint32_t(samples.size()));
    for (std::uint32_t i = 0; i < samples.size(); ++i) b->setSample(i, 0, samples[i]);
    b->setFrameLength(std::uint32_t(samples.size()));
    return *b;
  };
  struct Case {
    const char* name;
    float value;
    std::size_t at;
    bool asBuffer;
  };
  const Case cases[] = {
      {"NaN first in samples", nan, 0, false},     {"+inf at 0.25 s in samples", inf, 4000, false},
      {"-inf last in samples", -inf, 7999, false}, {"NaN at 0.25 s in a buffer", nan, 4000, true},
  };
  AudioStream stream(1.0, options(Startup::waitForFullChunk, Chunking::useFixedSkip));
  // 8000 good samples are stored first; each refused write must leave writeIndex at 8000.
  stream.write(std::vector<float>(8000, 1.0f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(8000, 2.0f);
    samples[c.at] = c.value;
    try {
      c.asBuffer ? stream.write(buffer(samples)) : stream.write(samples);
      ADD_FAILURE() << "stored";
    } catch (const AudioInputError& e) {
      EXPECT_EQ(e.kind(), AudioInputError::Kind::nonFiniteSample);
      // The error value is the time of the bad sample, for example 4000 / 16000 = 0.25 s.
      EXPECT_DOUBLE_EQ(e.value(), double(c.at) / 16000);
    }
    EXPECT_EQ(stream.writeIndex(), 8000);
  }
  // This block completes the first chunk. It must hold the 1.0 samples followed directly by the
  // 3.0 samples, with none of the refused 2.0 samples.
  stream.write(std::vector<float>(8000, 3.0f));
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.front(), 1.0f);
  EXPECT_EQ(chunk->chunk.back(), 3.0f);
}

TEST(AudioStreamTest, PullingWithoutAReceiver) {
  AudioStream stream(1.0, options(Startup::waitForFullChunk, Chunking::useFixedSkip));
  std::vector<float> block(24000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i);
  // An empty write must not make a chunk ready.
  stream.write(std::vector<float>{});  // nothing at all
  EXPECT_FALSE(stream.readChunkIfAvailable());
  stream.write(block);
  EXPECT_TRUE(stream.hasNewChunk());
  // The callback's result is wrapped in an optional, and the chunk can be delivered as a deque
  // instead of a vector.
  const auto first = stream.withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double time) {
    return std::make_pair(chunk.size(), time);
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 16000u);
  const auto second = stream.readChunkIfAvailable();
  ASSERT_TRUE(second);
  // The second chunk starts 8000 samples (0.5 s) into the 0…23999 ramp.
  EXPECT_EQ(second->chunk.front(), 8000.0f);
  EXPECT_DOUBLE_EQ(second->chunkStartTime, 0.5);
  EXPECT_FALSE(stream.readChunkIfAvailable());
  // With nothing ready, the callback is not run and the result is empty.
  EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) { return 1; }));
}

TEST(AudioStreamTest, ReceiverErrorsAndUnbindingStopDelivery) {
  auto o = options(Startup::waitForFullChunk, Chunking::useFixedSkip);
  o.bufferCapacitySeconds = 3.0;
  // The 3 s capacity (48000 samples) holds all 32000 samples, so chunks at 0, 0.5 and 1.0 s are
  // ready at once.
  AudioStream stream(1.0, o);
  int calls = 0;
  stream.bind([&](std::vector<float>, double) {
    ++calls;
    throw std::runtime_error("receiver failed");
  });
  const std::vector<float> block(32000, 0.5f);  // three chunks ready
  // The receiver's exception passes out of write() after the first chunk, which is dropped rather
  // than retried.
  EXPECT_THROW(stream.write(block), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The failed chunk is gone; the others wait.
  EXPECT_TRUE(stream.hasNewChunk());
  std::vector<double> times;
  stream.bind([&](std::vector<float>, double t) {
    times.push_back(t);
    stream.unbind();
  });
  // One more sample only triggers delivery of waiting chunks; 32001 samples are too few for a
  // fourth chunk. The receiver unbinds itself after the 0.5 s chunk, so the 1.0 s chunk is left
  // for a puller.
  stream.write(std::vector<float>(1, 0.5f));
  EXPECT_EQ(times, std::vector<double>{0.5});
  EXPECT_TRUE(stream.hasNewChunk());  // left for a puller
  const auto left = stream.readChunkIfAvailable();
  ASSERT_TRUE(left);
  EXPECT_DOUBLE_EQ(left->chunkStartTime, 1.0);
}

TEST(AudioStreamTest, AsynchronousReceiverGetsChunksInOrder) {
  AudioStream::Options o;
  o.chunkSkip = 0.01;
  // 200 writes of 160 samples give 32000 samples. Chunks start at k·160 with k·160 + 320 ≤ 32000,
  // so k runs from 0 to 198: 199 chunks, 0.01 s apart.
  AudioStream stream(0.02, o);  // 320-sample chunks every 160 samples
  std::mutex m;
  std::condition_variable done;
  std::vector<double> times;
  stream.bindAsync([&](std::vector<float> chunk, double t) {
    std::lock_guard lock(m);
    times.push_back(t);
    done.notify_all();
  });
  for (int i = 0; i < 200; ++i) stream.write(std::vector<float>(160, 0.1f));
  std::unique_lock lock(m);
  // Waits up to 60 s for all 199 chunks to arrive.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return times.size() == 199; }));
  for (std::size_t i = 0; i < times.size(); ++i) ASSERT_NEAR(times[i], 0.01 * double(i), 1e-9) << i;
}

TEST(AudioStreamTest, ConcurrentPullersNeverShareAChunk) {
  AudioStream::Options o;
  o.chunkSkip = 0.01;
  o.bufferCapacitySeconds = 100.0;  // nothing overflows
  // The chunk equals the skip (160 samples), so the 500 writes make 500 non-overlapping chunks.
  AudioStream stream(0.01, o);
  std::atomic<bool> writing{true};
  std::mutex m;
  std::multiset<float> firsts;
  auto puller = [&] {
    for (;;) {
      // The flag is read before draining, so after writing ends each puller drains once more
      // before returning and no chunk is left behind.
      const bool more = writing.load();
      while (auto c = stream.readChunkIfAvailable()) {
        ASSERT_EQ(c->chunk.size(), 160u);
        std::lock_guard lock(m);
        firsts.insert(c->chunk.front());
      }
      if (!more) return;
      std::this_thread::yield();
    }
  };
  {
    // Both jthreads join at the end of this block, before the results are checked.
    std::jthread a(puller), b(puller);
    float next = 0;
    for (int i = 0; i < 500; ++i) {
      std::vector<float> block(160);
      for (auto& x : block) x = next++;
      stream.write(block);
    }
    writing = false;
  }
  // 500 first samples, sorted as 0, 160, 320, …, show that each chunk was taken exactly once, by
  // one puller.
  ASSERT_EQ(firsts.size(), 500u);
  float expected = 0;
  for (float f : firsts) {
    ASSERT_EQ(f, expected);
    expected += 160;
  }
}

TEST(AudioStreamTest, PcmBuffersAreConvertedToTheStreamRate) {
  AudioStream stream(1.0, options(Startup::waitForFullChunk, Chunking::useFixedSkip));
  // One second of stereo 48 kHz float with 0.25 on the left and 0.75 on the right.
  auto buffer = sonalith::PcmBuffer::make(*sonalith::AudioFormat::make(sonalith::SampleFormat::float32, 48000, 2, false), 48000);
  for (std::uint32_t i = 0; i < 48000; ++i) {
    buffer->setSample(i, 0, 0.25f);
    buffer->setSample(i, 1, 0.75f);
  }
  buffer->setFrameLength(48000);
  stream.write(*buffer);
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // The stereo mean is 0.5, checked at index 8000, the middle of the 16 kHz chunk.
  EXPECT_NEAR(chunk->chunk[8000], 0.5f, 1e-3);
}
