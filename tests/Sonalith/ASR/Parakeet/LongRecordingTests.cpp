// Properties of long-recording transcription against a ground-truth timeline: the audio
// carries the true tokens, the scripted models decode exactly what lies in each window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <algorithm>
#include <map>
#include <set>
#include <cstdio>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TimelineModels.hpp"

namespace {

using namespace sonalith;
using parlune::testing::TempDir;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;

// The result is kept together with what finishedWindows reported after the run.
struct Outcome {
  ASRResult result;
  std::vector<int64_t> finished;
};

// jitter, drop and onWindow go to the scripted models; workers, repair and dualDecode go to
// ASRConfig.
struct RunSetup {
  int workers = 4;
  int jitter = 0;
  int drop = 0;
  bool repair = true;
  bool dualDecode = false;
  AsrModelVersion version = AsrModelVersion::v3;
  std::function<void(int64_t)> onWindow;
};

// Each call makes a new temp directory and models, so runs share no files. Speech is marked as
// ending two frames after the last true token, so the timeline must not be empty.
Outcome transcribe(const Timeline& tl, const RunSetup& run) {
  TempDir dir("timeline");
  TimelineModels::Options o;
  o.blankId = blankId(run.version);
  o.jitterFrames = run.jitter;
  o.dropAtSeamFrames = run.drop;
  o.lastSpeechFrame = tl.tokens.back().frame + 2;
  o.onWindow = run.onWindow;
  TimelineModels models(dir.path(), o);
  ASRConfig::Options c;
  c.parallelChunkConcurrency = run.workers;
  c.seamGapRepair = run.repair;
  c.dualDecodeArbitration = run.dualDecode;
  AsrManager manager{ASRConfig(c)};
  manager.loadModels(models.models(tl.vocabulary, run.version));
  const std::vector<float> audio = TimelineModels::audio(tl);
  TdtDecoderState state = TdtDecoderState::make(2);
  Outcome out;
  out.result = manager.transcribe(std::span<const float>(audio), state, Language::english);
  out.finished = models.finishedWindows();
  return out;
}

std::string truthText(const Timeline& tl) { return convertTokensToText(tl.ids(), tl.vocabulary); }

// Start times are turned back into frames at 0.08 s each, 1280 samples at 16 kHz; rounding absorbs
// floating-point error.
std::vector<int64_t> frames(const ASRResult& r) {
  std::vector<int64_t> out;
  for (const auto& t : *r.tokenTimings) out.push_back(std::llround(t.startTime / 0.08));
  return out;
}

void expectMonotone(const ASRResult& r) {
  ASSERT_TRUE(r.tokenTimings);
  for (size_t i = 1; i < r.tokenTimings->size(); ++i) {
    EXPECT_LE((*r.tokenTimings)[i - 1].startTime, (*r.tokenTimings)[i].startTime) << "token " << i;
  }
}

struct Case {
  const char* name;
  uint32_t seed;
  double seconds;
  AsrModelVersion version;
};

class TimelineTranscription : public ::testing::TestWithParam<Case> {};

TEST_P(TimelineTranscription, MergedTextIsTheTruthWithTrueMonotoneTimings) {
  const Case& c = GetParam();
  const Timeline tl = Timeline::random(c.seed, c.seconds);
  RunSetup run;
  run.version = c.version;
  const Outcome out = transcribe(tl, run);
  EXPECT_EQ(out.result.text, truthText(tl));
  expectMonotone(out.result);
  ASSERT_EQ(out.result.tokenTimings->size(), tl.tokens.size());
  // Timings are the true frames less the emission delay.
  std::vector<int64_t> expected;
  // Tokens earlier than the emission delay are clamped to frame 0.
  for (int64_t f : tl.frames()) expected.push_back(std::max<int64_t>(f - emissionDelayFrames(), 0));
  EXPECT_EQ(frames(out.result), expected);
  // For example, 250 frames x 1280 / 16000 gives 20 s.
  EXPECT_DOUBLE_EQ(out.result.duration, static_cast<double>(tl.totalFrames * 1280) / 16000.0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, TimelineTranscription,
                         ::testing::Values(Case{"v3_20s", 1, 20.0, AsrModelVersion::v3},
                                           Case{"v3_47s", 2, 47.0, AsrModelVersion::v3},
                                           Case{"v3_3min", 3, 180.0, AsrModelVersion::v3},
                                           Case{"v2_47s", 4, 47.0, AsrModelVersion::v2},
                                           Case{"tdtJa_33s", 5, 33.0, AsrModelVersion::tdtJa}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimelineTranscriptionProperties, OneWorkerAndFourWorkersGiveTheSameTranscript) {
  const Timeline tl = Timeline::random(11, 95.0);
  RunSetup one;
  one.workers = 1;
  // Both runs use the same jitter, so only the worker count differs, and timings are compared in
  // full.
  one.jitter = 1;
  RunSetup four = one;
  four.workers = 4;
  const Outcome a = transcribe(tl, one);
  const Outcome b = transcribe(tl, four);
  EXPECT_EQ(a.result.text, b.result.text);
  EXPECT_EQ(*a.result.tokenTimings, *b.result.tokenTimings);
  EXPECT_EQ(a.result.text, truthText(tl));
}

TEST(TimelineTranscriptionProperties, ChunksFinishingOutOfOrderChangeNothing) {
  const Timeline tl = Timeline::random(12, 60.0);
  // The first chunk holds until a later one has been decoded.
  std::mutex mutex;
  std::condition_variable changed;
  bool laterDone = false;
  std::vector<int64_t> order;
  RunSetup run;
  run.workers = 4;
  // The callback holds window 0 for up to 60 s until any other window reports. Completion order is
  // recorded under the same mutex.
  run.onWindow = [&](int64_t firstFrame) {
    std::unique_lock lock(mutex);
    if (firstFrame == 0) {
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return laterDone; });
    } else {
      laterDone = true;
      changed.notify_all();
    }
    order.push_back(firstFrame);
  };
  const Outcome out = transcribe(tl, run);
  ASSERT_GE(order.size(), 2u);
  EXPECT_NE(order.front(), 0) << "the first chunk should have been decoded after a later one";
  EXPECT_EQ(out.result.text, truthText(tl));
  expectMonotone(out.result);
}

TEST(TimelineTranscriptionProperties, JitteredSeamsLoseAndDoubleNothing) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    const Timeline tl = Timeline::random(seed, 75.0);
    RunSetup run;
    // A jitter of 2 frames moves seam timings; for each of three seeds the text must still match
    // the truth.
    run.jitter = 2;
    const Outcome out = transcribe(tl, run);
    EXPECT_EQ(out.result.text, truthText(tl)) << "seed " << seed;
    expectMonotone(out.result);
  }
}

