// The unified recognizers loaded through the loopback hub, one mode at a time with its own file
// set, and vocabulary boosting on the generated CTC set that "hears" a term in the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/ASR/Parakeet/Unified/UnifiedTimeline.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

using namespace parlune::testing::unified;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;
using parlune::testing::streaming::monoBuffer;
namespace fs = std::filesystem;

std::string streamThrough(StreamingUnifiedAsrManager& m, const std::vector<float>& samples, std::size_t buffer) {
  for (std::size_t at = 0; at < samples.size(); at += buffer) {
    m.appendAudio(monoBuffer(samples.data() + at, std::min(buffer, samples.size() - at)));
    m.processBufferedAudio();
  }
  return m.finish();
}

class UnifiedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::recursive_directory_iterator(modelFolder())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(repo(), fs::relative(entry.path(), modelFolder()).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
    ModelRegistry::setBaseURL(hub.baseURL());
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  void TearDown() override {
    ModelRegistry::resetForTesting();
    RetryPolicy::setSleeperForTesting({});
  }
  static std::string repo() { return std::string(Repo(Repo::parakeetUnified).remotePath()); }
  // The top-level names fetched: bundles by folder, files by name.
  std::set<std::string> fetched() const {
    std::set<std::string> out;
    for (const auto& r : hub.requests()) {
      const auto at = r.path.find("/resolve/");
      if (at == std::string::npos) continue;
      std::string rest = r.path.substr(at + 9);
      rest = rest.substr(rest.find('/') + 1);  // past the revision
      out.insert(rest.substr(0, rest.find('/')));
    }
    return out;
  }

  TestHubServer hub;
  TempDir dir;
};

TEST_F(UnifiedHub, EachModeFetchesItsOwnFilesAndTranscribes) {
  std::mt19937 rng(21);
  const auto recording = randomRecording(rng, 300);
  struct Mode {
    const char* name;
    int64_t left, chunk, right;
    UnifiedEncoderPrecision precision;
    bool offline;
    const char* encoder;
  };
  const Mode modes[] = {
      {"70_13_13", 70, 13, 13, UnifiedEncoderPrecision::int8, false,
       "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
      {"70_7_7", 70, 7, 7, UnifiedEncoderPrecision::int8, false,
       "parakeet_unified_encoder_streaming_70_7_7_int8.mlmodelc"},
      {"70_2_2", 70, 2, 2, UnifiedEncoderPrecision::int8, false,
       "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc"},
      {"70_7_1", 70, 7, 1, UnifiedEncoderPrecision::int8, false,
       "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc"},
      {"70_13_13 fp16", 70, 13, 13, UnifiedEncoderPrecision::fp16, false,
       "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"},
      {"offline", 70, 13, 13, UnifiedEncoderPrecision::int8, true, "parakeet_unified_encoder_int8.mlmodelc"},
  };
  int index = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    hub.clearLog();
    const fs::path root = dir.path() / std::to_string(index++);
    std::string text;
    if (mode.offline) {
      UnifiedAsrManager m(std::nullopt, UnifiedConfig::standard(mode.left, mode.chunk, mode.right), mode.precision);
      m.loadModels(UnifiedAsrManager::DownloadOptions{.to = root});
      text = m.transcribe(recording.samples);
    } else {
      StreamingUnifiedAsrManager m(std::nullopt, UnifiedConfig::standard(mode.left, mode.chunk, mode.right),
                                   mode.precision);
      m.loadModels(StreamingUnifiedAsrManager::DownloadOptions{.to = root});
      text = streamThrough(m, recording.samples, 1600);
    }
    EXPECT_EQ(text, recording.text());
    const auto names = fetched();
    EXPECT_TRUE(names.contains(mode.encoder));
    for (const char* shared : {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                               "vocab.json"})
      EXPECT_TRUE(names.contains(shared)) << shared;
    for (const auto& name : names)
      EXPECT_TRUE(name == mode.encoder || name.find("encoder") == std::string::npos) << "fetched " << name;
  }
}

// ---- boosting ----

// The audio both sets read: the unified tones name their words, and the CTC set hears, coded
// at the first samples of the frames of each burst of "parlune", either the term or the word.
struct BoostingAudio {
  Recording recording;
  std::vector<float> samples;
};

const CtcTokenizer& ctcTokenizer() {
  static const CtcTokenizer t = CtcTokenizer::load(testing::ctcSet());
  return t;
}

const CtcModels& ctcModels() {
  static const CtcModels m = CtcModels::loadDirect(testing::ctcSet(), CtcModelVariant::ctc110m);
  return m;
}

CustomVocabularyContext vocabulary() {
  CustomVocabularyContext v;
  v.terms.emplace_back("Parlunex", std::nullopt, std::nullopt, std::nullopt, ctcTokenizer().encode("Parlunex"));
  return v;
}

std::size_t wordIndex(const std::string& word) {
  for (std::size_t i = 0; i < words().words.size(); ++i)
    if (words().words[i].piece == "\u2581" + word) return i;
  throw std::runtime_error("no such word");
}

