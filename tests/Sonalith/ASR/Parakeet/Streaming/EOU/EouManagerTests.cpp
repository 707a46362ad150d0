// The end-of-utterance manager on the generated model sets: chunking per preset, finish, reset,
// silence, the fused switch, raw pieces, failures that must not advance the stream, the debug
// dump and one load through the loopback hub.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using namespace parlune::testing::streaming;
using parlune::testing::TempDir;
using parlune::testing::testDataDir;
using Env = std::map<std::string, std::string, std::less<>>;

// Builds the path of the generated model set for one preset; the preset's geometry names the
// subfolder, so every preset reads its own copy of the files.
fs::path eouFolder(StreamingChunkSize size) {
  return testDataDir() / "eou" / "parakeet-eou-streaming" / std::string(geometry(size).modelSubdirectory);
}

// Word list shared by every render call below; the first number of each burst indexes into it.
std::vector<Word> eouWords() { return loadWords(testDataDir() / "eou" / "words.json"); }

// All-zero samples of the requested length, wrapped as a mono buffer.
PcmBuffer silence(std::size_t samples) {
  std::vector<float> zeros(samples, 0.0f);
  return monoBuffer(zeros.data(), zeros.size());
}

// One burst of `word` starting at `start` (16 kHz samples) in `samples` of audio.
PcmBuffer oneWord(std::size_t word, int64_t start, int64_t length, std::size_t samples) {
  // A single burst from start to start + length inside samples of audio; oneWord(3, 320, 960,
  // 2560) puts word 3 at samples 320 to 1280 in 2560 samples, the one-chunk feed of the 160 ms
  // preset.
  Recording r;
  r.bursts.push_back({word, start, start + length});
  r.samples = int64_t(samples);
  const auto audio = render(r, eouWords());
  return monoBuffer(audio.data(), audio.size());
}

// Each row feeds silence and checks how many chunks ran and how much stayed buffered; the ms160
// rows show a chunk needs 2560 samples but consumes only 1280, so 3840 samples make two chunks and
// still leave 1280, while 2559 run none.
TEST(StreamingEouManager, ChunksAsThePresetSays) {
  const struct {
    StreamingChunkSize size;
    std::size_t feed;
    int64_t chunks;
    std::size_t left;
  } cases[] = {
      {StreamingChunkSize::ms160, 2560, 1, 1280},   {StreamingChunkSize::ms160, 2560 + 1280, 2, 1280},
      {StreamingChunkSize::ms160, 2559, 0, 2559},   {StreamingChunkSize::ms320, 10080, 1, 4960},
      {StreamingChunkSize::ms1280, 40960, 2, 0},
  };
  for (const auto& c : cases) {
    StreamingEouAsrManager manager({}, c.size);
    manager.loadModels(eouFolder(c.size));
    // Silence must decode to no text at all, whatever the preset.
    EXPECT_EQ(manager.process(silence(c.feed)), "");
    // The preset name and feed length in the message tell which row failed.
    EXPECT_EQ(manager.processedChunks(), c.chunks) << manager.displayName() << " " << c.feed;
    EXPECT_EQ(manager.bufferedSampleCount(), c.left) << manager.displayName() << " " << c.feed;
  }
}

