// The unified recognizers on the generated model set through ONNX Runtime: random word-and-pause
// recordings come out as their truth at every latency and offline.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/ASR/Parakeet/Unified/UnifiedTimeline.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using namespace parlune::testing::unified;
using parlune::testing::streaming::monoBuffer;
using parlune::testing::streaming::randomMonoBuffers;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
namespace fs = std::filesystem;

// The three counts go in this order to UnifiedConfig::standard and are counted in frames: round 1
// below builds a recording of chunk * 12 + right frames from them.
struct Latency {
  int64_t left, chunk, right;
};
// Each latency runs the whole suite once, under the name the instantiation lambda builds, such as
// l70_7_1.
const Latency kLatencies[] = {{70, 13, 13}, {70, 7, 7}, {70, 2, 2}, {70, 7, 1}};

// Passes only if the call throws an ASRError of kind notInitialized. Returning normally records a
// failure, and any other exception escapes and fails the test.
void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "ran without models";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
}

// Each truth word once, at its onset frame, with the joint's probability for its token.
void expectTimingsOfTruth(const std::vector<TokenTiming>& timings, const Recording& r) {
  // Asserting the count first stops the loop from indexing past either list.
  ASSERT_EQ(timings.size(), r.bursts.size());
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const auto& word = words().words[r.bursts[i].word];
    EXPECT_EQ(timings[i].tokenId, word.id);
    // A frame is 0.08 s, so a word whose burst starts at frame 10 must start at 0.8 s.
    EXPECT_NEAR(timings[i].startTime, double(r.bursts[i].frame) * 0.08, 1e-9) << i;
    EXPECT_LE(timings[i].startTime, timings[i].endTime);
    if (i > 0) {
      // Consecutive words may touch but must not overlap.
      EXPECT_LE(timings[i - 1].endTime, timings[i].startTime);
    }
    // The generated joint's probability is 0.5 + id / 2048, the same coding the decoder test
    // expects. For example, token 17 gives about 0.5083.
    EXPECT_FLOAT_EQ(timings[i].confidence, 0.5f + float(word.id) / 2048.0f);
  }
}

// Parameterised over Latency so every test below runs at each entry of kLatencies.
class UnifiedStreamingTruth : public ::testing::TestWithParam<Latency> {};

TEST_P(UnifiedStreamingTruth, RandomRecordingsInRandomBuffersComeOutAsTheTruth) {
  const auto [left, chunk, right] = GetParam();
  StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(left, chunk, right));
  // Before loadModels, both processing and finish must refuse with notInitialized.
  expectNotInitialized([&] { manager.processBufferedAudio(); });
  expectNotInitialized([&] { manager.finish(); });
  manager.loadModels(modelFolder());
  std::vector<std::string> partials;
  manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // The seed depends on the latency, so each instance gets its own fixed recordings: 70_13_13 uses
  // 1313 and 70_7_1 uses 701.
  std::mt19937 rng(static_cast<unsigned>(chunk * 100 + right));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 1 ends exactly on a step, so finish() only releases the held-back frames.
    const int64_t frames = round == 1 ? chunk * 12 + right : 90 + round * 150;
    const auto recording = randomRecording(rng, frames);
    std::vector<TokenTiming> timings;
    // Timings are drained after every processing call, so the list gathered across buffers must
    // still equal the truth with nothing repeated.
    for (const auto& buffer : randomMonoBuffers(recording.samples, rng)) {
      manager.appendAudio(buffer);
      manager.processBufferedAudio();
      const auto taken = manager.consumeTokenTimings();
      timings.insert(timings.end(), taken.begin(), taken.end());
    }
    // finish must decode at least one more chunk even in round 1, where the audio ends exactly on
    // a step.
    const auto chunksBefore = manager.processedChunks();
    const std::string text = manager.finish();
    EXPECT_GT(manager.processedChunks(), chunksBefore);  // the flush window runs
    EXPECT_EQ(text, recording.text());
    EXPECT_EQ(manager.getPartialTranscript(), text);
    // A second finish returns the same text and decodes no further chunk.
    const auto chunksAfter = manager.processedChunks();
    EXPECT_EQ(manager.finish(), text);
    EXPECT_EQ(manager.processedChunks(), chunksAfter);
    const auto taken = manager.consumeTokenTimings();
    timings.insert(timings.end(), taken.begin(), taken.end());
    // consumeTokenTimings hands each timing out once; a second call right after is empty.
    EXPECT_TRUE(manager.consumeTokenTimings().empty());
    expectTimingsOfTruth(timings, recording);
    // One accumulated token per burst, matching the one-token-per-word truth.
    EXPECT_EQ(manager.accumulatedTokenIds().size(), recording.bursts.size());
    // The last partial is checked only when the recording has bursts.
    if (!recording.bursts.empty()) {
      ASSERT_FALSE(partials.empty());
      EXPECT_EQ(partials.back(), text);
    }
    // reset lets the same loaded manager start the next round. The transcript must read empty, and
    // the local partials are cleared to match.
    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    partials.clear();
  }
}

