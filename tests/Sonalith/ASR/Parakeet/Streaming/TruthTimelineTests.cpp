// Random word-and-pause recordings streamed through both recognizers on the generated model sets
// (ONNX Runtime): every preset, decoder path and geometry, fed as 16 kHz mono buffers of random
// sizes and as 48 kHz stereo buffers of capture sizes. The generated encoders carry the previous
// frame in their caches, so a cache not fed back, a chunk fed twice or one skipped shows as a
// doubled or lost word.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using namespace parlune::testing::streaming;
using parlune::testing::testDataDir;

// Model folder for a chunk preset: the geometry's subdirectory under the EOU test data.
fs::path eouFolder(StreamingChunkSize size) {
  return testDataDir() / "eou" / "parakeet-eou-streaming" / std::string(geometry(size).modelSubdirectory);
}

// mono16kRandom renders at 16 kHz and cuts mono buffers of random sizes; stereo48kCapture renders
// at 48 kHz and cuts stereo buffers of one capture size.
enum class Feed { mono16kRandom, stereo48kCapture };

// For the stereo feed one of the three capture sizes is drawn from rng on each call, so a round
// uses a single size throughout. Both passes of a round replay the same buffers, so any difference
// between them can come only from reset.
std::vector<PcmBuffer> buffersFor(const Recording& r, const std::vector<Word>& words, Feed feed, std::mt19937& rng) {
  if (feed == Feed::mono16kRandom) return randomMonoBuffers(render(r, words), rng);
  const uint32_t capture[] = {4800, 1024, 480};
  return stereoBuffers(render(r, words, 48000), capture[rng() % 3]);
}

// What one stream gave: the final text, the partial texts and token times in seconds.
struct Streamed {
  std::string text;
  std::vector<std::string> partials;
  std::vector<double> tokenSeconds;
};

// Token times must not decrease, and each must lie within one chunk of its burst's start, with the
// start converted from 16 kHz samples to seconds. For example, a burst starting at sample 8000
// expects a time of 0.5 s ± chunkSeconds.
void expectTruth(const Streamed& s, const Recording& r, double chunkSeconds, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(s.text, r.text());
  // Partial texts grow, each a prefix of the final text.
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    // rfind(p, 0) only looks for p at position 0, so a result of 0 means p is a prefix of the
    // truth.
    EXPECT_EQ(r.text().rfind(s.partials[i], 0), 0u) << s.partials[i];
    if (i > 0) {
      EXPECT_GT(s.partials[i].size(), s.partials[i - 1].size());
    }
  }
  // ASSERT rather than EXPECT, so that a count mismatch stops the check before the loop below
  // indexes tokenSeconds out of range.
  ASSERT_EQ(s.tokenSeconds.size(), r.bursts.size());
  for (std::size_t i = 0; i < r.bursts.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(s.tokenSeconds[i - 1], s.tokenSeconds[i]) << "word " << i;
    }
    EXPECT_NEAR(s.tokenSeconds[i], double(r.bursts[i].start) / 16000.0, chunkSeconds) << "word " << i;
  }
}

// Parameters: the chunk preset, whether SONAL_EOU_FUSED is set to "1", and the feed.
class EouTruthTimeline : public ::testing::TestWithParam<std::tuple<StreamingChunkSize, bool, Feed>> {};

TEST_P(EouTruthTimeline, StreamsTheTruth) {
  const auto [size, fused, feed] = GetParam();
  // The override lasts for the whole test body, so it covers construction, loadModels and every
  // pass.
  Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"SONAL_EOU_FUSED", fused ? "1" : "0"}});
  const auto words = loadWords(testDataDir() / "eou" / "words.json");
  // The seed is distinct for every parameter combination (size steps by 10, feed by 5, fused by
  // 1), so each case replays the same recordings on every run.
  std::mt19937 rng(1000 + 10 * int(size) + (fused ? 1 : 0) + 5 * int(feed));
  const auto& g = geometry(size);
  // The same debounce is given to the manager and to expectedEouMs, so both apply one rule.
  constexpr int64_t kDebounceMs = 1280;
  StreamingEouAsrManager manager({}, size, kDebounceMs);
  manager.loadModels(eouFolder(size));

  // Guards everything the callbacks write, since the callbacks may run on another thread than the
  // test body.
  std::mutex m;
  Streamed streamed;
  std::vector<std::string> eouTexts;
  std::vector<int64_t> eouMs, tokenMs;
  // Callbacks run without the manager's lock: they may read it.
  manager.setPartialTranscriptCallback([&](const std::string& t) {
    std::lock_guard lock(m);
    streamed.partials.push_back(t);
    // The snapshot taken at the last partial is the one read after finish as the stream's token
    // times.
    tokenMs = manager.getTokenTimestampsMs();
  });
  manager.setEouCallback([&](const std::string& t) {
    std::lock_guard lock(m);
    eouTexts.push_back(t);
    eouMs = manager.getEouTimestampsMs();
  });

  for (int round = 0; round < 3; ++round) {
    const Recording r = randomRecording(rng, words, 3);
    const auto buffers = buffersFor(r, words, feed, rng);
    std::string firstText;
    // The second pass must reproduce the first exactly: the same text, the same token times and
    // the same EOU after reset.
    for (int pass = 0; pass < 2; ++pass) {
      manager.reset();
      streamed = {};
      eouTexts.clear();
      eouMs.clear();
      // process returns an empty string for every buffer; text arrives only through the callbacks
      // and finish.
      for (const auto& b : buffers) EXPECT_EQ(manager.process(b), "");
      streamed.text = manager.finish();
      for (int64_t ms : tokenMs) streamed.tokenSeconds.push_back(double(ms) / 1000.0);
      // After finish no partial text and no buffered samples may remain, or the next reset stream
      // would inherit them.
      EXPECT_EQ(manager.getPartialTranscript(), "");
      EXPECT_EQ(manager.bufferedSampleCount(), 0u);
      expectTruth(streamed, r, double(g.chunkSamples) / 16000.0,
                  "round " + std::to_string(round) + " pass " + std::to_string(pass) + " truth " + r.text());
      // The reset stream reads alike.
      if (pass == 0) firstText = streamed.text;
      EXPECT_EQ(streamed.text, firstText);
      // The samples per output frame are passed as shiftSamples / validOutputLen; 640 and the
      // debounce complete the rule that names the chunk.
      const auto expected = expectedEouMs(r, g.shiftSamples / g.validOutputLen, g.validOutputLen, g.shiftSamples,
                                          640, kDebounceMs);
      // The end of utterance comes once, at the chunk the debounce rule names.
      EXPECT_EQ(manager.eouDetected(), expected.has_value());
      // eouMs is the manager's list as seen at the last EOU callback; it must hold exactly the one
      // expected time, or nothing.
      EXPECT_EQ(eouMs, expected ? std::vector<int64_t>{*expected} : std::vector<int64_t>{});
      ASSERT_EQ(eouTexts.size(), expected ? 1u : 0u);
      if (expected) {
        EXPECT_EQ(r.text().rfind(eouTexts[0], 0), 0u) << eouTexts[0];
      }
    }
  }
}