TEST(StreamingEouManager, TimestampsFinishAndReset) {
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
  manager.loadModels(eouFolder(StreamingChunkSize::ms160));
  // Onsets at 40 ms frames 0, 3 and 6: the first two chunks' frames and the fourth's.
  Recording r;
  // Worked onsets: 320 / 640 is frame 0, 2240 / 640 is frame 3 and 4160 / 640 is frame 6, which at
  // 40 ms a frame gives the expected 0, 120 and 240 ms.
  r.bursts = {{0, 320, 960}, {1, 2240, 2880}, {2, 4160, 4800}};
  r.samples = 6400;
  const auto audio = render(r, eouWords());
  manager.appendAudio(monoBuffer(audio.data(), audio.size()));
  EXPECT_EQ(manager.getPartialTranscript(), "");  // appending decodes nothing
  // Only this call decodes what appendAudio buffered.
  manager.processBufferedAudio();
  EXPECT_EQ(manager.getTokenTimestampsMs(), (std::vector<int64_t>{0, 120, 240}));
  EXPECT_EQ(manager.getPartialTranscript(), "hello from parlune");
  // Raw pieces keep the SentencePiece word-start mark that the partial transcript turns into
  // spaces.
  EXPECT_EQ(manager.getRawTokenStrings(), (std::vector<std::string>{"\u2581hello", "\u2581from", "\u2581parlune"}));

  // finish() closes the utterance; the stream's time line goes on without a reset.
  EXPECT_EQ(manager.finish(), "hello from parlune");
  // The utterance is already closed, so a second finish returns nothing and the timestamps are
  // cleared.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_TRUE(manager.getTokenTimestampsMs().empty());
  // With 80 ms per chunk of the 160 ms preset, a word in the first frame of the next chunk lands
  // at chunks * 80 ms, proving the time line was not restarted.
  const int64_t chunks = manager.processedChunks();
  manager.process(oneWord(3, 320, 960, 2560));
  EXPECT_EQ(manager.getTokenTimestampsMs(), (std::vector<int64_t>{chunks * 80}));

  // Reset zeroes the chunk counter and the buffer, so the same word now stamps at 0 ms.
  manager.reset();
  EXPECT_EQ(manager.processedChunks(), 0);
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  manager.process(oneWord(3, 320, 960, 2560));
  EXPECT_EQ(manager.getTokenTimestampsMs(), (std::vector<int64_t>{0}));
}

TEST(StreamingEouManager, FinishDecodesEverythingStillBuffered) {
  for (auto size : allStreamingChunkSizes) {
    const auto& g = geometry(size);
    StreamingEouAsrManager manager({}, size);
    manager.loadModels(eouFolder(size));
    // 100 samples of a word: one padded chunk.
    manager.appendAudio(oneWord(4, 0, 100, 100));
    EXPECT_EQ(manager.finish(), "words") << manager.displayName();
    EXPECT_EQ(manager.processedChunks(), 1);

    // Three chunks' worth appended without processing, the last word near the end.
    manager.reset();
    // Three chunks of audio appended but never processed, so finish alone must decode all of them.
    const int64_t total = 3 * g.chunkSamples;
    // Rounds down to a frame boundary two frames before the end and adds the edge offset, so the
    // last word runs into the final samples and is lost unless finish flushes the tail.
    const int64_t last = (total - 2 * kFrame) / kFrame * kFrame + kEdge;
    Recording r;
    r.bursts = {{0, kEdge, 2 * kFrame + kEdge}, {5, last, total}};
    r.samples = total;
    const auto audio = render(r, eouWords());
    manager.appendAudio(monoBuffer(audio.data(), audio.size()));
    EXPECT_EQ(manager.finish(), "hello again") << manager.displayName();
    // Nothing may remain buffered once finish has flushed.
    EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  }
}

TEST(StreamingEouManager, InjectedSilenceIsBufferedOnly) {
  StreamingEouAsrManager manager;
  // 0.5 s at 16 kHz buffers 8000 samples without running a chunk.
  manager.injectSilence(0.5);
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
  EXPECT_EQ(manager.processedChunks(), 0);
  // Zero seconds is accepted and adds nothing.
  manager.injectSilence(0);
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
  // Negative, NaN, infinite and overlong durations such as 3600.5 s all throw, and none of them
  // changes the buffer.
  for (double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 3600.5, 1e300})
    EXPECT_THROW(manager.injectSilence(bad), std::invalid_argument) << bad;
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
}

