/*
 * Exercises AsrManager against ScriptedTdtModels, whose joint model answers from scripted rules
 * and logs every call. Each log entry holds the frame, the previous token, and the audio and mel
 * lengths the call was given. Tests cover readiness and the 4800-sample minimum, padding windows
 * to multiples of 1280 samples, and long recordings split into chunks with their own decoder
 * states and a progress stream. They also cover the disk-backed route, turning tokens into text,
 * timings and confidence, and retrying empty decodes under other length policies. Most checks see
 * inside through the log: clear it before a call, then read jointCalls to learn the lengths and
 * tokens the manager passed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::JointAnswer;
using parlune::testing::JointCall;
using parlune::testing::ScriptedTdtModels;
using parlune::testing::TempDir;
// The vocabulary fills ids 0 to 8191, so blank is the first id past it and the previous token a
// fresh state shows the joint.
constexpr int kBlank = 8192;

Vocabulary testVocabulary() {
  Vocabulary v;
  // Every id gets a distinct word so any emitted id decodes. Ids 500, 501, 502 and 7883 carry the
  // pieces the text tests expect.
  for (int i = 0; i < 8192; ++i) v[i] = "\u2581t" + std::to_string(i);
  v[500] = "\u2581Hello";
  v[501] = ",";
  v[502] = "\u2581world";
  v[7883] = ".";
  return v;
}

class AsrManagerTest : public ::testing::Test {
 protected:
  // models_ writes its scripted models under the fixture's temporary directory.
  AsrManagerTest() : models_(dir_.path()) {}

  std::unique_ptr<AsrManager> loadedManager(AsrModelVersion version = AsrModelVersion::v3) {
    auto manager = std::make_unique<AsrManager>();
    manager->loadModels(models_.models(testVocabulary(), version));
    return manager;
  }

  // The audio length the preprocessor was told, as the joint saw it.
  float audioLengthSeen() const {
    auto calls = models_.jointCalls();
    // -1 means the joint was never called.
    return calls.empty() ? -1 : calls.front().audioLength;
  }

  TempDir dir_;
  ScriptedTdtModels models_;
};

// Before loadModels, transcribe fails with notInitialized and the exact message checked below.
TEST_F(AsrManagerTest, ReadinessAndMinimumLength) {
  AsrManager manager;
  TdtDecoderState state(2);
  std::vector<float> audio(16000, 0.0f);
  try {
    manager.transcribe(audio, state);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    EXPECT_STREQ(e.what(), "AsrManager not initialized. Call initialize() first.");
  }
  manager.loadModels(models_.models(testVocabulary()));
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_NO_THROW(manager.transcribe(audio, state));

  // 4799 samples is one short of 4800, which is 0.3 s at 16 kHz and the least length accepted.
  std::vector<float> short4799(4799, 0.1f);
  try {
    manager.transcribe(short4799, state);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  std::vector<float> exact(4800, 0.0f);
  TdtDecoderState fresh(2);
  EXPECT_DOUBLE_EQ(manager.transcribe(exact, fresh).duration, 0.3);

  // reset keeps the models loaded; only cleanup makes the manager unavailable, so transcribe fails
  // again.
  manager.reset();
  EXPECT_TRUE(manager.isAvailable());
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_THROW(manager.transcribe(audio, state), ASRError);
}

TEST_F(AsrManagerTest, ShortRecordingsPaddedToTheMinimumAreTranscribed) {
  // The dictation road accepts 0.2 s; padded with silence it reaches the recognizer's 0.3 s.
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  // Padding appends zeros after the original 3200 samples to reach 4800. Input already at or above
  // the minimum keeps its length.
  std::vector<float> padded = paddedToRecognizerMinimum(std::vector<float>(3200, 0.2f));
  ASSERT_EQ(padded.size(), 4800u);
  EXPECT_EQ(padded[3199], 0.2f);
  EXPECT_EQ(padded[3200], 0.0f);
  EXPECT_EQ(paddedToRecognizerMinimum(std::vector<float>(6000, 0.1f)).size(), 6000u);
  TdtDecoderState state(2);
  EXPECT_NO_THROW(manager.transcribe(padded, state));
}

TEST_F(AsrManagerTest, WindowPaddingAndActualLength) {
  struct Case {
    int64_t samples;
    float actualLength;
  };
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  // Lengths round up to a multiple of 1280: 4800 becomes 5120 (4 × 1280) and 16000 becomes 16640
  // (13 × 1280). 239360 is already 187 × 1280, and longer windows such as 239361 are not padded.
  for (const Case& c : {Case{4800, 5120}, Case{16000, 16640}, Case{239360, 239360}, Case{239361, 239361},
                        Case{240000, 240000}}) {
    models_.clearLog();
    TdtDecoderState state(2);
    ASRResult r = manager.transcribe(std::vector<float>(static_cast<size_t>(c.samples), 0.0f), state);
    EXPECT_EQ(audioLengthSeen(), c.actualLength) << c.samples;
    // Duration comes from the caller's sample count, not the padded length.
    EXPECT_DOUBLE_EQ(r.duration, static_cast<double>(c.samples) / 16000.0);
  }
}

TEST_F(AsrManagerTest, LongRecordingsLeaveTheStateAlone) {
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  auto stream = manager.transcriptionProgressStream();
  // One window does not touch the session; a long recording ends it.
  TdtDecoderState window(2);
  // 240000 samples fit one window, so the progress stream object stays the same.
  manager.transcribe(std::vector<float>(240000, 0.0f), window);
  EXPECT_EQ(stream, manager.transcriptionProgressStream());
  TdtDecoderState state(2);
  state.timeJump = 3;
  // 240001 samples exceed one window and take the chunked route.
  EXPECT_NO_THROW(manager.transcribe(std::vector<float>(240001, 0.0f), state));
  EXPECT_EQ(state.timeJump, 3);  // chunks decode from states of their own
  // The progress stream reports 0.0 first and ends at 1.0.
  EXPECT_EQ(stream->next(), 0.0);
  std::optional<double> last;
  while (auto v = stream->next()) last = v;
  EXPECT_EQ(last, 1.0);
  EXPECT_NE(stream, manager.transcriptionProgressStream());  // the next long one opens a new session
}

TEST_F(AsrManagerTest, FilesAboveTheStreamingThresholdGoDiskBacked) {
  // 6000 samples at 16 kHz: read whole it is one window; disk-backed it takes the chunked road.
  std::vector<float> samples(6000, 0.0f);
  auto bytes = AudioWAV::data(samples, 16000, false);
  const auto path = dir_ / "short.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  struct Case {
    bool streaming;
    int64_t threshold;
    bool chunked;
  };
  // With streaming on, 6000 samples above a threshold of 5999 take the chunked disk-backed route.
  // A 480000 threshold, or streaming off, reads the file whole. Every case reports 0.375 s.
  for (const Case& c : {Case{true, 480000, false}, Case{true, 5999, true}, Case{false, 5999, false}}) {
    ASRConfig::Options o;
    o.streamingEnabled = c.streaming;
    o.streamingThreshold = c.threshold;
    AsrManager manager{ASRConfig(o)};
    manager.loadModels(models_.models(testVocabulary()));
    TdtDecoderState state(2);
    if (c.chunked) {
      state.timeJump = 3;
      EXPECT_DOUBLE_EQ(manager.transcribe(path, state).duration, 6000.0 / 16000.0) << c.threshold;
      EXPECT_EQ(state.timeJump, 3) << "the chunked road leaves the caller's state alone";
    } else {
      EXPECT_DOUBLE_EQ(manager.transcribe(path, state).duration, 6000.0 / 16000.0) << c.threshold;
    }
  }
  AsrManager empty;
  TdtDecoderState state(2);
  // Without loaded models, the disk-backed entry point throws as well.
  EXPECT_THROW(empty.transcribeDiskBacked(path, state), ASRError);
}

TEST_F(AsrManagerTest, SilenceGivesAnEmptyResult) {
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  TdtDecoderState state(2);
  ASRResult r = manager.transcribe(std::vector<float>(16000, 0.0f), state, Language::english);
  EXPECT_EQ(r.text, "");
  // Silence yields empty text and a confidence of 0.1. It also gives a present but empty timing
  // list and none of the optional metrics or CTC term fields.
  EXPECT_FLOAT_EQ(r.confidence, 0.1f);
  EXPECT_DOUBLE_EQ(r.duration, 1.0);
  ASSERT_TRUE(r.tokenTimings.has_value());
  EXPECT_TRUE(r.tokenTimings->empty());
  EXPECT_FALSE(r.performanceMetrics || r.ctcDetectedTerms || r.ctcAppliedTerms);
}

TEST_F(AsrManagerTest, TokensBecomeTextTimingsAndConfidence) {
  // Scripts the joint to emit 500, 501 and 502 at frames 10, 12 and 13.
  models_.answer(10, {500, 0.9f, 2});
  models_.answer(12, 500, {501, 0.7f, 1});
  models_.answer(13, 501, {502, 0.8f, 1});
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  TdtDecoderState state(2);
  ASRResult r = manager.transcribe(std::vector<float>(32000, 0.0f), state, Language::english);
  // The word marker becomes a space and the leading one is trimmed, while "," attaches to the word
  // before it.
  EXPECT_EQ(r.text, "Hello, world");
  // Confidence is the mean of the three token confidences, 0.8.
  EXPECT_NEAR(r.confidence, (0.9f + 0.7f + 0.8f) / 3, 1e-6);
  ASSERT_EQ(r.tokenTimings->size(), 3u);
  EXPECT_EQ((*r.tokenTimings)[0].token, " Hello");
  EXPECT_NEAR((*r.tokenTimings)[0].startTime, 0.72, 1e-9);  // frame 10, one frame of emission delay
  // Each encoder frame is 0.08 s (160 × 8 samples at 16 kHz), so the start is 0.72 = 9 × 0.08 and
  // the end is 0.88 = 11 × 0.08.
  EXPECT_NEAR((*r.tokenTimings)[0].endTime, 0.88, 1e-9);
  // The state keeps the last emitted token for the next call.
  EXPECT_EQ(state.lastToken, 502);

  // The same state carries the prediction network into the next call; a fresh one starts over.
  models_.clearLog();
  models_.clearAnswers();
  manager.transcribe(std::vector<float>(32000, 0.0f), state);
  EXPECT_EQ(models_.jointCalls().front().lastToken, 502);
  models_.clearLog();
  TdtDecoderState fresh(2);
  manager.transcribe(std::vector<float>(32000, 0.0f), fresh);
  // A fresh state starts the joint from the blank id.
  EXPECT_EQ(models_.jointCalls().front().lastToken, kBlank);
}

TEST_F(AsrManagerTest, EmptyDecodeRecovery) {
  // Speech-level audio (RMS 0.01) that only decodes when the preprocessor is told the full window.
  const std::vector<float> speech(48000, 0.01f);
  struct Case {
    const char* name;
    AsrModelVersion version;
    float credibleAudioLength;  // the audio length under which the joint emits
    std::string text;
    size_t passes;
  };
  // preprocessorFull succeeds on the third pass, after actual and encoderFull, and trimmedTail,
  // told 44800 for 48000, on the fourth. With no credible length, actual plus the five recovery
  // policies make six passes. v2 stops after the first.
  const std::vector<Case> cases = {
      {"v3 recovered under preprocessorFull", AsrModelVersion::v3, 240000, "Hello world", 3},
      {"v3 recovered under trimmedTail", AsrModelVersion::v3, 44800, "Hello world", 4},
      {"v3 with no credible attempt keeps the empty result", AsrModelVersion::v3, -1, "", 6},
      {"v2 never recovers", AsrModelVersion::v2, 240000, "", 1},
  };
  for (const auto& c : cases) {
    const bool v2 = c.version == AsrModelVersion::v2;
    // Each case gets its own directory, and v2 uses blank 1024.
    ScriptedTdtModels models(dir_.path() / c.name, {.blankId = v2 ? 1024 : kBlank});
    const int blank = v2 ? 1024 : kBlank;
    // The counter is held by shared pointer, so every copy of the rule updates the same count the
    // test reads.
    auto passes = std::make_shared<int>(0);
    models.setRule([c, blank, passes](const JointCall& call) {
      // A pass starts at frame 0 with the blank as previous token, so this counts decode attempts.
      if (call.frame == 0 && call.lastToken == blank) ++*passes;
      // Only an attempt told the credible audio length can emit anything; every other attempt
      // answers blank.
      if (call.audioLength != c.credibleAudioLength) return JointAnswer{blank, 1.0f, 1};
      if (call.frame == 2) return JointAnswer{500, 0.9f, 1};
      if (call.frame == 5) return JointAnswer{502, 0.8f, 1};
      return JointAnswer{blank, 1.0f, 1};
    });
    AsrManager manager;
    manager.loadModels(models.models(testVocabulary(), c.version));
    TdtDecoderState state(2);
    ASRResult r = manager.transcribe(speech, state);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(static_cast<size_t>(*passes), c.passes) << c.name;
    if (!c.text.empty()) {
      // The caller's state is the successful attempt's: primed, then two tokens fed.
      EXPECT_EQ(state.hiddenState.value(0), 3.0) << c.name;
      EXPECT_EQ(state.lastToken, 502) << c.name;
    }
  }
}

TEST_F(AsrManagerTest, SuppressedTokensSkipTheRecovery) {
  models_.answer(2, {500, 0.9f, 1});
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  TdtDecoderState state(2);
  std::vector<float> window(240000, 0.0f);
  // Only the first 48000 samples carry speech-level signal; the rest of the 240000-sample window
  // is zero.
  std::fill(window.begin(), window.begin() + 48000, 0.01f);
  AsrManager::InferenceOptions o;
  o.originalLength = 48000;
  o.isLastChunk = true;
  // A token found at frame 2, before global frame 10, is held back. Token 500 therefore lands in
  // suppressedTokens and ySequence stays empty.
  o.emitTokensAfterGlobalFrame = 10;
  auto result = manager.executeMLInferenceWithTimings(window, state, o);
  EXPECT_TRUE(result.hypothesis.ySequence.empty());
  EXPECT_EQ(result.hypothesis.suppressedTokens, std::vector<int>{500});
  EXPECT_EQ(result.encoderSequenceLength, 38);  // ceil(48000 / 160 / 8)
  // Every joint call saw 48000, so the suppressed token kept any recovery pass from running.
  for (const auto& call : models_.jointCalls()) EXPECT_EQ(call.audioLength, 48000);
}

TEST_F(AsrManagerTest, TrimmedTailLengths) {
  struct Case {
    int64_t length;
    float told;
    int frames;
  };
  // The told lengths are 96000 (75 × 1280) and 32000 (25 × 1280). The trimmedTail pass must reach
  // exactly frame 74 or 24, and no further.
  for (const Case& c : {Case{100000, 96000, 75}, Case{33000, 32000, 25}}) {
    ScriptedTdtModels models(dir_.path() / std::to_string(c.length));
    AsrManager manager;
    manager.loadModels(models.models(testVocabulary()));
    std::vector<float> window(240000, 0.5f);
    // Run one pass under trimmedTail through the recovery: the first pass emits nothing and
    // nothing is credible, so every policy runs; pick the trimmedTail pass from the log.
    TdtDecoderState state(2);
    AsrManager::InferenceOptions o;
    o.originalLength = c.length;
    o.isLastChunk = false;
    manager.executeMLInferenceWithTimings(window, state, o);
    int maxFrame = -1;
    bool seen = false;
    for (const auto& call : models.jointCalls()) {
      // A call belongs to the trimmedTail pass when both its audio length and its mel length,
      // floor(told / 160), match.
      if (call.audioLength == c.told && call.melLength == std::floor(c.told / 160)) {
        seen = true;
        maxFrame = std::max(maxFrame, call.frame);
      }
    }
    EXPECT_TRUE(seen) << c.length;
    EXPECT_EQ(maxFrame, c.frames - 1) << c.length;
  }
}

TEST(AsrManagerStatics, PolicyTextsGateCredibilityAndAlignment) {
  using P = AsrManager::InferenceLengthPolicy;
  EXPECT_EQ(P{}.description(), "actual");
  EXPECT_EQ(P{P::encoderFull}.description(), "encoderFull");
  // Flags combine with |. Descriptions list them in a fixed order, encoderFull, preprocessorFull,
  // trimmedTail, whatever order they were joined in. P{7} sets all three.
  EXPECT_EQ(P{P::trimmedTail | P::encoderFull}.description(), "encoderFull+trimmedTail");
  EXPECT_EQ(P{7}.description(), "encoderFull+preprocessorFull+trimmedTail");
  std::vector<std::string> order;
  // This is the order recovery tries after the actual-length pass.
  for (const auto& p : AsrManager::emptyDecodeRecoveryPolicies()) order.push_back(p.description());
  EXPECT_EQ(order, (std::vector<std::string>{"encoderFull", "preprocessorFull", "trimmedTail",
                                             "encoderFull+trimmedTail", "preprocessorFull+trimmedTail"}));

  struct Gate {
    std::vector<float> samples;
    int64_t actual;
    bool expected;
  };
  // Recovery needs at least 32000 samples (2 s) of actual audio, and a level of 0.004 passes where
  // 0.002 does not. The last case shows the actual length, 20000, decides rather than the
  // 240000-sample buffer.
  for (const Gate& g : {Gate{std::vector<float>(31999, 0.5f), 31999, false}, Gate{std::vector<float>(32000, 0.004f), 32000, true},
                        Gate{std::vector<float>(32000, 0.002f), 32000, false},
                        Gate{std::vector<float>(240000, 0.5f), 20000, false}}) {
    EXPECT_EQ(AsrManager::shouldRecoverEmptyDecode(g.samples, g.actual), g.expected) << g.samples.size();
  }

  auto hypothesis = [](std::vector<float> confidences) {
    TdtHypothesis h;
    h.tokenConfidences = confidences;
    h.ySequence.assign(confidences.size(), 1);
    return h;
  };
  // One token is not credible even at confidence 1.0. Two at 0.7 are credible, but a 0.4 beside a
  // 0.9 is not.
  EXPECT_FALSE(AsrManager::recoveryIsCredible(hypothesis({1.0f})));
  EXPECT_TRUE(AsrManager::recoveryIsCredible(hypothesis({0.7f, 0.7f})));
  EXPECT_FALSE(AsrManager::recoveryIsCredible(hypothesis({0.9f, 0.4f})));

  AsrManager manager;
  // With padding on, 1000 samples become 1280, with zeros after the original. 2560 is already
  // aligned, and 187 × 1280 + 1 keeps its length. With padding off, 1000 stays 1000.
  auto a = manager.frameAlignedAudio(std::vector<float>(1000, 1.0f), true);
  EXPECT_EQ(a.frameAlignedLength, 1280);
  EXPECT_EQ(a.samples.size(), 1280u);
  EXPECT_EQ(a.samples[1000], 0.0f);
  EXPECT_EQ(manager.frameAlignedAudio(std::vector<float>(2560, 1.0f), true).frameAlignedLength, 2560);
  EXPECT_EQ(manager.frameAlignedAudio(std::vector<float>(187 * 1280 + 1, 1.0f), true).frameAlignedLength,
            187 * 1280 + 1);
  EXPECT_EQ(manager.frameAlignedAudio(std::vector<float>(1000, 1.0f), false).samples.size(), 1000u);
}

TEST_F(AsrManagerTest, TextLayersAndAvailability) {
  auto managerPtr = loadedManager();
  AsrManager& manager = *managerPtr;
  EXPECT_EQ(manager.convertTokensToText({}), "");
  EXPECT_EQ(manager.convertTokensToText({500, 501, 502}), "Hello, world");
  // The unknown id 9999 is dropped, leaving the two words joined by their marker space.
  EXPECT_EQ(manager.convertTokensToText({500, 9999, 502}), "Hello world");
  // Only 7883 (".") counts as punctuation here, not 501 (",").
  EXPECT_EQ(manager.punctuationTokenIds(), std::unordered_set<int>{7883});
  // v3 reports two decoder layers. The fused tdtCtc110m set reports one and is available with no
  // separate encoder, while a v3 set without an encoder is not.
  EXPECT_EQ(manager.decoderLayerCount(), 2);

  AsrModels fused = models_.models(testVocabulary(), AsrModelVersion::tdtCtc110m);
  fused.encoder = nullptr;
  AsrManager fusedManager;
  fusedManager.loadModels(fused);
  EXPECT_TRUE(fusedManager.isAvailable());
  EXPECT_EQ(fusedManager.decoderLayerCount(), 1);
  AsrModels noEncoder = models_.models(testVocabulary());
  noEncoder.encoder = nullptr;
  AsrManager incomplete;
  incomplete.loadModels(noEncoder);
  EXPECT_FALSE(incomplete.isAvailable());
}

TEST_F(AsrManagerTest, EncoderOutputErrorTexts) {
  using parlune::testing::ScriptedModel;
  constexpr auto F32 = platform::MultiArrayDataType::Float32;
  constexpr auto I32 = platform::MultiArrayDataType::Int32;
  struct Case {
    const char* name;
    parlune::testing::ScriptedFeature output;
    platform::MultiArray value;
    const char* message;
  };
  // A missing encoder output and a missing length output give different messages, each prefixed
  // "ASR processing failed: ".
  const std::vector<Case> cases = {
      {"no encoder", {"encoder_length", I32, "1"}, platform::MultiArray({1}, I32),
       "ASR processing failed: Invalid encoder output"},
      {"no length", {"encoder", F32, "1x1024x4"}, platform::MultiArray({1, 1024, 4}, F32),
       "ASR processing failed: Invalid encoder output length"},
  };
  for (const auto& c : cases) {
    // The replacement encoder returns only the one output its case names.
    ScriptedModel encoder(dir_ / (std::string(c.name) + ".mlmodelc"),
                          {.inputs = {{"mel", F32, "1x2x1..3000"}, {"mel_length", I32, "1"}}, .outputs = {c.output}},
                          [c](const platform::ScriptedCall&) { return ScriptedModel::Outputs{{c.output.name, c.value}}; });
    AsrModels set = models_.models(testVocabulary());
    set.encoder = encoder.load();
    AsrManager manager;
    manager.loadModels(set);
    TdtDecoderState state(2);
    try {
      manager.transcribe(std::vector<float>(16000, 0.0f), state);
      ADD_FAILURE() << c.name;
    } catch (const ASRError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST_F(AsrManagerTest, EncoderInputAssembly) {
  platform::DictionaryFeatureProvider output({{"mel", platform::MultiArray({1, 2, 4}, platform::MultiArrayDataType::Float32)}});
  platform::DictionaryFeatureProvider original(
      {{"audio_signal", platform::MultiArray({1, 4}, platform::MultiArrayDataType::Float32)},
       {"mel_length", platform::MultiArray({1}, platform::MultiArrayDataType::Int32)}});
  // mel comes from the preprocessor output and mel_length from the original features; audio_signal
  // is not carried over.
  auto input = AsrManager::prepareEncoderInput(*models_.encoder(), output, original);
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
  platform::DictionaryFeatureProvider empty;
  try {
    AsrManager::prepareEncoderInput(*models_.encoder(), output, empty);
    FAIL() << "no error";
  } catch (const ASRError& e) {
    // The message lists what the output offered and what the fallback offered, which is empty
    // here.
    EXPECT_STREQ(e.what(),
                 "ASR processing failed: Missing required encoder input: mel_length. Available inputs: mel, "
                 "fallback inputs: ");
  }
  // declaringFullMelLength sets mel_length to the mel array's last dimension, which is 4 for shape
  // {1, 2, 4}.
  auto full = AsrManager::declaringFullMelLength(input);
  EXPECT_EQ(full.multiArray("mel_length")->value(0), 4.0);
}

}  // namespace
}  // namespace sonalith
