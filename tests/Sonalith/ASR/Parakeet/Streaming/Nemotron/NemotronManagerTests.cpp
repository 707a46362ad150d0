// The English cache-aware manager: its life cycle on the generated sets (ONNX Runtime), and the
// per-chunk pipeline's exact rules over scripted networks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>

#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using namespace parlune::testing::streaming;
using parlune::testing::arrayOf;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
using parlune::testing::testDataDir;
using platform::MultiArray;
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto I32 = platform::MultiArrayDataType::Int32;

// The generated sets, one folder per chunk length, under the test data.
fs::path nemotronFolder(const std::string& name) { return testDataDir() / "nemotron" / "nemotron-streaming" / name; }
// The word vocabulary that render() draws bursts from.
std::vector<Word> words() { return loadWords(testDataDir() / "nemotron" / "words.json"); }
// Samples in one chunk of the 560 ms set; the refusal message below names the same 8960.
constexpr std::size_t kChunk560 = 8960;

// Renders a recording's bursts into one mono buffer.
PcmBuffer audioOf(const Recording& r) {
  const auto audio = render(r, words());
  return monoBuffer(audio.data(), audio.size());
}

PcmBuffer silence(std::size_t samples) {
  std::vector<float> zeros(samples, 0.0f);
  return monoBuffer(zeros.data(), zeros.size());
}

// Passes only when the call throws an ASRError of kind notInitialized; a normal return is recorded
// as a failure.
void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "ran without models";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
}

// Before a load the display name shows 2240ms, even though the manager was built with ms560; after
// a load it follows the folder.
TEST(StreamingNemotronManager, BeforeLoadingAndAfterCleanup) {
  StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
  EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(manager.getPartialTranscript(), "");
  manager.appendAudio(silence(100));
  EXPECT_EQ(manager.bufferedSampleCount(), 100u);
  // process checks for models before taking the audio, so the buffer stays at 100 samples.
  expectNotInitialized([&] { manager.process(silence(40000)); });
  EXPECT_EQ(manager.bufferedSampleCount(), 100u);  // tested before converting
  expectNotInitialized([&] { manager.processBufferedAudio(); });
  expectNotInitialized([&] { manager.finish(); });

  manager.loadModels(nemotronFolder("560ms"));
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(manager.config().chunkSamples(), int64_t(kChunk560));
  EXPECT_EQ(manager.bufferedSampleCount(), 100u);  // loading keeps buffered audio
  manager.reset();
  // After cleanup the manager refuses work again but keeps the display name of the last load.
  manager.cleanup();
  expectNotInitialized([&] { manager.process(silence(10)); });
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");

  StreamingNemotronAsrManager builtIn;
  builtIn.loadModels(nemotronFolder("2240ms"));
  // The 2240 ms folder gives exactly the default config.
  EXPECT_EQ(builtIn.config(), NemotronStreamingConfig());
}