// Words of 4 frames every 10 frames; "parlune" at the given bursts, the CTC set hearing the
// term at `heardAt` of them and the word itself at the others.
BoostingAudio boostingAudio(int64_t frames, const std::vector<std::size_t>& parluneAt,
                            const std::vector<std::size_t>& heardAt) {
  BoostingAudio a;
  Recording& r = a.recording;
  r.frames = frames;
  const std::size_t parlune = wordIndex("parlune");
  std::size_t other = 0;
  for (std::size_t i = 0; (int64_t(i) + 1) * 10 + 4 < frames; ++i) {
    std::size_t word = parlune;
    if (std::find(parluneAt.begin(), parluneAt.end(), i) == parluneAt.end()) {
      do other = (other + 1) % words().words.size();
      while (other == parlune);
      word = other;
    }
    r.bursts.push_back({word, int64_t(i + 1) * 10, 4});
  }
  r.samples.assign(static_cast<std::size_t>(frames * kFrame), 0.0f);
  for (const auto& b : r.bursts) {
    const double f = words().words[b.word].frequency;
    for (int64_t i = b.frame * kFrame + kEdge; i < (b.frame + b.length) * kFrame + kEdge; ++i)
      r.samples[std::size_t(i)] = float(words().amplitude * std::sin(2 * M_PI * f * double(i - b.frame * kFrame - kEdge) / 16000.0));
  }
  a.samples = r.samples;
  for (std::size_t i = 0; i < r.bursts.size(); ++i) {
    if (r.bursts[i].word != parlune) continue;
    const bool term = std::find(heardAt.begin(), heardAt.end(), i) != heardAt.end();
    const auto ids = ctcTokenizer().encode(term ? "parlunex" : "parlune");
    for (std::size_t k = 0; k < ids.size(); ++k)
      a.samples[std::size_t((r.bursts[i].frame + int64_t(k)) * kFrame)] = 0.5f + float(ids[k]) / 2048.0f;
  }
  return a;
}

// The truth with the term in place of the word at the given bursts.
std::string replaced(const Recording& r, const std::vector<std::size_t>& at) {
  std::string t;
  for (std::size_t i = 0; i < r.bursts.size(); ++i) {
    std::string w = words().words[r.bursts[i].word].piece.substr(3);
    if (std::find(at.begin(), at.end(), i) != at.end()) w = "Parlunex";
    t += (t.empty() ? "" : " ") + w;
  }
  return t;
}

TEST(UnifiedBoosting, TheHeardTermReplacesItsWordOnlyInsideBoostedSegments) {
  // 36 s: words at every 10 frames; the term heard at bursts 5 and 30 (in the first and the
  // second rescoring segment) and at burst 1, before boosting is configured; burst 12 is the word.
  const int64_t frames = 450;
  const int64_t configureAtFrame = 40;
  const auto audio = boostingAudio(frames, {1, 5, 12, 30}, {1, 5, 30});
  const auto& r = audio.recording;
  ASSERT_EQ(r.bursts[1].word, wordIndex("parlune"));
  // With 13 frames held back, burst 2 (frame 30) is decoded only after boosting was configured:
  // it starts before the boosting audio, so its segment (up to burst 30's) is settled unrescored.
  struct Case {
    int64_t left, chunk, right;
    std::vector<std::size_t> replacedAt;
  };
  const Case cases[] = {{70, 13, 13, {30}}, {70, 2, 2, {5, 30}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.right);
    StreamingUnifiedAsrManager m(std::nullopt, UnifiedConfig::standard(c.left, c.chunk, c.right));
    m.loadModels(modelFolder());
    std::vector<std::string> partials;
    m.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
    const std::size_t split = std::size_t(configureAtFrame * kFrame);
    for (std::size_t at = 0; at < split; at += 1280) {
      m.appendAudio(monoBuffer(audio.samples.data() + at, 1280));
      m.processBufferedAudio();
    }
    m.configureVocabularyBoosting(vocabulary(), ctcModels());
    std::mt19937 rng(3);
    std::size_t at = split;
    while (at < audio.samples.size()) {
      const std::size_t n = std::min<std::size_t>(audio.samples.size() - at, 1 + rng() % 6000);
      m.appendAudio(monoBuffer(audio.samples.data() + at, n));
      m.processBufferedAudio();
      at += n;
    }
    const std::string text = m.finish();
    // Burst 1 was heard before boosting: it stays as recognised.
    EXPECT_EQ(text, replaced(r, c.replacedAt));
    EXPECT_EQ(partials.back(), text);
    EXPECT_EQ(m.finish(), text);
  }
}

TEST(UnifiedBoosting, OfflineRescoresTheMergedTranscript) {
  const auto audio = boostingAudio(300, {2, 12, 20}, {2, 20});
  UnifiedAsrManager m;
  m.loadModels(modelFolder());
  EXPECT_EQ(m.transcribe(audio.samples), audio.recording.text());
  m.configureVocabularyBoosting(vocabulary(), ctcModels());
  const auto result = m.transcribeWithTimings(audio.samples);
  EXPECT_EQ(result.text, replaced(audio.recording, {2, 20}));
  EXPECT_EQ(result.tokenTimings.size(), audio.recording.bursts.size());
}

}  // namespace
}  // namespace sonalith