// Everything is appended in one buffer and only finish decodes it. Word start times must still
// land on burst frames at 0.08 s each.
TEST_P(UnifiedStreamingTruth, WordTimingsFollowTheWords) {
  const auto [left, chunk, right] = GetParam();
  StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(left, chunk, right));
  manager.loadModels(modelFolder());
  std::mt19937 rng(7);
  const auto recording = randomRecording(rng, 120);
  manager.appendAudio(monoBuffer(recording.samples.data(), recording.samples.size()));
  manager.finish();
  const auto words = manager.consumeWordTimings();
  ASSERT_EQ(words.size(), recording.bursts.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    EXPECT_NEAR(words[i].startTime, double(recording.bursts[i].frame) * 0.08, 1e-9);
  // Word timings are drained like token timings.
  EXPECT_TRUE(manager.consumeWordTimings().empty());
}

// The lambda turns each Latency into a test name, for example l70_13_13.
INSTANTIATE_TEST_SUITE_P(Latencies, UnifiedStreamingTruth, ::testing::ValuesIn(kLatencies),
                         [](const auto& info) {
                           return "l" + std::to_string(info.param.left) + "_" + std::to_string(info.param.chunk) +
                                  "_" + std::to_string(info.param.right);
                         });

// Audio appended on another thread while windows are decoded (read in place from the stream's
// samples) comes out as the truth: appends during a window's mel wait and keep their order.
TEST(UnifiedStreaming, AudioAppendedWhileDecodingComesOutAsTheTruth) {
  // A second thread appends while this one decodes, exercising appendAudio against
  // processBufferedAudio on the same stream.
  StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 7, 7));
  manager.loadModels(modelFolder());
  std::mt19937 rng(77);
  const auto recording = randomRecording(rng, 400);
  const auto buffers = randomMonoBuffers(recording.samples, rng);
  // The atomic flag ends the decoding loop once every buffer is appended. Anything still buffered
  // then is decoded by finish after the join.
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (const auto& buffer : buffers) manager.appendAudio(buffer);
    fed = true;
  });
  while (!fed) manager.processBufferedAudio();
  feeder.join();
  EXPECT_EQ(manager.finish(), recording.text());
}

TEST(UnifiedStreaming, StreamWithoutAudioOrWithSilenceOnly) {
  StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 7, 7));
  // 1120 ms is 14 frames of 0.08 s, which is the chunk plus right frames of this configuration.
  EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (1120ms)");
  manager.loadModels(modelFolder());
  int calls = 0;
  manager.setPartialTranscriptCallback([&](const std::string&) { ++calls; });
  // finish with no audio returns empty text and runs no chunk.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.processedChunks(), 0);
  manager.reset();
  // 17919 samples is one short of 17920, which at 16 kHz is the 1.12 s of chunk plus right frames.
  // No chunk runs until the single sample below completes it.
  const std::vector<float> silence(17919, 0.0f);
  manager.appendAudio(monoBuffer(silence.data(), silence.size()));
  manager.processBufferedAudio();
  EXPECT_EQ(manager.processedChunks(), 0);
  const std::vector<float> one(1, 0.0f);
  manager.appendAudio(monoBuffer(one.data(), one.size()));
  manager.processBufferedAudio();
  EXPECT_EQ(manager.processedChunks(), 1);
  EXPECT_EQ(manager.finish(), "");
  // Silence yields no text, so the partial callback never fires, not even through finish.
  EXPECT_EQ(calls, 0);
}