TEST(StreamingNemotronManager, ChunkLoopAndFinish) {
  StreamingNemotronAsrManager manager;
  manager.loadModels(nemotronFolder("560ms"));
  std::vector<std::string> partials;
  manager.setPartialCallback([&](const std::string& t) { partials.push_back(t); });

  // Two and a half chunks of silence: two chunks are decoded, 4480 samples stay buffered, and
  // there is no text.
  EXPECT_EQ(manager.process(silence(kChunk560 * 5 / 2)), "");
  EXPECT_EQ(manager.processedChunks(), 2);
  EXPECT_EQ(manager.bufferedSampleCount(), kChunk560 / 2);
  manager.reset();

  // Finishing an empty buffer gives empty text and no timings.
  auto [empty, none] = manager.finishWithTokenTimings();
  EXPECT_EQ(empty, "");
  EXPECT_TRUE(none.empty());
  manager.appendAudio(silence(1));
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.processedChunks(), 1);  // one sample padded to a whole chunk

  // Three chunks appended without processing, a word in each: finish decodes all of them.
  manager.reset();
  Recording r;
  // Burst k is word k, placed three to five frames into chunk k.
  for (std::size_t k = 0; k < 3; ++k)
    r.bursts.push_back({k, int64_t(k * kChunk560) + 3 * kFrame + kEdge, int64_t(k * kChunk560) + 5 * kFrame + kEdge});
  r.samples = 3 * int64_t(kChunk560);
  manager.appendAudio(audioOf(r));
  auto [text, timings] = manager.finishWithTokenTimings();
  EXPECT_EQ(text, "hello from parlune");
  EXPECT_EQ(manager.processedChunks(), 3);
  ASSERT_EQ(timings.size(), 3u);
  // Chunk 1 begins at encoder frame 7 and the word three frames in, so it starts at 10 × 0.08 s =
  // 0.8 s and ends one frame later.
  EXPECT_DOUBLE_EQ(timings[1].startTime, (7 + 3) * 0.08);
  EXPECT_DOUBLE_EQ(timings[1].endTime, (7 + 3) * 0.08 + 0.08);
  EXPECT_EQ(timings[1].token, "\u2581from");
  EXPECT_EQ(timings[1].confidence, 1.0f);
  // finish clears the partial text and the timings after returning them.
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_TRUE(manager.getTokenTimings().empty());
  // One partial for each chunk that added a word.
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello from", "hello from parlune"}));

  // The next utterance's timings go on from the start of the stream.
  Recording second;
  // There is no reset after finish, so the frame count runs on and a word in chunk 3 starts at
  // frame 21 = 3 × 7.
  second.bursts = {{3, kEdge, 2 * kFrame + kEdge}};
  second.samples = int64_t(kChunk560);
  manager.process(audioOf(second));
  ASSERT_EQ(manager.getTokenTimings().size(), 1u);
  EXPECT_DOUBLE_EQ(manager.getTokenTimings()[0].startTime, 21 * 0.08);
  EXPECT_EQ(manager.getPartialTranscript(), "streaming");
  // reset zeroes the chunk count, so the same audio now starts at 0.
  manager.reset();
  EXPECT_EQ(manager.processedChunks(), 0);
  manager.process(audioOf(second));
  EXPECT_DOUBLE_EQ(manager.getTokenTimings()[0].startTime, 0.0);
  EXPECT_EQ(partials.back(), "streaming");  // the callback outlives reset
}

// A chunk of another length than the set's is refused, naming the length it needs, and changes
// nothing: taken, a double chunk came out as garbage.
TEST(StreamingNemotronManager, AChunkOfAnotherLengthIsRefused) {
  StreamingNemotronAsrManager manager;
  manager.loadModels(nemotronFolder("560ms"));
  Recording r;
  r.bursts = {{0, 3 * kFrame + kEdge, 5 * kFrame + kEdge}, {1, int64_t(kChunk560) + 2 * kFrame + kEdge,
                                                            int64_t(kChunk560) + 4 * kFrame + kEdge}};
  r.samples = 2 * int64_t(kChunk560);
  const auto audio = render(r, words());
  // Double, half, one short and empty lengths each throw processingFailed naming 8960, leaving the
  // chunk count and timings as they were; two exact chunks afterwards still decode.
  for (const std::size_t length : {2 * kChunk560, kChunk560 / 2, kChunk560 - 1, std::size_t(0)}) {
    SCOPED_TRACE(length);
    try {
      manager.processChunk(std::span<const float>(audio).first(length));
      ADD_FAILURE() << "taken";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find("exactly 8960 samples"), std::string::npos) << e.what();
    }
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_TRUE(manager.getTokenTimings().empty());
  }
  manager.processChunk(std::span<const float>(audio).first(kChunk560));
  manager.processChunk(std::span<const float>(audio).subspan(kChunk560));
  EXPECT_EQ(manager.finish(), "hello from");
}