TEST(StreamingEouManager, WithoutModels) {
  StreamingEouAsrManager manager;
  // reset, the partial transcript and finish all work with no models loaded; only decoding needs
  // them.
  manager.reset();  // succeeds without models
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.finish(), "");
  manager.appendAudio(silence(1000));
  EXPECT_EQ(manager.bufferedSampleCount(), 1000u);
  // try/catch instead of EXPECT_THROW so the error kind can be checked as notInitialized.
  try {
    manager.process(silence(2000));
    ADD_FAILURE() << "decoded without models";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  // The failed process still kept its samples: 1000 appended plus 2000 given gives 3000.
  EXPECT_EQ(manager.bufferedSampleCount(), 3000u);
  EXPECT_THROW(manager.finish(), ASRError);
  EXPECT_EQ(manager.bufferedSampleCount(), 3000u);  // the failed finish keeps the audio, unpadded

  manager.loadModels(eouFolder(StreamingChunkSize::ms160));
  // cleanup drops the loaded models, so decoding fails again exactly as before loading.
  manager.cleanup();
  EXPECT_THROW(manager.process(silence(2560)), ASRError);
}

TEST(StreamingEouManager, FusedDecoderOnlyForTheExactSwitch) {
  const struct {
    std::optional<std::string> value;
    bool fused;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    Env env;
    if (c.value) env["SONAL_EOU_FUSED"] = *c.value;
    // The override lives for one loop pass, so each row sees only its own value.
    Environment::ScopedOverride scoped(env);
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
    manager.loadModels(eouFolder(StreamingChunkSize::ms320));
    EXPECT_EQ(manager.usesFusedDecoder(), c.fused) << c.value.value_or("(unset)");
    // 10080 samples is the one-chunk feed of the 320 ms preset; both decoders must give the same
    // word.
    manager.process(oneWord(6, kEdge, 4 * kFrame, 10080));
    EXPECT_EQ(manager.finish(), "today");
  }
  // The switch on, the fused model absent: the two-model decoder.
  TempDir dir;
  fs::copy(eouFolder(StreamingChunkSize::ms160), dir.path(), fs::copy_options::recursive);
  // With the fused model folder deleted, the switch alone cannot select it and loading falls back.
  fs::remove_all(dir / "decoder_joint_decision_fused.mlmodelc");
  Environment::ScopedOverride scoped(Env{{"SONAL_EOU_FUSED", "1"}});
  StreamingEouAsrManager manager;
  manager.loadModels(dir.path());
  EXPECT_FALSE(manager.usesFusedDecoder());
}

// A second folder replaces the first, its fused decoder included, and transcribes as a fresh
// manager on it does; a folder that fails to load leaves the first one transcribing.
TEST(StreamingEouManager, ASecondLoadReplacesTheFirstOrLeavesIt) {
  // The switch stays on for the whole test, so any folder holding the fused model loads it.
  Environment::ScopedOverride scoped(Env{{"SONAL_EOU_FUSED", "1"}});
  TempDir unfused, broken;
  fs::copy(eouFolder(StreamingChunkSize::ms160), unfused.path(), fs::copy_options::recursive);
  fs::remove_all(unfused / "decoder_joint_decision_fused.mlmodelc");
  fs::copy(eouFolder(StreamingChunkSize::ms160), broken.path(), fs::copy_options::recursive);
  // Without the joint file this copy cannot load at all.
  fs::remove_all(broken / std::string(ModelNames::ParakeetEOU::jointFile));
  // Resets first so every run starts at time zero and the transcripts compare equal.
  const auto transcript = [](StreamingEouAsrManager& m) {
    m.reset();
    m.process(oneWord(6, kEdge, 4 * kFrame, 10080));
    return m.finish();
  };
  StreamingEouAsrManager fresh;
  fresh.loadModels(unfused.path());
  const std::string expected = transcript(fresh);
  EXPECT_EQ(expected, "today");

  StreamingEouAsrManager manager;
  manager.loadModels(eouFolder(StreamingChunkSize::ms160));
  ASSERT_TRUE(manager.usesFusedDecoder());
  // Loading the copy without the fused model replaces the decoder, not only the files.
  manager.loadModels(unfused.path());
  EXPECT_FALSE(manager.usesFusedDecoder());
  EXPECT_EQ(transcript(manager), expected);

  // The failed load throws, and the manager keeps the unfused set loaded before it.
  EXPECT_ANY_THROW(manager.loadModels(broken.path()));
  EXPECT_FALSE(manager.usesFusedDecoder());
  EXPECT_EQ(transcript(manager), expected);
}