// cleanup unloads the models, so processing throws notInitialized; after reloading, the same
// manager transcribes the truth again.
TEST(UnifiedStreaming, CleanupUnloadsAndKeepsTheCallback) {
  StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 2, 2));
  manager.loadModels(modelFolder());
  manager.cleanup();
  expectNotInitialized([&] { manager.processBufferedAudio(); });
  manager.loadModels(modelFolder());
  std::mt19937 rng(3);
  const auto recording = randomRecording(rng, 60);
  manager.appendAudio(monoBuffer(recording.samples.data(), recording.samples.size()));
  EXPECT_EQ(manager.finish(), recording.text());
}

// The partial callback of both unified recognizers may call every setter of its manager; the
// decoding call returns and the setting holds afterwards.
TEST(UnifiedStreaming, APartialCallbackMayCallEverySetter) {
  // Loaded once and shared, because every setter case may configure boosting with it.
  static const CtcModels ctc = CtcModels::loadDirect(testing::ctcSet(), CtcModelVariant::ctc110m);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("Parlunex", std::nullopt, std::nullopt, std::nullopt,
                                CtcTokenizer::load(testing::ctcSet()).encode("Parlunex"));
  // The generic lambda serves both manager types. processedChunks is passed in because the offline
  // manager is checked with a constant 0.
  const auto check = [&](auto& m, auto processedChunks) {
    struct Setter {
      const char* name;
      std::function<void()> call;
      std::function<void()> check;
    };
    // Each setter runs from inside the first partial callback, and its check then verifies that
    // the setting held after the decoding call returned.
    const std::vector<Setter> setters = {
        {"setPartialTranscriptCallback", [&] { m.setPartialTranscriptCallback(nullptr); }, [] {}},
        {"reset", [&] { m.reset(); }, [&] { EXPECT_EQ(processedChunks(), 0); }},
        {"configureVocabularyBoosting", [&] { m.configureVocabularyBoosting(vocabulary, ctc); }, [] {}},
        {"loadModels", [&] { m.loadModels(modelFolder()); }, [] {}},
    };
    std::mt19937 rng(11);
    const auto recording = randomRecording(rng, 90);
    for (const auto& setter : setters) {
      for (const bool finishing : {false, true}) {
        SCOPED_TRACE(std::string(m.displayName()) + ", " + setter.name + (finishing ? " in finish" : " in process"));
        // Each case starts from a reset manager, so what a previous setter changed does not carry
        // over.
        m.reset();
        int calls = 0;
        m.setPartialTranscriptCallback([&](const std::string&) {
          // The setter runs only on the first callback, so a reentrant reset or reload happens
          // once rather than on every partial.
          if (calls++ == 0) setter.call();
        });
        m.appendAudio(monoBuffer(recording.samples.data(), recording.samples.size()));
        if (finishing) {
          m.finish();
        } else {
          // The second processing call runs after the setter has acted inside the first one.
          m.processBufferedAudio();
          m.processBufferedAudio();
        }
        // The offline manager, whose display name contains "offline", emits its partial only at
        // finish (see the offline test below), so its processing-only cases are not checked.
        if (finishing || m.displayName().find("offline") == std::string::npos) {
          EXPECT_GE(calls, 1);
          setter.check();
        }
      }
    }
  };
  StreamingUnifiedAsrManager streaming(std::nullopt, UnifiedConfig::standard(70, 2, 2));
  streaming.loadModels(modelFolder());
  check(streaming, [&] { return streaming.processedChunks(); });
  UnifiedAsrManager offline;
  offline.loadModels(modelFolder());
  check(offline, [] { return 0; });
}