// 3 presets × fused on/off × 2 feeds gives 12 cases.
INSTANTIATE_TEST_SUITE_P(AllPresets, EouTruthTimeline,
                         ::testing::Combine(::testing::Values(StreamingChunkSize::ms160, StreamingChunkSize::ms320,
                                                              StreamingChunkSize::ms1280),
                                            ::testing::Bool(),
                                            ::testing::Values(Feed::mono16kRandom, Feed::stereo48kCapture)));

// Geometry folder, whether it keeps its fused decoder_joint, feed.
enum class NemotronSet { builtIn2240, builtIn2240Separate, metadata560 };

class NemotronTruthTimeline : public ::testing::TestWithParam<std::tuple<NemotronSet, Feed>> {};

TEST_P(NemotronTruthTimeline, StreamsTheTruth) {
  const auto [set, feed] = GetParam();
  const fs::path root = testDataDir() / "nemotron" / "nemotron-streaming";
  parlune::testing::TempDir dir;
  // metadata560 loads the 560 ms folder; both built-in sets load the 2240 ms folder.
  fs::path folder = root / (set == NemotronSet::metadata560 ? "560ms" : "2240ms");
  // The separate variant works on a copy in a temporary directory with decoder_joint.mlmodelc
  // removed, so the shared test data stays intact and usesFusedDecoder must report false.
  if (set == NemotronSet::builtIn2240Separate) {
    fs::copy(folder, dir / "2240ms", fs::copy_options::recursive);
    folder = dir / "2240ms";
    fs::remove_all(folder / "decoder_joint.mlmodelc");
  }
  const auto words = loadWords(testDataDir() / "nemotron" / "words.json");
  std::mt19937 rng(2000 + 10 * int(set) + int(feed));
  StreamingNemotronAsrManager manager;
  manager.loadModels(folder);
  EXPECT_EQ(manager.usesFusedDecoder(), set == NemotronSet::builtIn2240);
  // The timing tolerance comes from the loaded config rather than a preset, since the two folders
  // differ in chunk length.
  const double chunkSeconds = double(manager.config().chunkSamples()) / 16000.0;
  EXPECT_EQ(manager.config().chunkMs, set == NemotronSet::metadata560 ? 560 : 2240);

  std::mutex m;
  Streamed streamed;
  manager.setPartialTranscriptCallback([&](const std::string& t) {
    std::lock_guard lock(m);
    streamed.partials.push_back(t);
  });
  for (int round = 0; round < 2; ++round) {
    const Recording r = randomRecording(rng, words, 3);
    const auto buffers = buffersFor(r, words, feed, rng);
    std::string firstText;
    for (int pass = 0; pass < 2; ++pass) {
      manager.reset();
      streamed = {};
      for (const auto& b : buffers) EXPECT_EQ(manager.process(b), "");
      // finishWithTokenTimings hands back the text and the timings together, and afterwards
      // getTokenTimings must be empty.
      auto [text, timings] = manager.finishWithTokenTimings();
      streamed.text = text;
      for (const auto& t : timings) streamed.tokenSeconds.push_back(t.startTime);
      EXPECT_EQ(manager.getPartialTranscript(), "");
      EXPECT_TRUE(manager.getTokenTimings().empty());
      EXPECT_EQ(manager.bufferedSampleCount(), 0u);
      expectTruth(streamed, r, chunkSeconds,
                  "round " + std::to_string(round) + " pass " + std::to_string(pass) + " truth " + r.text());
      if (pass == 0) firstText = streamed.text;
      EXPECT_EQ(streamed.text, firstText);
    }
  }
}

// 3 model sets × 2 feeds gives 6 cases.
INSTANTIATE_TEST_SUITE_P(AllGeometries, NemotronTruthTimeline,
                         ::testing::Combine(::testing::Values(NemotronSet::builtIn2240,
                                                              NemotronSet::builtIn2240Separate,
                                                              NemotronSet::metadata560),
                                            ::testing::Values(Feed::mono16kRandom, Feed::stereo48kCapture)));

}  // namespace
}  // namespace sonalith