// The partial callback may call every setter of the manager; the decoding call returns and the
// setting holds afterwards.
TEST(StreamingNemotronManager, APartialCallbackMayCallEverySetter) {
  using Manager = StreamingNemotronAsrManager;
  // Each setter is called from inside the first partial callback, and its effect is checked after
  // the decoding call returns.
  struct Setter {
    const char* name;
    std::function<void(Manager&)> call;
    std::function<void(Manager&)> check;
  };
  const std::vector<Setter> setters = {
      {"setPartialCallback", [](Manager& m) { m.setPartialCallback(nullptr); }, [](Manager&) {}},
      {"setPartialTranscriptCallback", [](Manager& m) { m.setPartialTranscriptCallback(nullptr); }, [](Manager&) {}},
      {"reset", [](Manager& m) { m.reset(); }, [](Manager& m) { EXPECT_EQ(m.processedChunks(), 0); }},
  };
  Recording r;
  for (std::size_t k = 0; k < 3; ++k)
    r.bursts.push_back({k, int64_t(k * kChunk560) + 3 * kFrame + kEdge, int64_t(k * kChunk560) + 5 * kFrame + kEdge});
  r.samples = 3 * int64_t(kChunk560);
  const auto audio = render(r, words());
  for (const auto& setter : setters) {
    // The three roads: process, appendAudio followed by finish, and a single processChunk.
    for (const int road : {0, 1, 2}) {
      SCOPED_TRACE(std::string(setter.name) + " in " + (road == 0 ? "process" : road == 1 ? "finish" : "processChunk"));
      Manager m;
      m.loadModels(nemotronFolder("560ms"));
      int calls = 0;
      m.setPartialCallback([&](const std::string&) {
        // Only on the first call, so a reset inside the callback does not repeat on every later
        // partial.
        if (calls++ == 0) setter.call(m);
      });
      if (road == 0) {
        m.process(monoBuffer(audio.data(), audio.size()));
      } else if (road == 1) {
        m.appendAudio(monoBuffer(audio.data(), audio.size()));
        m.finish();
      } else {
        m.processChunk(std::span<const float>(audio).first(kChunk560));
      }
      EXPECT_GE(calls, 1);
      setter.check(m);
    }
  }
}

// The text, then every token's id and start time in frames.
std::string rendered(const std::pair<std::string, std::vector<TokenTiming>>& result) {
  // Gives "text | id@frame …" with start times rounded to 80 ms frames, so two runs compare token
  // by token.
  std::string out = result.first + " |";
  for (const auto& t : result.second)
    out += " " + std::to_string(t.tokenId) + "@" + std::to_string(std::lround(t.startTime / 0.08));
  return out;
}

// A set of another chunk length loaded from a partial callback inside finish() decodes the rest
// in its own chunks, as when it is loaded between two calls.
TEST(StreamingNemotronManager, ASetLoadedFromACallbackInFinishDecodesTheRestInItsChunks) {
  Recording r;
  for (std::size_t k = 0; k < 4; ++k)
    r.bursts.push_back({k, int64_t(k * kChunk560) + 3 * kFrame + kEdge, int64_t(k * kChunk560) + 5 * kFrame + kEdge});
  // After the first 560 ms chunk, 3 × 8960 − 1000 = 25880 samples remain. That is under one 2240
  // ms chunk of 35840, so finish pads the tail.
  r.samples = 4 * int64_t(kChunk560) - 1000;  // less than one 2240 ms chunk after the first 560 ms one
  const auto audio = render(r, words());

  // The reference run switches sets between calls: one chunk decoded at 560 ms, then the rest
  // finished at 2240 ms.
  StreamingNemotronAsrManager between;
  between.loadModels(nemotronFolder("560ms"));
  between.process(monoBuffer(audio.data(), kChunk560));
  between.loadModels(nemotronFolder("2240ms"));
  between.appendAudio(monoBuffer(audio.data() + kChunk560, audio.size() - kChunk560));
  const std::string expected = rendered(between.finishWithTokenTimings());
  EXPECT_TRUE(expected.starts_with("hello from parlune streaming |")) << expected;

  StreamingNemotronAsrManager m;
  m.loadModels(nemotronFolder("560ms"));
  int calls = 0;
  m.setPartialCallback([&](const std::string&) {
    // The same switch, made from inside finish's first partial; ids and frames must match the
    // reference exactly.
    if (calls++ == 0) m.loadModels(nemotronFolder("2240ms"));
  });
  m.appendAudio(monoBuffer(audio.data(), audio.size()));
  EXPECT_EQ(rendered(m.finishWithTokenTimings()), expected);
  EXPECT_GE(calls, 1);
}