TEST(StreamingEouManager, IdsWithoutAPieceShowInRawStringsOnly) {
  TempDir dir;
  fs::copy(eouFolder(StreamingChunkSize::ms160), dir.path(), fs::copy_options::recursive);
  nlohmann::json vocab = nlohmann::json::parse(parlune::testing::readFile(dir / "vocab.json"));
  for (int id : {70, 71, 72, 73, 74, 198, 199, 200, 201, 202}) vocab.erase(std::to_string(id));  // "from"
  // The temporary stream flushes and closes at the end of this statement, before loadModels reads
  // the file.
  std::ofstream(dir / "vocab.json") << vocab.dump();
  StreamingEouAsrManager manager;
  manager.loadModels(dir.path());
  // Word 1 is the word whose ids were erased, so its only token has no piece.
  manager.process(oneWord(1, kEdge, 2 * kFrame, 2560));
  ASSERT_EQ(manager.getRawTokenStrings().size(), 1u);
  const std::string raw = manager.getRawTokenStrings()[0];
  // The raw string for a piece-less id has the form "<id:...>"; the transcript drops it, so finish
  // returns nothing.
  EXPECT_EQ(raw.rfind("<id:", 0), 0u) << raw;
  EXPECT_EQ(raw.back(), '>') << raw;
  EXPECT_EQ(manager.finish(), "");
}

// The joint of a preset folder run through ONNX Runtime behind a scripted bundle that fails on
// demand, after the encoder of that chunk ran.
struct FailingJoint {
  // Declared first so the copied folder exists before the models are built and is removed only
  // after they are destroyed.
  TempDir dir;
  std::shared_ptr<platform::Model> real;
  // Read by the scripted joint on each call and set by the test between process calls.
  std::atomic<bool> fail{false};
  std::unique_ptr<parlune::testing::ScriptedModel> joint;

  explicit FailingJoint(StreamingChunkSize size) {
    fs::copy(eouFolder(size), dir.path(), fs::copy_options::recursive);
    // The real joint is loaded before its folder is deleted, so it stays usable behind the
    // scripted one.
    real = platform::Model::load(dir / "joint_decision.mlmodelc");
    fs::remove_all(dir / "joint_decision.mlmodelc");
    using parlune::testing::ScriptedModel;
    joint = std::make_unique<ScriptedModel>(
        dir / "joint_decision.mlmodelc",
        parlune::testing::ScriptedModelSpec{
            .inputs = {{"encoder_step", platform::MultiArrayDataType::Float32, "1x4x1"},
                       {"decoder_step", platform::MultiArrayDataType::Float32, "1x640x1"}},
            .outputs = {{"token_id", platform::MultiArrayDataType::Int32, "1x1x1"}}},
        [this](const platform::ScriptedCall& c) {
          // Throwing here happens after the encoder of the chunk has run, so a partial step must
          // be undone.
          if (fail) throw std::runtime_error("joint failed");
          const auto out = real->prediction(parlune::testing::features(c.inputs));
          return ScriptedModel::Outputs{{"token_id", *out.multiArray("token_id")}};
        });
  }
};

