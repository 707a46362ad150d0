// The StyleTTS2 manager end to end: English text through the phonemizer, the generated G2P pair
// and the generated StyleTTS2 models, all fetched from the loopback hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/StyleTTS2/StyleTTS2TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Kind = StyleTTS2Error::Kind;
using Units = platform::ComputeUnits;

// Served as the front end's lexicon: two lowercase words plus letter entries for A and I, so "AI"
// can be spelled.
constexpr const char* lexicon = R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
  "caseSensitive": {"A": ["A"], "I": ["I"]}})";

// Each test gets its own temporary folder, an XDG_CACHE_HOME inside it and a loopback hub. The hub
// holds the StyleTTS2 bundles under styleSubPath, and the G2P models plus this lexicon in the
// kokoro repository.
class StyleTTS2ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reset registry pointed at the hub sends every download to the loopback server.
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    // A sleeper that returns at once, so retries never wait.
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    const auto style = sonalith::testing::styleHubFolder();
    // Every regular file is served at its path relative to the folder; generic_string keeps
    // forward slashes.
    for (const auto& entry : fs::recursive_directory_iterator(style)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(sonalith::testing::styleHubRepo,
                  std::string(sonalith::testing::styleSubPath) + "/" + fs::relative(entry.path(), style).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
    const auto g2p = sonalith::testing::generatedModels();
    for (const auto& entry : fs::recursive_directory_iterator(g2p)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(sonalith::testing::kokoroHubRepo, fs::relative(entry.path(), g2p).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
    hub.setFile(sonalith::testing::kokoroHubRepo, "us_lexicon_cache.json", lexicon);
  }
  // Restores the global sleeper and registry for later tests.
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }

  fs::path root() const { return temp / "Models"; }
  // The front end lands under the XDG cache folder's default root, not under root().
  fs::path frontEnd() const { return temp / "cache" / "sonalith" / "Models" / "kokoro"; }
  fs::path reference() const { return sonalith::testing::styleData() / "reference.wav"; }

  // Returns the kind of the StyleTTS2Error that work throws. If nothing is thrown it records a
  // failure and returns inferenceFailed only so that the function has a value.
  static Kind failureKind(const std::function<void()>& work) {
    try {
      work();
    } catch (const StyleTTS2Error& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return Kind::inferenceFailed;
  }

  // Members initialize in declaration order, so temp must come before environment, which reads it.
  parlune::testing::TempDir temp{"styletts2-manager"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

TEST_F(StyleTTS2ManagerTest, FailsUntilInitializedAndAfterCleanup) {
  StyleTTS2Manager manager(root(), Units::cpuOnly);
  const auto notReady = [&] {
    EXPECT_FALSE(manager.isAvailable());
    // Every entry point must throw notInitialized both before initialize and after cleanup.
    EXPECT_EQ(failureKind([&] { manager.synthesize("hello", reference(), 0.3f, 0.7f, 1); }), Kind::notInitialized);
    EXPECT_EQ(failureKind([&] { manager.synthesizeIpa("hə", reference(), 0.3f, 0.7f, 1); }), Kind::notInitialized);
    EXPECT_EQ(failureKind([&] { manager.referenceMel(reference()); }), Kind::notInitialized);
  };
  notReady();
  LogCapture log("StyleTTS2Manager");
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(log.lines().back().message, "StyleTTS2 ready (compute units: cpuOnly)");
  EXPECT_TRUE(fs::exists(root() / "styletts2" / "text_encoder_fp16.mlmodelc"));
  // The front end lies in the default root whatever the caller's folder.
  EXPECT_TRUE(fs::exists(frontEnd() / "G2PEncoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(frontEnd() / "us_lexicon_cache.json"));
  // Nothing of the front end is written under the caller's root.
  EXPECT_FALSE(fs::exists(root() / "kokoro"));
  const size_t lines = log.lines().size();
  // A second initialize on a ready manager logs nothing more.
  manager.initialize();
  EXPECT_EQ(log.lines().size(), lines) << "a ready manager returns at once";
  manager.cleanup();
  notReady();
}

TEST_F(StyleTTS2ManagerTest, TextIsPhonemizedChunkedAndJoined) {
  StyleTTS2Manager manager(root(), Units::cpuOnly);
  manager.initialize();
  const auto mel = manager.referenceMel(reference());
  ASSERT_GT(mel.frames, 0);
  // Encodes with the leading pad and synthesizes from ids. The comparisons below require the
  // manager to produce the same audio for each chunk.
  const auto direct = [&](const std::string& phonemes, uint64_t seed) {
    const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
    return manager.synthesize(std::span<const int32_t>(ids), mel.mel, mel.frames, 0.4f, 0.6f, seed);
  };

  // Lexicon words, a G2P word and a spelled initialism make one synthesis.
  const auto shortText = manager.synthesize("Hello AI cab.", reference(), 0.4f, 0.6f, 7);
  // hello comes from the lexicon with O expanded, AI is spelled, "cab" comes from G2P, and the
  // period stands apart.
  EXPECT_EQ(shortText, direct("həloʊ eɪ aɪ kæb .", 7));

  // A long text: chunks cut after blanks or breaks, each with the same seed, weights and reference.
  std::string text, phonemes;
  // Each repeat adds 14 graphemes counting its separating space, so 40 repeats make 559, more than
  // one 255-grapheme chunk.
  for (int i = 0; i < 40; ++i) {
    text += "hello world, ";
    phonemes += std::string(phonemes.empty() ? "" : " ") + "həloʊ wɜɹld ,";
  }
  std::vector<float> joined;
  const auto chunks = PhonemeChunker::chunk(phonemes, 255);
  ASSERT_GE(chunks.size(), 2u);
  for (const auto& chunk : chunks) {
    const auto part = direct(chunk, 11);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // This equality holds only if the manager chunks the phonemes at 255 with the default boundaries
  // and concatenates the audio in order.
  EXPECT_EQ(manager.synthesize(text, reference(), 0.4f, 0.6f, 11), joined);

  // A blank phoneme string is one synthesis of the pad alone.
  EXPECT_EQ(manager.synthesize("   ", reference(), 0.4f, 0.6f, 3), direct("", 3));
}

TEST_F(StyleTTS2ManagerTest, IpaAndTokenIds) {
  // With no folder the models go to the default cache root.
  StyleTTS2Manager manager(std::nullopt, Units::cpuOnly);
  manager.initialize();
  const auto mel = manager.referenceMel(reference());

  const std::vector<int32_t> ids = {50, 83, 16, 56};
  const auto viaFile = manager.synthesize(std::span<const int32_t>(ids), reference(), 0.3f, 0.7f, 5);
  EXPECT_EQ(viaFile, manager.synthesize(std::span<const int32_t>(ids), mel.mel, mel.frames, 0.3f, 0.7f, 5));
  // The id overload adds no pad, so the first echoed frame carries the caller's first id, 50.
  EXPECT_EQ(sonalith::testing::echoedFrame(viaFile, 0).id, 50.0f) << "no pad in front of the caller's ids";

  std::string longIpa;
  for (int i = 0; i < 300; ++i) longIpa += "ə";
  // 300 phonemes exceed the largest token bucket, so synthesis fails with noBucketAvailable.
  EXPECT_EQ(failureKind([&] { manager.synthesizeIpa(longIpa, reference(), 0.3f, 0.7f, 5); }), Kind::noBucketAvailable);

  const auto notAudio = temp / "voice.wav";
  parlune::testing::writeFile(notAudio, "not audio at all");
  // A file that is not audio fails as unsupportedReferenceAudio, and the message keeps a fixed
  // prefix.
  try {
    manager.synthesizeIpa("hə", notAudio, 0.3f, 0.7f, 5);
    FAIL() << "no failure";
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), Kind::unsupportedReferenceAudio);
    EXPECT_TRUE(std::string(e.what()).starts_with("StyleTTS2 reference audio could not be loaded: ")) << e.what();
  }
}

TEST_F(StyleTTS2ManagerTest, BrokenLexiconLeavesG2PForEveryWord) {
  hub.setFile(sonalith::testing::kokoroHubRepo, "us_lexicon_cache.json", "{ broken");
  LogCapture log("StyleTTS2Manager");
  // 9 is no ComputeUnits enumerator, so the ready line reports "unknown".
  StyleTTS2Manager manager(root(), static_cast<Units>(9));
  manager.initialize();
  const auto warnings = log.warnings();
  // A broken lexicon yields exactly one warning, and initialize still succeeds using G2P alone.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Lexicon cache load failed (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); falling back to G2P-only path")) << warnings[0];
  EXPECT_EQ(log.lines().back().message, "StyleTTS2 ready (compute units: unknown)");

  const auto mel = manager.referenceMel(reference());
  const auto ids = StyleTTS2TextCleaner::encode("hɛllɒ", true);  // the G2P pair spells letter by letter
  EXPECT_EQ(manager.synthesize("hello", reference(), 0.3f, 0.7f, 2),
            manager.synthesize(std::span<const int32_t>(ids), mel.mel, mel.frames, 0.3f, 0.7f, 2));
}

}  // namespace