// An encoder that answers with zeros fails the load-time probe with encoderInstantiationFailed.
TEST(StreamingNemotronManager, AnEncoderOfZerosFailsTheLoad) {
  StreamingNemotronAsrManager manager;
  try {
    manager.loadModels(testDataDir() / "nemotron" / "zero-encoder");
    ADD_FAILURE() << "loaded";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::encoderInstantiationFailed);
    EXPECT_NE(std::string(e.what()).find("returned all-zero output on a load-time probe"), std::string::npos);
  }
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");  // nothing of the failed load stays
  expectNotInitialized([&] { manager.process(silence(10)); });
}

// A second folder replaces the first, its geometry included, and transcribes as a fresh manager
// on it does; a folder that fails to load leaves the first one transcribing.
TEST(StreamingNemotronManager, ASecondLoadReplacesTheFirstOrLeavesIt) {
  Recording r;
  for (std::size_t k = 0; k < 3; ++k)
    r.bursts.push_back({k, int64_t(k * kChunk560) + 3 * kFrame + kEdge, int64_t(k * kChunk560) + 5 * kFrame + kEdge});
  r.samples = 3 * int64_t(kChunk560);
  // Resets first, so each transcription starts fresh whatever ran before.
  const auto transcript = [&](StreamingNemotronAsrManager& m) {
    m.reset();
    m.appendAudio(audioOf(r));
    return m.finish();
  };
  StreamingNemotronAsrManager fresh;
  fresh.loadModels(nemotronFolder("2240ms"));
  const std::string expected = transcript(fresh);
  EXPECT_EQ(expected, "hello from parlune");

  StreamingNemotronAsrManager manager;
  manager.loadModels(nemotronFolder("560ms"));
  manager.loadModels(nemotronFolder("2240ms"));  // no metadata: the built-in geometry, not 560 ms's
  EXPECT_EQ(manager.config(), fresh.config());
  EXPECT_EQ(manager.usesFusedDecoder(), fresh.usesFusedDecoder());
  EXPECT_EQ(transcript(manager), expected);

  // The failed load leaves the 2240 ms set's config and its transcription in place.
  EXPECT_THROW(manager.loadModels(testDataDir() / "nemotron" / "zero-encoder"), ASRError);
  EXPECT_EQ(manager.config(), fresh.config());
  EXPECT_EQ(transcript(manager), expected);
}

TEST(StreamingNemotronManager, RefusesMetadataThatCannotStream) {
  TempDir dir;
  fs::copy(nemotronFolder("560ms"), dir.path(), fs::copy_options::recursive);
  // chunk_mel_frames 0 is refused at load, and the manager stays unloaded.
  std::ofstream(dir / "metadata.json") << R"({"chunk_mel_frames": 0})";
  StreamingNemotronAsrManager manager;
  EXPECT_THROW(manager.loadModels(dir.path()), ASRError);
  expectNotInitialized([&] { manager.process(silence(10)); });
}