TEST(StreamingEouManager, AFailedChunkIsDecodedAgainWithNothingDoubled) {
  for (auto size : allStreamingChunkSizes) {
    FailingJoint f(size);
    StreamingEouAsrManager manager({}, size);
    manager.loadModels(f.dir.path());
    // A different seed per preset gives each preset its own recording.
    std::mt19937 rng(77 + int(size));
    const auto words = eouWords();
    const Recording r = randomRecording(rng, words, 2);
    const auto audio = render(r, words);
    const auto half = audio.size() / 2;
    manager.process(monoBuffer(audio.data(), half));
    const auto chunksBefore = manager.processedChunks();
    const auto buffered = manager.bufferedSampleCount();
    f.fail = true;
    // The second half fails while its first chunk is decoded.
    EXPECT_THROW(manager.process(monoBuffer(audio.data() + half, audio.size() - half)), std::exception);
    // The failing chunk is not counted, and all of the second half stays buffered behind what was
    // there before.
    EXPECT_EQ(manager.processedChunks(), chunksBefore);
    EXPECT_EQ(manager.bufferedSampleCount(), buffered + audio.size() - half);
    f.fail = false;
    // Decoding the kept audio again must give the recording's text exactly, with no token from the
    // failed try repeated.
    manager.processBufferedAudio();
    EXPECT_EQ(manager.finish(), r.text()) << manager.displayName();
  }
}

TEST(StreamingEouManager, DebugFeaturesAreDumped) {
  TempDir dir;
  // The third argument is the debounce in milliseconds and the fourth turns on the feature dump.
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, true);
  EXPECT_TRUE(manager.debugFeatures());
  manager.loadModels(eouFolder(StreamingChunkSize::ms160));
  manager.process(silence(2560 + 1280));
  manager.saveDebugFeatures(dir / "features.json");
  const auto j = nlohmann::json::parse(parlune::testing::readFile(dir / "features.json"));
  // 3840 samples run two chunks, as in the first test, each dumping 128 by 17 mel values.
  EXPECT_EQ(j.at("count").get<std::size_t>(), 2u * 128 * 17);
  ASSERT_EQ(j.at("mel_features").size(), 2u * 128 * 17);
  EXPECT_NEAR(j.at("mel_features")[0].get<double>(), -16.635532, 1e-4);
  manager.reset();
  // Reset empties the dump, so the saved file reports a count of zero.
  manager.saveDebugFeatures(dir / "features.json");
  EXPECT_EQ(nlohmann::json::parse(parlune::testing::readFile(dir / "features.json")).at("count"), 0);
  std::ofstream(dir / "plain") << "a file, not a folder";
  // A path under a regular file cannot be written, and the save throws instead of failing
  // silently.
  EXPECT_THROW(manager.saveDebugFeatures(dir / "plain" / "x.json"), std::exception);
}

TEST(StreamingEouManager, ADebounceOfZeroConfirmsAtTheFirstEnd) {
  const auto words = eouWords();
  std::mt19937 rng(5);
  const Recording r = randomRecording(rng, words, 2, {14, 16});
  const auto audio = render(r, words);
  const auto& g = geometry(StreamingChunkSize::ms320);
  // A debounce of zero means the first end the model reports is confirmed at once.
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 0);
  manager.loadModels(eouFolder(StreamingChunkSize::ms320));
  int calls = 0;
  std::vector<int64_t> confirmed;
  // The timestamps are copied inside the callback, so they show the state at the moment of
  // confirmation.
  manager.setEouCallback([&](const std::string&) {
    ++calls;
    confirmed = manager.getEouTimestampsMs();
  });
  manager.process(monoBuffer(audio.data(), audio.size()));
  // Raising the debounce after confirmation must neither undo it nor fire the callback again
  // during finish.
  manager.setEouDebounceMs(5000);
  manager.finish();
  // Expected end time computed from the recording and the 320 ms geometry.
  const auto expected = expectedEouMs(r, kFrame, g.validOutputLen, g.shiftSamples, 640, 0);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(manager.eouDetected());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(confirmed, std::vector<int64_t>{*expected});
}