// Both chunks lose the tokens near their inner edges, so part of every overlap is heard by
// neither: the repair decodes those gaps again and fills them with true tokens only, never
// doubling one and never losing what the merge had.
TEST(TimelineTranscriptionProperties, GapsLostAtSeamsAreRepairedWithTrueTokens) {
  for (uint32_t seed : {31u, 32u, 33u}) {
    const Timeline tl = Timeline::random(seed, 75.0);
    RunSetup run;
    // Dropping 22 frames at seams, run first without repair, makes sure the fixture really loses
    // tokens.
    run.drop = 22;
    run.repair = false;
    const Outcome unrepaired = transcribe(tl, run);
    run.repair = true;
    const Outcome repaired = transcribe(tl, run);
    expectMonotone(repaired.result);

    std::map<int64_t, int> truthAt;  // reported frame → token
    for (const auto& t : tl.tokens) truthAt[std::max<int64_t>(t.frame - emissionDelayFrames(), 0)] = t.token;
    auto present = [&](const Outcome& o) {
      std::set<int64_t> out;
      for (const auto& t : *o.result.tokenTimings) {
        const int64_t f = std::llround(t.startTime / 0.08);
        // Each reported token must sit on a true frame with the true id, and no frame may appear
        // twice.
        EXPECT_TRUE(truthAt.count(f) && truthAt[f] == t.tokenId) << "seed " << seed << ": token not in the truth at " << f;
        EXPECT_TRUE(out.insert(f).second) << "seed " << seed << ": doubled token at frame " << f;
      }
      return out;
    };
    const std::set<int64_t> before = present(unrepaired);
    const std::set<int64_t> after = present(repaired);
    EXPECT_LT(before.size(), tl.tokens.size()) << "seed " << seed << ": the fixture must lose tokens";
    EXPECT_GT(after.size(), before.size()) << "seed " << seed;
    // std::includes needs sorted ranges, which std::set gives. It checks that repair kept every
    // token the merge already had.
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  }
}

TEST(TimelineTranscriptionProperties, DualDecodeArbitrationKeepsTheTruth) {
  const Timeline tl = Timeline::random(41, 100.0);
  RunSetup run;
  // With arbitration on, the text must still be the truth and the timings must stay in order.
  run.dualDecode = true;
  const Outcome out = transcribe(tl, run);
  EXPECT_EQ(out.result.text, truthText(tl));
  expectMonotone(out.result);
}

TEST(TimelineTranscriptionProperties, ProgressStreamOutlivesTheFirstOfTwoLongTranscriptions) {
  const Timeline tl = Timeline::random(51, 40.0);
  TempDir dir("timeline");
  TimelineModels::Options o;
  TimelineModels models(dir.path(), o);
  AsrManager manager;
  manager.loadModels(models.models(tl.vocabulary));
  const std::vector<float> audio = TimelineModels::audio(tl);
  // The stream is taken before either run starts, so it must survive the first run ending.
  auto stream = manager.transcriptionProgressStream();
  std::vector<double> values;
  std::jthread reader([&] {
    while (auto v = stream->next()) values.push_back(*v);
  });
  std::string a, b;
  {
    // Both jthreads join when the block ends, so both transcriptions are done before the reader is
    // joined. The reader stops once next returns empty.
    std::jthread first([&] {
      TdtDecoderState s = TdtDecoderState::make(2);
      a = manager.transcribe(std::span<const float>(audio), s).text;
    });
    std::jthread second([&] {
      TdtDecoderState s = TdtDecoderState::make(2);
      b = manager.transcribe(std::span<const float>(audio), s).text;
    });
  }
  reader.join();
  EXPECT_EQ(a, truthText(tl));
  EXPECT_EQ(b, truthText(tl));
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 1.0);
  // Exactly one end: the last transcription to finish closed the stream.
  EXPECT_EQ(std::count(values.begin(), values.end(), 1.0), 1);
}

}  // namespace