TEST(StreamingNemotronManager, AFailedChunkIsDecodedAgainWithNothingDoubled) {
  TempDir dir;
  fs::copy(nemotronFolder("560ms"), dir.path(), fs::copy_options::recursive);
  // The real joint is loaded before its folder is replaced, so the scripted joint can forward
  // every call to it until fail is set.
  auto real = platform::Model::load(dir / "joint.mlmodelc");
  fs::remove_all(dir / "joint.mlmodelc");
  std::atomic<bool> fail{false};
  ScriptedModel joint(dir / "joint.mlmodelc",
                      {.inputs = {{"encoder", F32, "1x4x1"}, {"decoder", F32, "1x64x1"}},
                       .outputs = {{"logits", F32, "1x1x1x1025"}}},
                      [&](const platform::ScriptedCall& c) {
                        if (fail) throw std::runtime_error("joint failed");
                        return ScriptedModel::Outputs{
                            {"logits", *real->prediction(parlune::testing::features(c.inputs)).multiArray("logits")}};
                      });
  StreamingNemotronAsrManager manager;
  manager.loadModels(dir.path());
  std::mt19937 rng(31);
  const Recording r = randomRecording(rng, words(), 2);
  const auto audio = render(r, words());
  const auto half = audio.size() / 2;
  // Half the audio is decoded normally; the chunk count and timings become the baseline.
  manager.process(monoBuffer(audio.data(), half));
  const auto chunks = manager.processedChunks();
  const auto timings = manager.getTokenTimings();
  fail = true;
  // A joint failure inside a chunk throws out of process and leaves the count and timings at the
  // baseline.
  EXPECT_THROW(manager.process(monoBuffer(audio.data() + half, audio.size() - half)), std::exception);
  EXPECT_EQ(manager.processedChunks(), chunks);
  EXPECT_EQ(manager.getTokenTimings(), timings);
  EXPECT_THROW(manager.finish(), std::exception);
  fail = false;
  // With the joint answering again, finish decodes the held audio once and gives exactly the
  // recording's text, with no word doubled.
  EXPECT_EQ(manager.finish(), r.text());
}

// A scripted set of the 560 ms geometry: the encoder gives `frames` frames whose feature 0 says
// what the fused model answers on them (0: a new token every step, 1: blank).
struct ScriptedNemotron {
  TempDir dir;
  // Guards mels, steps and counter, which the scripted models' calls write.
  std::mutex m;
  // The mode of each encoder frame: 0 makes the fused model emit a token, 1 a blank.
  std::vector<float> frameModes{0, 1};
  // Every encoder mel input, in call order.
  std::vector<MultiArray> mels;
  struct Step {
    int token;
    float h;
  };
  std::vector<Step> steps;
  // Cycles the emitted token through 5, 6 and 7.
  int counter = 0;

  std::unique_ptr<ScriptedModel> encoder, decoder, joint, fused;