// The generated joint behind a scripted one that fails when it would emit the third word: the
// failed window is run again by the next call, so its frames are neither lost nor decoded twice.
TEST(UnifiedStreaming, AFailedWindowRunsAgain) {
  const auto config = UnifiedConfig::standard(70, 7, 7);
  const TempDir dir;
  // The model set is copied so the joint can be replaced in the copy without touching the shared
  // folder.
  for (const auto& entry : fs::directory_iterator(modelFolder()))
    fs::copy(entry.path(), dir.path() / entry.path().filename(), fs::copy_options::recursive);
  const std::string jointFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
  // The real joint is loaded from the original folder before the copy is removed, so the scripted
  // model can forward to it.
  const auto real = platform::Model::load(modelFolder() / jointFile);
  fs::remove_all(dir.path() / jointFile);
  int emitted = 0;
  // This wrapper forwards each call to the real joint. It throws when the real joint is about to
  // emit the third non-blank token; 1024 is blank, as the reset check in the decoder test shows.
  ScriptedModel joint(dir.path() / jointFile,
                      {.inputs = {{"encoder_step", platform::MultiArrayDataType::Float32, "1x4x1"},
                                  {"decoder_step", platform::MultiArrayDataType::Float32, "1x2x1"}},
                       .outputs = {{"token_id", platform::MultiArrayDataType::Int32, "1"},
                                   {"token_prob", platform::MultiArrayDataType::Float32, "1"}}},
                      [&](const platform::ScriptedCall& call) {
                        platform::DictionaryFeatureProvider in;
                        for (const auto& [name, value] : call.inputs) in.set(name, value);
                        const auto out = real->prediction(in);
                        const auto token = *out.multiArray("token_id");
                        // The counter keeps rising past 3, so only one call fails and the rerun
                        // window decodes normally.
                        if (token.value(0) != 1024 && ++emitted == 3) throw std::runtime_error("joint busy");
                        return ScriptedModel::Outputs{{"token_id", token}, {"token_prob", *out.multiArray("token_prob")}};
                      });
  StreamingUnifiedAsrManager manager(std::nullopt, config);
  manager.loadModels(dir.path());
  std::mt19937 rng(21);
  const auto recording = randomRecording(rng, 200);
  ASSERT_GE(recording.bursts.size(), 4u);
  const auto buffers = randomMonoBuffers(recording.samples, rng);
  bool failed = false;
  for (const auto& buffer : buffers) {
    manager.appendAudio(buffer);
    // The failure is caught so feeding continues. The next processing call must rerun the failed
    // window.
    try {
      manager.processBufferedAudio();
    } catch (const std::exception&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  // Matching text and timings show the failed window's frames were neither dropped nor emitted
  // twice.
  EXPECT_EQ(manager.finish(), recording.text());
  expectTimingsOfTruth(manager.consumeTokenTimings(), recording);
}

// The decoder test drives UnifiedRnntDecoder directly, without a manager.
TEST(UnifiedRnntDecoder, SplitCallsDecodeAsOne) {
  const auto config = UnifiedConfig::standard(70, 7, 7);
  const auto decoderModel = platform::Model::load(modelFolder() / "parakeet_unified_decoder.mlmodelc");
  const auto joint = platform::Model::load(modelFolder() / "parakeet_unified_joint_decision_single_step.mlmodelc");
  // Offers (token + 1) in feature 0: a word on frames 2 and 3 (heard once), another on 7, the first on 12.
  platform::MultiArray encoded({1, 4, 14}, platform::MultiArrayDataType::Float32);
  for (const auto& [frame, token] : std::vector<std::pair<int, float>>{{2, 17}, {3, 17}, {7, 205}, {12, 17}})
    encoded.data<float>()[frame] = token + 1;
  UnifiedRnntDecoder whole(decoderModel, joint, config), split(decoderModel, joint, config);
  // The arguments are start frame, end frame and a frame offset, so frame 2 is reported as 102.
  const auto once = whole.decode(encoded, 0, 14, 100);
  auto parts = split.decode(encoded, 0, 7, 100);
  // An empty range emits nothing and leaves the decoder state as it was.
  EXPECT_TRUE(split.decode(encoded, 7, 7, 100).empty());
  const auto rest = split.decode(encoded, 7, 14, 100);
  parts.insert(parts.end(), rest.begin(), rest.end());
  const std::vector<UnifiedRnntDecoder::Emission> expected{
      {17, 102, 0.5f + 17 / 2048.0f}, {205, 107, 0.5f + 205 / 2048.0f}, {17, 112, 0.5f + 17 / 2048.0f}};
  EXPECT_EQ(once, expected);
  EXPECT_EQ(parts, expected);
  // The last token carries across calls; this is why the split run hears frame 3's repeat of 17
  // only once.
  EXPECT_EQ(split.lastToken(), 17);
  split.reset();
  // reset returns the decoder to the blank token 1024.
  EXPECT_EQ(split.lastToken(), 1024);
  // From the blank state the offer on frame 3 is heard again.
  EXPECT_EQ(split.decode(encoded, 3, 4, 0), (std::vector<UnifiedRnntDecoder::Emission>{{17, 3, 0.5f + 17 / 2048.0f}}));
}

// A joint that never answers blank: the symbol limit moves the decoder on, ten tokens a frame.
TEST(UnifiedRnntDecoder, TheSymbolLimitEndsAFrame) {
  // The scripted joint answers token 5 whatever its input, so it never returns blank.
  const auto config = UnifiedConfig::standard(70, 7, 7);
  const TempDir dir;
  ScriptedModel joint(dir.path() / "joint.mlmodelc",
                      {.inputs = {{"encoder_step", platform::MultiArrayDataType::Float32, "1x4x1"},
                                  {"decoder_step", platform::MultiArrayDataType::Float32, "1x2x1"}},
                       .outputs = {{"token_id", platform::MultiArrayDataType::Int32, "1"}}},
                      [](const platform::ScriptedCall&) {
                        platform::MultiArray token({1}, platform::MultiArrayDataType::Int32);
                        token.data<int32_t>()[0] = 5;
                        return ScriptedModel::Outputs{{"token_id", token}};
                      });
  UnifiedRnntDecoder decoder(platform::Model::load(modelFolder() / "parakeet_unified_decoder.mlmodelc"),
                             platform::Model::load(dir.path() / "joint.mlmodelc"), config);
  // The contents of this array do not matter, because the joint ignores its inputs.
  const platform::MultiArray encoded({1, 4, 3}, platform::MultiArrayDataType::Float32);
  // Frames 1 and 2 with offset 40 give frames 41 and 42, and ten tokens each make 20 emissions.
  const auto emissions = decoder.decode(encoded, 1, 3, 40);
  ASSERT_EQ(emissions.size(), 20u);
  for (std::size_t i = 0; i < emissions.size(); ++i) {
    EXPECT_EQ(emissions[i].token, 5);
    EXPECT_EQ(emissions[i].frame, i < 10 ? 41 : 42);
    EXPECT_EQ(emissions[i].prob, 0.0f);  // no "token_prob" output
  }
  EXPECT_EQ(decoder.lastToken(), 5);
}

TEST(UnifiedOffline, RecordingsOfOneToFiveWindowsMergeToTheTruth) {
  UnifiedAsrManager manager;
  EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
  expectNotInitialized([&] { manager.transcribe(std::vector<float>(100, 0.0f)); });
  manager.loadModels(modelFolder());
  std::mt19937 rng(11);
  for (int windows = 1; windows <= 5; ++windows) {
    // Up to just below the next window start.
    const int64_t frames = 20 + (windows - 1) * 162 + std::uniform_int_distribution<int>(0, 140)(rng);
    const auto recording = randomRecording(rng, frames);
    SCOPED_TRACE(frames);
    // chunkStarts takes a sample count and returns one start per window.
    ASSERT_EQ(manager.layout().chunkStarts(frames * kFrame).size(), std::size_t(windows));
    const auto result = manager.transcribeWithTimings(recording.samples);
    EXPECT_EQ(result.text, recording.text());
    expectTimingsOfTruth(result.tokenTimings, recording);
    // Plain transcribe must give the same text as transcribeWithTimings.
    EXPECT_EQ(manager.transcribe(recording.samples), recording.text());
  }
}

TEST(UnifiedOffline, StreamingInterfaceTranscribesAtFinish) {
  UnifiedAsrManager manager;
  manager.loadModels(modelFolder());
  // With nothing buffered, finish returns empty text, and an empty input produces no timings.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_TRUE(manager.transcribeWithTimings({}).tokenTimings.empty());
  std::vector<std::string> partials;
  manager.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
  std::mt19937 rng(5);
  const auto recording = randomRecording(rng, 250);
  for (const auto& buffer : randomMonoBuffers(recording.samples, rng)) {
    manager.appendAudio(buffer);
    manager.processBufferedAudio();
  }
  // Processing calls alone leave the partial empty. finish transcribes the whole buffer, empties
  // it and fires the callback exactly once with the text.
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.finish(), recording.text());
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  EXPECT_EQ(manager.getPartialTranscript(), recording.text());
  EXPECT_EQ(partials, std::vector<std::string>{recording.text()});
  manager.reset();
  EXPECT_EQ(manager.getPartialTranscript(), "");
  // cleanup unloads the models, so finish then throws notInitialized.
  manager.cleanup();
  expectNotInitialized([&] { manager.finish(); });
}

}  // namespace
}  // namespace sonalith