// Both callbacks may call every setter of the manager; the decoding call returns and the setting
// holds afterwards.
TEST(StreamingEouManager, CallbacksMayCallEverySetter) {
  using Manager = StreamingEouAsrManager;
  // Each entry names the setter for the trace, calls it from inside a callback, and checks
  // afterwards that the setting held.
  struct Setter {
    const char* name;
    std::function<void(Manager&)> call;
    std::function<void(Manager&)> check;
  };
  const std::vector<Setter> setters = {
      {"setEouDebounceMs", [](Manager& m) { m.setEouDebounceMs(1234); },
       [](Manager& m) { EXPECT_EQ(m.eouDebounceMs(), 1234); }},
      {"setEouCallback", [](Manager& m) { m.setEouCallback(nullptr); }, [](Manager&) {}},
      {"setPartialCallback", [](Manager& m) { m.setPartialCallback(nullptr); }, [](Manager&) {}},
      {"setPartialTranscriptCallback", [](Manager& m) { m.setPartialTranscriptCallback(nullptr); }, [](Manager&) {}},
      {"reset", [](Manager& m) { m.reset(); }, [](Manager& m) { EXPECT_EQ(m.processedChunks(), 0); }},
  };
  const auto words = eouWords();
  std::mt19937 rng(5);
  const Recording r = randomRecording(rng, words, 2, {14, 16});
  const auto audio = render(r, words);
  for (const auto& setter : setters) {
    for (const bool fromEnd : {false, true}) {
      SCOPED_TRACE(std::string(setter.name) + (fromEnd ? " from the end callback" : " from the partial callback"));
      // A debounce of zero makes the end callback fire while process is still running.
      Manager m({}, StreamingChunkSize::ms320, 0);
      m.loadModels(eouFolder(StreamingChunkSize::ms320));
      int calls = 0;
      const auto callback = [&](const std::string&) {
        // Only the first call runs the setter, so a reset or a cleared callback is not repeated.
        if (calls++ == 0) setter.call(m);
      };
      if (fromEnd)
        m.setEouCallback(callback);
      else
        m.setPartialCallback(callback);
      m.process(monoBuffer(audio.data(), audio.size()));
      m.finish();
      // At least one call is needed, or the setter was never run from a callback.
      EXPECT_GE(calls, 1);
      setter.check(m);
    }
  }
}

TEST(StreamingEouManager, LoadsThroughTheHub) {
  parlune::testing::TestHubServer hub;
  const fs::path source = eouFolder(StreamingChunkSize::ms160);
  // Serves every file of the local 160 ms set from the loopback hub under the "160ms/" prefix of
  // the repository.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    hub.setFile("Corvanti/parakeet-realtime-eou-120m-coreml", "160ms/" + fs::relative(entry.path(), source).string(),
                parlune::testing::readFile(entry.path()));
  }
  // Downloads go to the loopback hub until the registry is reset just after the load, so later
  // tests see the default base.
  ModelRegistry::setBaseURL(hub.baseURL());
  TempDir dir;
  StreamingEouAsrManager manager;
  std::vector<double> fractions;
  StreamingEouAsrManager::DownloadOptions o;
  o.to = dir.path();
  o.progressHandler = [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); };
  manager.loadModels(o);
  ModelRegistry::resetForTesting();
  EXPECT_TRUE(fs::exists(dir / "parakeet-eou-streaming" / "160ms" / "vocab.json"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_GT(fractions.back(), 0.0);
  // Progress must never go back, and its last report must be above zero.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The hub serves the fused model, but this load does not fetch it.
  EXPECT_FALSE(fs::exists(dir / "parakeet-eou-streaming" / "160ms" / "decoder_joint_decision_fused.mlmodelc"));
  // Word 7 must decode from the downloaded files just as from the local folder.
  manager.process(oneWord(7, kEdge, 3 * kFrame, 6400));
  EXPECT_EQ(manager.finish(), "now");
}

}  // namespace
}  // namespace sonalith