  ScriptedNemotron() {
    // Reuses the 560 ms metadata so the geometry matches kChunk560; the vocabulary holds pieces
    // 5–7 only.
    std::ofstream(dir / "metadata.json") << parlune::testing::readFile(nemotronFolder("560ms") / "metadata.json");
    std::ofstream(dir / "tokenizer.json") << R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world"})";
    fs::create_directories(dir / "encoder");
    encoder = std::make_unique<ScriptedModel>(
        dir / "encoder" / "encoder_int8.mlmodelc",
        parlune::testing::ScriptedModelSpec{
            .inputs = {{"mel", F32, "1x128x65"}, {"mel_length", I32, "1"}, {"cache_channel", F32, "1x2x70x32"},
                       {"cache_time", F32, "1x2x32x8"}, {"cache_len", I32, "1"}},
            .outputs = {{"encoded", F32, "1x4x0..8"}, {"cache_channel_out", F32, "1x2x70x32"},
                        {"cache_time_out", F32, "1x2x32x8"}, {"cache_len_out", I32, "1"}}},
        [this](const platform::ScriptedCall& c) {
          std::lock_guard lock(m);
          mels.push_back(c.inputs.at("mel").contiguousCopy());
          // Feature 0 of frame t carries its mode and feature 1 is set to 1; the caches are passed
          // back unchanged.
          MultiArray encoded({1, 4, int64_t(frameModes.size())}, F32);
          for (std::size_t t = 0; t < frameModes.size(); ++t) {
            std::vector<int64_t> i{0, 0, int64_t(t)}, alive{0, 1, int64_t(t)};
            encoded.setValueAt(i, frameModes[t]);
            encoded.setValueAt(alive, 1.0);
          }
          return ScriptedModel::Outputs{{"encoded", encoded},
                                        {"cache_channel_out", c.inputs.at("cache_channel")},
                                        {"cache_time_out", c.inputs.at("cache_time")},
                                        {"cache_len_out", c.inputs.at("cache_len")}};
        });
    // Throws if called, so any use of the bare decoder or joint while the fused model is present
    // fails the test.
    auto unused = [](const platform::ScriptedCall&) -> ScriptedModel::Outputs {
      throw std::runtime_error("the fused model is present");
    };
    decoder = std::make_unique<ScriptedModel>(
        dir / "decoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"token", I32, "1x1"}},
                                            .outputs = {{"decoder_out", F32, "1x64x1"}}},
        unused);
    joint = std::make_unique<ScriptedModel>(
        dir / "joint.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"encoder", F32, "1x4x1"}},
                                            .outputs = {{"logits", F32, "1x1025"}}},
        unused);
    fused = std::make_unique<ScriptedModel>(
        dir / "decoder_joint.mlmodelc",
        parlune::testing::ScriptedModelSpec{
            .inputs = {{"token", I32, "1x1"}, {"token_length", I32, "1"}, {"h_in", F32, "1x1x64"},
                       {"c_in", F32, "1x1x64"}, {"encoder", F32, "1x4x1"}},
            .outputs = {{"logits", F32, "1x1025"}, {"h_out", F32, "1x1x64"}, {"c_out", F32, "1x1x64"}}},
        [this](const platform::ScriptedCall& c) {
          // Records the fed token and h_in[0]. A blank frame puts the top logit at 1024, and
          // otherwise it goes to the next of 5–7. h_out is h_in with element 0 raised by 1, and c
          // passes through unchanged.
          std::lock_guard lock(m);
          const float h = float(c.inputs.at("h_in").value(0));
          steps.push_back({int(c.inputs.at("token").value(0)), h});
          const bool blank = c.inputs.at("encoder").value(0) == 1.0;
          std::vector<float> logits(1025, 0.0f);
          logits[blank ? 1024 : 5 + (counter++ % 3)] = 1.0f;
          MultiArray hOut = c.inputs.at("h_in").contiguousCopy();
          hOut.data<float>()[0] = h + 1;
          return ScriptedModel::Outputs{
              {"logits", arrayOf({1, 1025}, logits)}, {"h_out", hOut}, {"c_out", c.inputs.at("c_in")}};
        });
  }
};

// The first position of the highest score, NaN never winning, as the plain loop over the scores
// has it: ties, NaN, infinities, signed zeros, and lengths around the vectorised blocks.
TEST(StreamingNemotronManager, ArgmaxIsTheFirstHighestScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The reference loop uses a strict > starting from −∞, so ties keep the first position, NaN
  // never wins, and all −∞ or all NaN give 0.
  auto plain = [](const std::vector<float>& v) {
    float best = -std::numeric_limits<float>::infinity();
    int64_t index = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] > best) best = v[i], index = int64_t(i);
    return index;
  };
  std::vector<std::vector<float>> cases{{3},   {nan}, {-inf, -inf}, {nan, -inf, 2}, {-0.0f, 0.0f}, {0.0f, -0.0f},
                                        {1, 5, 5, 1}, {nan, nan, nan}};
  // Lengths just below, at and past 16 and 32, plus the 1025 logits. Each length gets values in
  // −50…50, then a high tail, then a tied head, then all −∞, then −∞ with a NaN in the middle and
  // −1 last.
  for (std::size_t n : {15u, 16u, 17u, 33u, 1025u}) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float((i * 37) % 101) - 50;
    cases.push_back(v);
    v[n - 1] = 1000;  // the highest in the tail
    cases.push_back(v);
    v[0] = 1000;  // a tie: the first wins
    cases.push_back(v);
    v.assign(n, -inf);
    cases.push_back(v);
    v[n / 2] = nan;
    v[n - 1] = -1;
    cases.push_back(v);
  }
  for (const auto& v : cases) {
    const auto array = arrayOf({int64_t(v.size())}, v);
    EXPECT_EQ(StreamingNemotronAsrManager::argmax(array), plain(v)) << v.size() << " scores";
  }
}

