/*
 * Pins down the greedy decoding rules of TdtDecoderV3 using ScriptedTdtModels, a decoder and joint
 * whose answers are scripted per frame and, optionally, per last token, and whose calls and fed
 * tokens are logged. Each test runs decodeWithTimings over a synthetic encoder output. It then
 * checks the frames the joint visited, the tokens and timestamps emitted, and what TdtDecoderState
 * holds afterwards: time jump, last token, cached predictor output and the hidden and cell arrays.
 * The cases cover the start position, frame bounds, zero-duration tokens, token caps, the emission
 * gate, the last-chunk flush, state carried across windows, joint failure and cancellation. They
 * also cover language filtering over top-K candidates and the settings TdtDecoderV2 forces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Base/CancellationError.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::JointAnswer;
using parlune::testing::ScriptedTdtModels;
using parlune::testing::TempDir;

constexpr int kHidden = 8;
// Blank id used in scripted answers; the priming feed also appears as kBlank in the decoder-token
// log.
constexpr int kBlank = 8192;
constexpr int kFrames = 40;

// Scripted decoder and joint over a small encoder; the table is set per test.
class TdtDecoderRules : public ::testing::Test {
 protected:
  // dir_ is declared before models_, so it is constructed first and its path exists when the
  // models are built in it.
  TdtDecoderRules() : models_(dir_.path(), {.hiddenSize = kHidden}) {}

  ASRConfig config(TdtConfig tdt = TdtConfig::defaultConfig()) {
    ASRConfig::Options o;
    o.tdtConfig = tdt;
    o.encoderHiddenSize = kHidden;
    return ASRConfig(o);
  }

  // A fresh decoder is built on each call, so only the state passed in carries between calls. The
  // encoder output always has kFrames frames, while sequenceLength and actualFrames may be set
  // lower.
  TdtHypothesis decode(TdtDecoderState& state, TdtDecoderV3::DecodeOptions options, int sequenceLength = kFrames,
                       int actualFrames = kFrames, TdtConfig tdt = TdtConfig::defaultConfig()) {
    TdtDecoderV3 decoder(AppLogger("TDT"), config(tdt));
    return decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), sequenceLength, actualFrames,
                                     *models_.decoder(), *models_.joint(), state, options);
  }

  // Frame index of each joint call, in call order.
  std::vector<int> jointFrames() const {
    std::vector<int> frames;
    for (const auto& c : models_.jointCalls()) frames.push_back(c.frame);
    return frames;
  }

  TempDir dir_;
  ScriptedTdtModels models_;
};

TEST_F(TdtDecoderRules, StartPositionAndTimeJump) {
  struct Case {
    const char* name;
    std::optional<int> timeJump;
    int adjustment;
    std::optional<int> override;
    int firstFrame;
  };
  // Start rule traced: no time jump starts at the adjustment; jump 0 with adjustment 0 lands on
  // the fixed skip of 25; 3 + (−10) is clamped to 0; 4 + 2 = 6; an override ignores both.
  const std::vector<Case> cases = {
      {"fresh state starts at the adjustment", std::nullopt, 3, std::nullopt, 3},
      {"zero jump and zero adjustment skip 25 frames", 0, 0, std::nullopt, 25},
      {"jump plus adjustment, not below 0", 3, -10, std::nullopt, 0},
      {"jump plus adjustment", 4, 2, std::nullopt, 6},
      {"override wins", 4, 2, 11, 11},
  };
  for (const auto& c : cases) {
    models_.clearLog();
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    TdtDecoderV3::DecodeOptions o;
    o.contextFrameAdjustment = c.adjustment;
    o.initialTimeIndexOverride = c.override;
    decode(state, o);
    auto frames = jointFrames();
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.front(), c.firstFrame) << c.name;
    // All blank with duration 1: every frame from the start up to the end is visited once.
    EXPECT_EQ(static_cast<int>(frames.size()), kFrames - c.firstFrame) << c.name;
    ASSERT_TRUE(state.timeJump.has_value()) << c.name;
    // An all-blank run ends exactly at 40, and the jump is the end position minus L, so 40 − 40 =
    // 0.
    EXPECT_EQ(*state.timeJump, 0) << c.name;
  }
}

TEST_F(TdtDecoderRules, EarlyReturnsLeaveTheStateAlone) {
  struct Case {
    const char* name;
    int sequenceLength;
    std::optional<int> override;
  };
  // Covers a single encoder frame, and start positions at or past L. Neither the joint nor the
  // decoder may be called, and the state keeps its jump and last token.
  for (const Case& c : {Case{"one encoder frame", 1, std::nullopt}, Case{"start at L", kFrames, kFrames},
                        Case{"start past L", kFrames, kFrames + 5}}) {
    models_.clearLog();
    TdtDecoderState state(2);
    state.timeJump = 7;
    state.lastToken = 42;
    TdtDecoderV3::DecodeOptions o;
    o.initialTimeIndexOverride = c.override;
    o.isLastChunk = true;
    TdtHypothesis h = decode(state, o, c.sequenceLength);
    EXPECT_TRUE(h.ySequence.empty()) << c.name;
    EXPECT_TRUE(models_.jointCalls().empty() && models_.decoderTokens().empty()) << c.name;
    EXPECT_EQ(state.timeJump, 7) << c.name;
    EXPECT_EQ(state.lastToken, 42) << c.name;
    ASSERT_TRUE(h.decState.has_value());
    // The snapshot must share the state's hidden array itself, not hold a different array.
    EXPECT_TRUE(h.decState->hiddenState.isSameArray(state.hiddenState)) << c.name;
  }
}

TEST_F(TdtDecoderRules, FramesBoundedByActualAudio) {
  // The encoder reports 40 frames but only 20 hold audio: the main loop never reads frame 20+.
  models_.setRule([](const parlune::testing::JointCall& c) {
    // Every third frame emits 500 with duration 2; all other frames are blank with duration 1, so
    // tokens keep appearing up to frame 20.
    return c.frame % 3 == 0 ? JointAnswer{500, 0.9f, 2} : JointAnswer{kBlank, 1.0f, 1};
  });
  TdtDecoderState state(2);
  TdtHypothesis h = decode(state, {}, kFrames, 20);
  for (int f : jointFrames()) EXPECT_LT(f, 20);
  for (int t : h.timestamps) EXPECT_LT(t, 20);
  EXPECT_FALSE(h.ySequence.empty());
}

TEST_F(TdtDecoderRules, TokenRunningPastTheWindowIsNotEmitted) {
  // A token at frame 37 with duration 4 would carry the position to 41 ≥ 40.
  models_.answer(37, {500, 0.9f, 4});
  models_.answer(10, {501, 0.8f, 2});
  TdtDecoderState state(2);
  // Trace: blanks run to 10, where 501 (duration 2) moves the position to 12. Blanks then run to
  // 37, where 500 would move it to 41. Only 501 is kept.
  TdtHypothesis h = decode(state, {});
  EXPECT_EQ(h.ySequence, std::vector<int>{501});
  EXPECT_EQ(h.timestamps, std::vector<int>{10});
  EXPECT_EQ(h.tokenDurations, std::vector<int>{2});
  EXPECT_EQ(*state.timeJump, 1);  // the main loop ended at 41
}

TEST_F(TdtDecoderRules, ZeroDurationAndSymbolsPerFrame) {
  struct Case {
    const char* name;
    int maxSymbols;
    std::vector<int> tokens;
    std::vector<int> timestamps;
  };
  // The joint keeps answering a token with duration class 0 at frame 5 (any last token).
  const std::vector<Case> cases = {
      // Second token at frame 5: zero-duration fix moves on by one; frame 6 is blank.
      {"default limits: two tokens at one frame", 10, {500, 500}, {5, 5}},
      // Every token forces the position one frame on.
      {"one symbol per step", 1, {500}, {5}},
  };
  for (const auto& c : cases) {
    // Each case gets its own models in its own subdirectory, so logs and answers never leak
    // between cases.
    ScriptedTdtModels models(dir_.path() / c.name, {.hiddenSize = kHidden});
    models.answer(5, {500, 0.9f, 0});
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = c.maxSymbols;
    TdtDecoderV3 decoder(AppLogger("TDT"), config(tdt));
    TdtDecoderState state(2);
    TdtHypothesis h = decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames,
                                                *models.decoder(), *models.joint(), state, {});
    EXPECT_EQ(h.ySequence, c.tokens) << c.name;
    EXPECT_EQ(h.timestamps, c.timestamps) << c.name;
  }
}

// Starts at 37: frames 37 and 38 are blank, and from 39 on each token stays at 39 until the
// 12-token cap. The jump is 39 − 40 = −1.
TEST_F(TdtDecoderRules, OneSymbolPerStepAtTheLastFrameEndsAtTheTokenCap) {
  // With one symbol per step the forced advance never passes L − 1, so a joint that keeps
  // emitting at the last frame is stopped by the token cap.
  models_.answer(kFrames - 1, {500, 0.9f, 0});
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 1;
  tdt.maxTokensPerChunk = 12;
  TdtDecoderState state(2);
  TdtDecoderV3::DecodeOptions o;
  o.initialTimeIndexOverride = kFrames - 3;
  TdtHypothesis h = decode(state, o, kFrames, kFrames, tdt);
  EXPECT_EQ(h.ySequence.size(), 12u);
  for (int t : h.timestamps) EXPECT_EQ(t, kFrames - 1);
  EXPECT_EQ(*state.timeJump, -1);
}

TEST_F(TdtDecoderRules, TokenCapStopsTheMainLoop) {
  // A token at every frame with duration 1 over 200 frames: the 151st stops the loop.
  const int frames = 200;
  // Every frame answers 500, so the cap is the only thing that can stop the loop before frame 200.
  models_.setDefaultAnswer({500, 0.9f, 1});
  TdtDecoderState state(2);
  TdtDecoderV3 decoder(AppLogger("TDT"), config());
  TdtHypothesis h = decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(frames, kHidden), frames, frames,
                                              *models_.decoder(), *models_.joint(), state, {});
  EXPECT_EQ(h.ySequence.size(), 150u);
  EXPECT_EQ(h.timestamps.back(), 149);
  // The 151st token was found at frame 150 (next position 151): jump = 151 − 200.
  EXPECT_EQ(*state.timeJump, 151 - frames);
  EXPECT_EQ(state.lastToken, 500);
  // The first decoder feed is the priming blank.
  EXPECT_EQ(models_.decoderTokens().size(), 151u);  // priming + 150 feeds; the 151st is not fed
}

TEST_F(TdtDecoderRules, EmissionGateSuppressesEarlyTokens) {
  models_.answer(5, {500, 0.9f, 1});
  // This answer fires only when the last token is 500, so 501 at frame 12 proves that the
  // suppressed 500 was still fed to the decoder.
  models_.answer(12, 500, {501, 0.8f, 1});
  TdtDecoderState state(2);
  TdtDecoderV3::DecodeOptions o;
  // Local frame 5 + offset 90 = 95 < 100, so 500 is suppressed; 12 + 90 = 102 passes the gate.
  o.globalFrameOffset = 90;
  o.emitTokensAfterGlobalFrame = 100;
  TdtHypothesis h = decode(state, o);
  EXPECT_EQ(h.suppressedTokens, std::vector<int>{500});
  EXPECT_EQ(h.suppressedTimestamps, std::vector<int>{95});
  EXPECT_EQ(h.ySequence, std::vector<int>{501});  // found only because 500 was fed
  EXPECT_EQ(h.timestamps, std::vector<int>{102});
  // The score counts only the emitted token, so it is 0.8, with 0.9 left out.
  EXPECT_FLOAT_EQ(h.score, 0.8f);
  EXPECT_EQ(h.lastToken, 501);
  EXPECT_EQ(models_.decoderTokens(), (std::vector<int>{kBlank, 500, 501}));
}

TEST_F(TdtDecoderRules, LastChunkFlush) {
  struct Case {
    const char* name;
    JointAnswer flushAnswer;
    size_t flushCalls;
    size_t flushTokens;
  };
  const std::vector<Case> cases = {
      {"blanks end after the consecutive-blank limit", {kBlank, 1.0f, 1}, 5, 0},
      {"tokens end after maxSymbolsPerStep iterations", {600, 0.7f, 0}, 10, 10},
  };
  for (const auto& c : cases) {
    ScriptedTdtModels models(dir_.path() / c.name, {.hiddenSize = kHidden});
    // Main loop: blanks of duration 4 from frame 0 end it at 40 after 10 calls; then the flush.
    auto calls = std::make_shared<int>(0);
    models.setRule([calls, &c](const parlune::testing::JointCall&) {
      // The first 10 calls are the main loop (blank duration 4: 0, 4, … 36 → 40); every later call
      // is the flush.
      return (*calls)++ < 10 ? JointAnswer{kBlank, 1.0f, 4} : c.flushAnswer;
    });
    TdtDecoderState state(2);
    TdtDecoderV3::DecodeOptions o;
    o.isLastChunk = true;
    TdtDecoderV3 decoder(AppLogger("TDT"), config());
    TdtHypothesis h = decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames,
                                                *models.decoder(), *models.joint(), state, o);
    auto log = models.jointCalls();
    ASSERT_GE(log.size(), 10u) << c.name;
    std::vector<int> flushFrames;
    for (size_t i = 10; i < log.size(); ++i) flushFrames.push_back(log[i].frame);
    // The flush stops after 5 consecutive blanks, or after 10 zero-duration tokens.
    EXPECT_EQ(flushFrames.size(), c.flushCalls) << c.name;
    EXPECT_EQ(h.ySequence.size(), c.flushTokens) << c.name;
    // Frames cycle through min(t, C − 1), L − 1 and L − 2.
    for (size_t i = 0; i < flushFrames.size(); ++i) {
      int expected = i % 3 == 0 ? kFrames - 1 : i % 3 == 1 ? kFrames - 1 : kFrames - 2;
      EXPECT_EQ(flushFrames[i], expected) << c.name << " iteration " << i;
    }
    for (int t : h.timestamps) EXPECT_EQ(t, kFrames - 1) << c.name;
    // A last chunk leaves neither a time jump nor a cached predictor output for a following
    // window.
    EXPECT_FALSE(state.timeJump.has_value()) << c.name;
    EXPECT_FALSE(state.predictorOutput.has_value()) << c.name;
  }
}

TEST_F(TdtDecoderRules, FlushWithoutCacheFeedsTheLastTokenOnce) {
  // A state that enters with a last token but no cached output (a deep copy) and decodes only
  // blanks: the last token is fed once for the whole call, not once per flush iteration.
  TdtDecoderState original(2);
  original.lastToken = 700;
  // from() yields a state with the last token 700 but no cached predictor output.
  TdtDecoderState state = TdtDecoderState::from(original);
  TdtDecoderV3::DecodeOptions o;
  o.isLastChunk = true;
  // Starting at 38 leaves two main-loop frames before the flush.
  o.initialTimeIndexOverride = kFrames - 2;
  decode(state, o);
  EXPECT_EQ(models_.decoderTokens(), std::vector<int>{700});
  // One feed of 700 takes the scripted hidden value to 1.0; a feed per flush iteration would raise
  // it further.
  EXPECT_EQ(state.hiddenState.value(0), 1.0);
}

TEST_F(TdtDecoderRules, StateCarriesAcrossWindows) {
  // Window 1 (not last) emits at frame 30 with duration 4 → runs 34 .. 40, then past the end
  // by a blank of duration 4 at 36: time jump 0 → next window starts at 25 (fixed skip).
  models_.answer(30, {500, 0.9f, 4});
  // Keyed on last token 500, so these blanks answer only after 500 has been fed.
  models_.answer(34, 500, {kBlank, 1.0f, 4});
  models_.answer(38, 500, {kBlank, 1.0f, 2});
  TdtDecoderState state(2);
  TdtHypothesis first = decode(state, {});
  EXPECT_EQ(first.ySequence, std::vector<int>{500});
  ASSERT_TRUE(state.timeJump.has_value());
  EXPECT_EQ(*state.timeJump, 0);
  EXPECT_EQ(state.lastToken, 500);
  ASSERT_TRUE(state.predictorOutput.has_value());  // kept: consistent with the LSTM state
  EXPECT_EQ(state.predictorOutput->value(0), 500.0);
  EXPECT_EQ(state.hiddenState.value(0), 2.0);  // primed, then 500 fed

  // Window 2 continues: no priming, no re-feed, the joint sees 500 as the last token at 25.
  models_.clearLog();
  models_.clearAnswers();
  // The next window starts at 25 because the carried jump is 0. Frame 26 emits 501 and is reported
  // as 26 + 100 = 126.
  models_.answer(26, 500, {501, 0.8f, 1});
  TdtDecoderV3::DecodeOptions o;
  o.globalFrameOffset = 100;
  o.isLastChunk = true;
  TdtHypothesis second = decode(state, o);
  auto calls = models_.jointCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().frame, 25);
  EXPECT_EQ(calls.front().lastToken, 500);
  EXPECT_EQ(second.ySequence, std::vector<int>{501});
  EXPECT_EQ(second.timestamps, std::vector<int>{126});
  // The carried predictor output is reused, so only 501 is fed in this window.
  EXPECT_EQ(models_.decoderTokens(), std::vector<int>{501});
  EXPECT_EQ(state.hiddenState.value(0), 3.0);
  EXPECT_EQ(state.cellState.value(0), kBlank + 500.0 + 501.0);  // c sums the tokens fed
  EXPECT_FALSE(state.timeJump.has_value());
  // The hypothesis snapshot holds what the state had when the call began.
  ASSERT_TRUE(second.decState.has_value());
  EXPECT_EQ(second.decState->lastToken, 500);
  EXPECT_EQ(second.decState->timeJump, 0);
}

TEST_F(TdtDecoderRules, PunctuationDropsTheCache) {
  struct Case {
    const char* name;
    int token;
    const std::unordered_set<int>* punctuation;
    bool cached;
  };
  static const std::unordered_set<int> custom = {42};
  // A custom set replaces the default one: 7956 drops the cache under the default set but keeps it
  // under {42}. A non-punctuation token keeps the cache in every case.
  for (const Case& c : {Case{"default set", 7956, nullptr, false}, Case{"not punctuation", 500, nullptr, true},
                        Case{"custom set", 42, &custom, false}, Case{"default id outside a custom set", 7956, &custom, true}}) {
    ScriptedTdtModels models(dir_.path() / c.name, {.hiddenSize = kHidden});
    models.answer(3, {c.token, 0.9f, 1});
    TdtDecoderV3 decoder(AppLogger("TDT"), config());
    TdtDecoderState state(2);
    TdtDecoderV3::DecodeOptions o;
    o.punctuationTokenIds = c.punctuation;
    decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames, *models.decoder(),
                              *models.joint(), state, o);
    // The last token is recorded whether or not the cache is dropped.
    EXPECT_EQ(state.lastToken, c.token) << c.name;
    EXPECT_EQ(state.predictorOutput.has_value(), c.cached) << c.name;
  }
}

TEST_F(TdtDecoderRules, JointFailingMidCall) {
  models_.answer(2, {500, 0.9f, 1});
  // The scripted joint is set to fail at call 5, after the token at frame 2 has been fed.
  models_.failJointCall(5);
  TdtDecoderState state(2);
  state.timeJump = 4;
  TdtDecoderV3::DecodeOptions o;
  o.initialTimeIndexOverride = 0;
  EXPECT_THROW(decode(state, o), platform::ModelError);
  // Arrays advanced as far as the decode got; last token and time jump unchanged.
  EXPECT_EQ(state.hiddenState.value(0), 2.0);
  EXPECT_FALSE(state.lastToken.has_value());
  EXPECT_EQ(state.timeJump, 4);
}

TEST_F(TdtDecoderRules, CancellationEndsTheCall) {
  std::stop_source source;
  // Stop is requested before the call, so it must throw before the first joint call.
  source.request_stop();
  TdtDecoderState state(2);
  TdtDecoderV3 decoder(AppLogger("TDT"), config());
  EXPECT_THROW(decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames,
                                         *models_.decoder(), *models_.joint(), state, {}, source.get_token()),
               CancellationError);
  EXPECT_TRUE(models_.jointCalls().empty());
}

class TdtLanguageAids : public ::testing::Test {
 protected:
  // The joint also returns top-K candidate ids and logits, four per answer, which the language
  // filter chooses from.
  TdtLanguageAids() : models_(dir_.path(), {.hiddenSize = kHidden, .topK = true, .topKCount = 4}) {}

  TdtHypothesis decodeOneToken(JointAnswer answer, std::optional<Language> language) {
    // The answer fires at frame 3 when the last token is blank, which is the case for a fresh,
    // primed state.
    models_.answer(3, kBlank, std::move(answer));
    ASRConfig::Options options;
    options.encoderHiddenSize = kHidden;
    TdtDecoderV3 decoder(AppLogger("TDT"), ASRConfig(options));
    TdtDecoderState state(2);
    TdtDecoderV3::DecodeOptions o;
    o.language = language;
    o.vocabulary = &vocabulary_;
    return decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames,
                                     *models_.decoder(), *models_.joint(), state, o);
  }

  Vocabulary vocabulary_ = {{506, "\u2581the"}, {10, "\u2581le"},  {11, "\u2581la"},   {20, "\u2581\u043f\u0440\u0438"},
                            {21, "\u2581\u0434\u0430"}, {30, "\u2581hello"}, {31, "12,"}, {1502, "\u2581and"}};
  TempDir dir_;
  ScriptedTdtModels models_;
};

TEST_F(TdtLanguageAids, ScriptFilterAndFrenchBlocklist) {
  struct Case {
    const char* name;
    std::optional<Language> language;
    JointAnswer answer;
    int token;
    float confidence;
  };
  // Confidence is the chosen candidate's softmax share over all top-K logits, the max logit among
  // them giving the 1. For example, in the French case id 10 (logit 3) wins over 11 (logit 1) and
  // the blank is skipped, giving e^(3−5) / (1 + e^(1−5) + e^(3−5) + e^(4−5)). When no candidate is
  // replaced, the joint's own confidence is kept.
  const std::vector<Case> cases = {
      {"French: a blocked English token gives way to the best Latin candidate",
       Language::french,
       {506, 0.9f, 1, {506, 11, 10, kBlank}, {5.0f, 1.0f, 3.0f, 4.0f}},
       10,
       static_cast<float>(std::exp(3.0 - 5.0) / (1 + std::exp(1.0 - 5.0) + std::exp(3.0 - 5.0) + std::exp(4.0 - 5.0)))},
      {"French: no usable candidate keeps the blocked token",
       Language::french,
       {506, 0.9f, 1, {506, 1502, kBlank, 20}, {5.0f, 4.0f, 3.0f, 2.0f}},
       506,
       0.9f},
      {"Russian: a Latin token is replaced by the best Cyrillic candidate",
       Language::russian,
       {30, 0.8f, 1, {30, 21, 20, 10}, {4.0f, 2.0f, 3.0f, 1.0f}},
       20,
       static_cast<float>(std::exp(3.0 - 4.0) / (1 + std::exp(2.0 - 4.0) + std::exp(-1.0) + std::exp(1.0 - 4.0)))},
      {"Russian: digits and punctuation pass", Language::russian, {31, 0.8f, 1, {31, 20}, {4.0f, 3.0f}}, 31, 0.8f},
      {"Russian: no Cyrillic candidate keeps the token", Language::russian, {30, 0.8f, 1, {30, 10}, {4.0f, 3.0f}}, 30,
       0.8f},
      {"English: a Latin token stays", Language::english, {30, 0.8f, 1, {20, 30}, {9.0f, 3.0f}}, 30, 0.8f},
      {"no language: no filter", std::nullopt, {20, 0.8f, 1, {30}, {9.0f}}, 20, 0.8f},
  };
  for (const auto& c : cases) {
    models_.clearLog();
    TdtHypothesis h = decodeOneToken(c.answer, c.language);
    ASSERT_EQ(h.ySequence.size(), 1u) << c.name;
    EXPECT_EQ(h.ySequence[0], c.token) << c.name;
    EXPECT_NEAR(h.tokenConfidences[0], c.confidence, 1e-5) << c.name;
  }
}

TEST(TdtLanguageAidsWithoutTopK, LanguageWithoutTopKOutputsDecodesUnfiltered) {
  TempDir dir;
  // Without topK the joint returns no candidates, so the Russian filter has nothing to replace 30
  // with.
  ScriptedTdtModels models(dir.path(), {.hiddenSize = kHidden});
  models.answer(3, kBlank, {30, 0.8f, 1});
  ASRConfig::Options options;
  options.encoderHiddenSize = kHidden;
  TdtDecoderV3 decoder(AppLogger("TDT"), ASRConfig(options));
  Vocabulary vocabulary = {{30, "\u2581hello"}, {20, "\u2581\u043f\u0440\u0438"}};
  TdtDecoderState state(2);
  TdtDecoderV3::DecodeOptions o;
  o.language = Language::russian;
  o.vocabulary = &vocabulary;
  TdtHypothesis h = decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(kFrames, kHidden), kFrames, kFrames,
                                              *models.decoder(), *models.joint(), state, o);
  EXPECT_EQ(h.ySequence, std::vector<int>{30});
}

TEST(TdtDecoderV2Test, ForcesBlank1024AndDropsTheLanguage) {
  ASRConfig::Options o;
  o.tdtConfig.blankId = 8192;
  // The V2 constructor overrides the configured blank 8192 with 1024 and sets maxSymbolsPerStep to
  // 10.
  TdtDecoderV2 v2{ASRConfig(o)};
  EXPECT_EQ(v2.config().tdtConfig.blankId, 1024);
  EXPECT_EQ(v2.config().tdtConfig.maxSymbolsPerStep, 10);

  TempDir dir;
  ScriptedTdtModels models(dir.path(), {.hiddenSize = 1024, .blankId = 1024, .topK = true});
  // A Cyrillic candidate with logit 9 is offered; V2 must ignore it even though Russian is
  // requested.
  models.answer(2, 1024, {30, 0.8f, 1, {20}, {9.0f}});
  Vocabulary vocabulary = {{30, "\u2581hello"}, {20, "\u2581\u043f\u0440\u0438"}};
  TdtDecoderState state(2);
  TdtDecoderV3::DecodeOptions options;
  options.language = Language::russian;
  options.vocabulary = &vocabulary;
  TdtHypothesis h = v2.decodeWithTimings(ScriptedTdtModels::encoderOutput(10, 1024), 10, 10, *models.decoder(),
                                         *models.joint(), state, options);
  EXPECT_EQ(h.ySequence, std::vector<int>{30});
  EXPECT_EQ(models.decoderTokens().front(), 1024);  // primed with the v2 blank
}

}  // namespace
}  // namespace sonalith
