/*
 * Tests the long-recording helpers of ChunkProcessor over in-memory samples. It covers the speech
 * level threshold derived from the audio, the count of speech-like seconds in 80 ms frames, and
 * the repair of token gaps at window seams by decoding again through AsrManager. It also covers
 * the fixed arbitration between three decodes of one window. The repair test builds synthetic
 * models from a random timeline so the true tokens and frames are known, cuts a stretch out and
 * expects the repair to restore it exactly. The arbitration table checks boundary values of each
 * rule and the exact text of the probe log line.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TimelineModels.hpp"

namespace {

using namespace sonalith;
using parlune::testing::TempDir;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;

// Wraps a sample vector in an array source so each check gets its own processor.
ChunkProcessor over(std::vector<float> samples) {
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)));
}

TEST(SeamGapRepair, AdaptiveThreshold) {
  // Four constant signals of 64000 samples pin the threshold's range: silence and a loud 0.5 level
  // both give 0.008, a level of 0.01 gives 0.003, and a level of 0.0001 gives the floor 0.0005.
  EXPECT_FLOAT_EQ(over(std::vector<float>(64000, 0.0f)).adaptiveSpeechRmsThreshold(), 0.008f);
  EXPECT_NEAR(over(std::vector<float>(64000, 0.01f)).adaptiveSpeechRmsThreshold(), 0.003f, 1e-6f);
  EXPECT_FLOAT_EQ(over(std::vector<float>(64000, 0.5f)).adaptiveSpeechRmsThreshold(), 0.008f);
  EXPECT_FLOAT_EQ(over(std::vector<float>(64000, 0.0001f)).adaptiveSpeechRmsThreshold(), 0.0005f);
}

TEST(SeamGapRepair, SpeechLikeTimeCountsWholeFramesAboveThreshold) {
  std::vector<float> audio(20 * 1280, 0.0f);
  std::fill(audio.begin() + 1280, audio.begin() + 8 * 1280, 0.1f);  // 7 loud frames
  // Frames are 1280 samples, 80 ms each (16000 samples per second): 7 loud frames give 7 × 0.08 =
  // 0.56 s.
  EXPECT_NEAR(over(audio).speechLikeSeconds(0, 20 * 1280, 0.008f), 0.56, 1e-9);
  // The range 1280 to 10239 holds frames 1 to 6 whole and frame 7 one sample short, so only 6 ×
  // 0.08 = 0.48 s counts.
  EXPECT_NEAR(over(audio).speechLikeSeconds(1280, 8 * 1280 - 1, 0.008f), 0.48, 1e-9);  // partial frame ignored
}

// Removes a stretch of true tokens from an otherwise perfect list and lets the repair
// decode it again: the gap is filled with exactly the removed tokens.
TEST(SeamGapRepair, ARepairedGapIsFilledWithTheTruth) {
  // The timeline gives known tokens with their frames and a matching vocabulary; lastSpeechFrame
  // is set two frames past the last token.
  const Timeline tl = Timeline::random(61, 40.0);
  TempDir dir("timeline");
  TimelineModels::Options o;
  o.lastSpeechFrame = tl.tokens.back().frame + 2;
  TimelineModels models(dir.path(), o);
  AsrManager manager;
  manager.loadModels(models.models(tl.vocabulary));
  // The processor reads the audio that TimelineModels renders for the same timeline, so decoding
  // any stretch again can reproduce the true tokens.
  ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(TimelineModels::audio(tl)));

  ChunkTokens truth;
  // The ground truth list, built from every timeline token and its frame.
  for (const auto& t : tl.tokens) truth.push_back({t.token, t.frame, 0.9f, 1});
  // Cut whole words spanning at least 2 s out of the middle.
  size_t from = truth.size() / 2;
  // A token starts a word when its vocabulary piece begins with the byte prefix tested here.
  auto startsWord = [&](size_t i) { return tl.vocabulary.at(truth[i].token).rfind("\xE2\x96\x81", 0) == 0; };
  while (!startsWord(from)) ++from;
  // to advances until it is at least 26 frames after from (26 × 0.08 = 2.08 s) and also on a word
  // start, so the cut removes whole words only.
  size_t to = from + 1;
  while (to < truth.size() && (truth[to].timestamp - truth[from].timestamp < 26 || !startsWord(to))) ++to;
  // A gap reaching the end of the list would leave no right seam, so tokens must remain after it.
  ASSERT_LT(to, truth.size());
  // holed keeps the tokens before from and those from to onward, leaving a single gap between
  // them.
  ChunkTokens holed(truth.begin(), truth.begin() + static_cast<long>(from));
  holed.insert(holed.end(), truth.begin() + static_cast<long>(to), truth.end());

  ChunkProcessor::RepairOptions repair;
  // The repair uses the threshold derived from this audio and the token ids the vocabulary allows
  // as splice points.
  repair.speechRmsThreshold = processor.adaptiveSpeechRmsThreshold();
  repair.spliceSafeTokenIds = ChunkProcessor::spliceSafeTokenIds(tl.vocabulary);
  const ChunkTokens repaired = processor.repairSeamGaps(holed, manager, repair, tl.vocabulary);
  std::vector<std::pair<int, int64_t>> got, want;
  for (const auto& t : repaired) got.push_back({t.token, t.timestamp});
  for (const auto& t : truth) want.push_back({t.token, t.timestamp});
  // Both token ids and frames must match the truth exactly, so a token placed at a wrong frame
  // fails too.
  EXPECT_EQ(got, want);

  // A gap shorter than the minimum is not examined.
  repair.minGapSeconds = 60.0;
  // With a 60 s minimum no gap qualifies, so the list comes back with its size unchanged.
  EXPECT_EQ(processor.repairSeamGaps(holed, manager, repair, tl.vocabulary).size(), holed.size());
}

TEST(DualDecodeArbitration, DecisionTable) {
  using Probe = ChunkProcessor::ArbitrationProbe;
  struct Case {
    const char* name;
    Probe probe;
    char winner;
  };
  // Builds a probe from A's token count, the three confidences, the length ratios of B and C to A,
  // and C's agreement; winner keeps its default.
  auto probe = [](int64_t nA, float confA, float confB, float confC, float ratioB, float ratioC, float agreement) {
    Probe p;
    p.nA = nA;
    p.confA = confA;
    p.confB = confB;
    p.confC = confC;
    p.ratioB = ratioB;
    p.ratioC = ratioC;
    p.agreement = agreement;
    return p;
  };
  // Each case sits at or just past one rule's threshold, and its name says which boundary is
  // tested.
  const std::vector<Case> cases = {
      {"C at its exact thresholds", probe(20, 0.9f, 0.9f, 0.92f, 1.0f, 1.15f, 0.75f), 'C'},
      {"C out of the confidence band", probe(20, 0.9f, 0.9f, 0.94f, 1.0f, 1.2f, 0.8f), 'A'},
      {"B far too short picks A", probe(20, 0.8f, 0.95f, 0.8f, 0.59f, 1.0f, 1.0f), 'A'},
      {"B ratio exactly 0.6 does not fire rule 2", probe(20, 0.8f, 0.95f, 0.8f, 0.6f, 1.0f, 1.0f), 'B'},
      {"B ratio exactly 0.9 may pick B", probe(20, 0.8f, 0.85f, 0.8f, 0.9f, 1.0f, 1.0f), 'B'},
      {"B confidence equal to A + 0.001 does not", probe(20, 0.5f, 0.501f, 0.5f, 0.8f, 1.0f, 1.0f), 'A'},
      {"A empty always A", probe(0, -INFINITY, 0.9f, 0.9f, 1.0f, 1.0f, 1.0f), 'A'},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkProcessor::arbitrate(c.probe), c.winner) << c.name;
  // A default probe has n = 0 for each decode; the log line then prints both ratios and the
  // agreement as 1.0 and names A as the winner.
  Probe empty;
  empty.confA = empty.confB = empty.confC = -INFINITY;
  empty.winner = ChunkProcessor::arbitrate(empty);
  EXPECT_EQ(ChunkProcessor::probeLogLine(empty),
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
            "C-agree=1.0 -> A");
}

}  // namespace