TEST(StreamingNemotronPipeline, TenTokensAFrameAndBlanksKeepTheState) {
  ScriptedNemotron s;
  StreamingNemotronAsrManager manager;
  manager.loadModels(s.dir.path());
  EXPECT_TRUE(manager.usesFusedDecoder());
  std::vector<std::string> partials;
  manager.setPartialCallback([&](const std::string& t) { partials.push_back(t); });
  s.steps.clear();
  s.mels.clear();
  // Frame 0 emits, frame 1 is blank, and frame 2 emits.
  s.frameModes = {0, 1, 0};
  manager.processChunk(std::vector<float>(kChunk560, 0.0f));

  // Frame 0: ten tokens, no eleventh call; frame 1: one blank; frame 2: ten more.
  ASSERT_EQ(s.steps.size(), 21u);
  const auto timings = manager.getTokenTimings();
  ASSERT_EQ(timings.size(), 20u);
  // Tokens from frame 0 start at 0 s, those from frame 2 at 0.16 s.
  EXPECT_DOUBLE_EQ(timings[9].startTime, 0.0);
  EXPECT_DOUBLE_EQ(timings[10].startTime, 2 * 0.08);
  // The blank step's token and state feed the next step unchanged.
  EXPECT_EQ(s.steps[11].token, s.steps[10].token);
  EXPECT_EQ(s.steps[11].h, s.steps[10].h);
  EXPECT_EQ(s.steps[10].token, int(timings[9].tokenId));
  EXPECT_EQ(s.steps[0].token, 1024);  // a fresh stream starts from blank

  // Partial text over the whole session: ▁hel lo ▁world ...
  ASSERT_EQ(partials.size(), 1u);
  // Tokens 5, 6 and 7 cycle as "▁hel", "lo", "▁world", which render as "hello world…"; the chunk
  // gives one partial.
  EXPECT_EQ(partials[0].rfind("hello world", 0), 0u) << partials[0];

  // The first chunk sees zeros in the cached frames; the next one the chunk's last nine frames.
  ASSERT_EQ(s.mels.size(), 1u);
  // Positions 0–8 are the cache, zero for a fresh stream; position 9 is the chunk's first frame,
  // holding the mel value of silence.
  std::vector<int64_t> at{0, 0, 8};
  EXPECT_EQ(s.mels[0].valueAt(at), 0.0);
  at = {0, 0, 9};
  EXPECT_NEAR(s.mels[0].valueAt(at), -16.635532, 1e-4);

  // A chunk of blanks reports nothing; no frames at all still count the chunk.
  s.frameModes = {1};
  manager.processChunk(std::vector<float>(kChunk560, 0.0f));
  at = {0, 0, 0};
  // The second chunk's first cached frame holds the same silent value, carried over.
  EXPECT_NEAR(s.mels[1].valueAt(at), -16.635532, 1e-4);
  s.frameModes = {};
  // A chunk whose encoder returns no frames still counts but reports nothing.
  manager.processChunk(std::vector<float>(kChunk560, 0.0f));
  EXPECT_EQ(partials.size(), 1u);
  EXPECT_EQ(manager.processedChunks(), 3);
  // The frame base sums the frames that each earlier chunk's encoder returned, 3 + 1 + 0, not a
  // fixed count per chunk.
  s.frameModes = {0};
  manager.processChunk(std::vector<float>(kChunk560, 0.0f));
  EXPECT_DOUBLE_EQ(manager.getTokenTimings().back().startTime, (3 + 1) * 0.08);  // frame base 3 + 1 + 0
}

}  // namespace
}  // namespace sonalith
