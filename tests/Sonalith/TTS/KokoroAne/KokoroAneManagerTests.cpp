// The Kokoro manager end to end: text in each of the five languages through its front end, the
// generated stages on ONNX Runtime and the WAV writer, against the loopback hub serving the
// generated repository with the front ends' assets (tools/make_kokoro_models.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AudioFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Base/NumberFormat.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/KokoroAne/KokoroScriptedStages.hpp"
#include "tests/Sonalith/TTS/KokoroAne/KokoroTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using sonalith::testing::LogCapture;
using Kind = ZureriZizIduru::Kind;
using Fault = parlune::testing::TestHubServer::Fault;
using Variant = KokoroAneVariant;
namespace Downloader = KokoroAneResourceDownloader;

// Before each test the registry is reset and pointed at the loopback hub, offline mode is off,
// retry waits return at once and the generated repository is served. The cache goes under the
// test's temp folder through XDG_CACHE_HOME. Teardown restores the sleeper and resets the registry
// again.
class KokoroManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    sonalith::testing::serveGeneratedRepository(hub);
  }
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }

  // Where the downloader keeps everything: the default models root under the test's cache.
  fs::path models() const { return temp / "cache" / "sonalith" / "Models"; }
  fs::path repo(const std::string& sub) const { return models() / "kokoro-82m-coreml" / sub; }

  // Writes the WAV bytes to disk, reads them back at 24 kHz, and decodes the ids the generated
  // stages echoed into the samples, so a test can compare what the stages received with the
  // vocabulary's encoding.
  std::vector<int32_t> heardIds(const std::vector<uint8_t>& wav) const {
    const auto file = temp / "heard.wav";
    parlune::testing::writeFile(file, std::string(wav.begin(), wav.end()));
    auto audio = AudioFile::openForReading(file);
    EXPECT_EQ(audio.processingFormat().sampleRate, 24000.0);
    auto buffer = PcmBuffer::make(audio.processingFormat(), static_cast<uint32_t>(audio.length()));
    audio.read(*buffer, static_cast<uint32_t>(audio.length()));
    const float* data = buffer->floatChannelData(0);
    std::vector<int32_t> ids;
    for (const auto& t : sonalith::testing::decodeEcho(std::vector<float>(data, data + buffer->frameLength()))) {
      ids.push_back(t.id);
    }
    return ids;
  }
  // The number of hub requests logged under the given path suffix since the last clearLog.
  size_t requestsFor(const std::string& suffix) const { return hub.requestsFor(suffix).size(); }
  static std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.message);
    return out;
  }
  static size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  // Runs f and returns the ZureriZizIduru it throws. When nothing is thrown it records a test
  // failure and returns a placeholder error; other exception types pass through.
  template <class F>
  static ZureriZizIduru failure(F f) {
    try {
      f();
    } catch (const ZureriZizIduru& e) {
      return e;
    }
    ADD_FAILURE() << "no ZureriZizIduru";
    return ZureriZizIduru::inputProcessingFailed("none");
  }

  // Members are built in declaration order: the temp folder must exist before the environment
  // override points XDG_CACHE_HOME into it, and both come before the hub.
  parlune::testing::TempDir temp{"kokoro-manager"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

// ---- the whole road, per variant ----

TEST_F(KokoroManagerTest, EachVariantSpeaksExactlyThePhonemesOfItsFrontEnd) {
  struct Case {
    Variant variant;
    std::string text;
    std::string voiceFile;
  };
  // One sentence per variant, with the voice file that variant's default voice fetches.
  const std::vector<Case> cases{
      {Variant::english, "Hello, cat and bed.", "resolve/main/ANE/af_heart.bin"},
      {Variant::mandarin, "你好世界，银行。", "resolve/main/ANE-zh/voices/zf_001.bin"},
      {Variant::japanese, "私は東京に行きます。", "resolve/main/ANE-ja/voices/jf_alpha.bin"},
      {Variant::spanish, "La luz de Casa, 21 veces.", "resolve/main/ANE/ef_dora.bin"},
      {Variant::french, "Bonjour le monde, je pense à vous.", "resolve/main/ANE/ff_siwis.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.variant)));
    KokoroAneManager manager(c.variant);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const auto phonemes = manager.phonemes(c.text);
    const auto vocabulary = manager.store().vocabulary();
    const auto ids = vocabulary.encode(phonemes);
    // Every symbol the front end wrote is in the vocabulary: nothing was dropped on the way.
    EXPECT_EQ(static_cast<int64_t>(ids.size()), KokoroAneVocab::phonemeLength(phonemes) + 2) << phonemes;
    EXPECT_EQ(heardIds(manager.synthesize(c.text)), ids) << phonemes;
    const auto detailed = manager.synthesizeDetailed(c.text);
    EXPECT_EQ(detailed.phonemes, phonemes);
    EXPECT_TRUE(detailed.normalizedText.has_value());
    EXPECT_EQ(detailed.inputIds, ids);
    // Three calls fetch the voice pack only once.
    EXPECT_EQ(requestsFor(c.voiceFile), 1u);
  }
}

TEST_F(KokoroManagerTest, EnglishPhonemesAndVoices) {
  KokoroAneManager manager(Variant::english);
  // phonemes(for:) loads the stage models for the English lexicon's symbols.
  EXPECT_EQ(manager.phonemes("cat"), "kæt");
  EXPECT_TRUE(manager.isAvailable());

  // Empty text is refused with inputProcessingFailed before any stage runs.
  const auto empty = failure([&] { manager.synthesize(""); });
  EXPECT_EQ(empty.kind(), Kind::inputProcessingFailed);
  EXPECT_NE(std::string(empty.what()).find("(empty input)"), std::string::npos);

  // 510 scalars are 512 ids; 511 fail with their count; unknown symbols are dropped.
  EXPECT_EQ(manager.synthesizeFromPhonemesDetailed(std::string(510, 'a')).inputIds.size(), 512u);
  const auto tooLong = failure([&] { manager.synthesizeFromPhonemes(std::string(511, 'a')); });
  EXPECT_EQ(tooLong.kind(), Kind::phonemeSequenceTooLong);
  EXPECT_EQ(tooLong.payload().count, 511);
  const auto vocabulary = manager.store().vocabulary();
  // # and ☃ are not in the vocabulary and are dropped, leaving the ids for kæt.
  EXPECT_EQ(heardIds(manager.synthesizeFromPhonemes("k#æ\u2603t")), vocabulary.encode("kæt"));
  const auto fromPhonemes = manager.synthesizeFromPhonemesDetailed("kæt");
  EXPECT_FALSE(fromPhonemes.normalizedText.has_value());
  EXPECT_EQ(fromPhonemes.phonemes, "kæt");

  // The custom lexicon replaces the kept phonemizer's overrides.
  manager.setEnglishCustomLexicon({{"cat", "dɔɡ"}});
  EXPECT_EQ(manager.phonemes("cat"), "dɔɡ");
  manager.setEnglishCustomLexicon({{"cat", "kæt"}, {"dog", "kæt"}});
  EXPECT_EQ(manager.phonemes("cat dog"), "kæt kæt");

  // Another voice is fetched on first use; an unknown default fails only at synthesis.
  manager.synthesize("cat", {.voice = "af_sky"});
  EXPECT_EQ(requestsFor("resolve/main/ANE/af_sky.bin"), 1u);
  manager.setDefaultVoice("af_sky");
  manager.synthesize("cat");
  EXPECT_EQ(requestsFor("resolve/main/ANE/af_sky.bin"), 1u);
  // An unknown default voice does not affect phonemization; only synthesis fails, with
  // voiceNotFound.
  manager.setDefaultVoice("af_nobody");
  EXPECT_EQ(manager.phonemes("cat dog"), "kæt kæt");
  EXPECT_EQ(failure([&] { manager.synthesize("cat"); }).kind(), Kind::voiceNotFound);

  // cleanup() empties the store; the next synthesis loads it again, overrides intact.
  manager.setDefaultVoice("af_heart");
  // After cleanup the store is unloaded. The next synthesis loads it again, and the custom lexicon
  // still maps dog to kæt.
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.synthesizeDetailed("dog").phonemes, "kæt");
  EXPECT_TRUE(manager.isAvailable());
}

// The duration stage takes the speed in half precision: what is not above 0 there, or overflows
// it, is refused with the input error before any stage runs, from text and from phonemes alike.
TEST_F(KokoroManagerTest, SpeedsTheDurationStageCannotUseAreRefused) {
  KokoroAneManager manager(Variant::english);
  const float inf = std::numeric_limits<float>::infinity();
  // In half precision 1e5 overflows past 65504, and 1e-9 is below the smallest subnormal (about
  // 6e-8), so it rounds to 0. Together with NaN, zero, negatives and infinities, every value here
  // is refused in the same words on both paths.
  for (const float speed : {std::nanf(""), 0.0f, -1.0f, inf, -inf, 1e5f, 1e-9f}) {
    SCOPED_TRACE(formatFloat(speed));
    const std::string message = "KokoroAne input processing failed: speed must be a number above 0 and at most 65504 "
                                "in half precision (got " + formatFloat(speed) + ")";
    for (const auto& e : {failure([&] { manager.synthesizeDetailed("cat", {.speed = speed}); }),
                          failure([&] { manager.synthesizeFromPhonemesDetailed("kæt", {.speed = speed}); })}) {
      EXPECT_EQ(e.kind(), Kind::inputProcessingFailed);
      EXPECT_STREQ(e.what(), message.c_str());
    }
  }
  // 65504, the largest finite half value, is still accepted.
  for (const float speed : {0.5f, 2.0f, 65504.0f}) {
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("kæt", {.speed = speed}).phonemes, "kæt") << speed;
  }
}

// Text far past the phoneme limit is refused as soon as its phonemes pass 510, not once all of it
// is phonemized: the count is where the front end stopped.
TEST_F(KokoroManagerTest, ALongTextIsRefusedOnceItsPhonemesPassTheLimit) {
  KokoroAneManager manager(Variant::english);
  std::string text;
  // 20000 copies of "cat " are far past the limit; the front end stops once the phonemes reach 128
  // × 3 + 127 = 511.
  for (int i = 0; i < 20000; ++i) text += "cat ";
  const auto e = failure([&] { manager.synthesizeDetailed(text); });
  EXPECT_EQ(e.kind(), Kind::phonemeSequenceTooLong);
  EXPECT_EQ(e.payload().count, 511) << "128 times \"kæt\" and 127 spaces";
  // The front end alone is not limited: callers split its phonemes themselves.
  EXPECT_EQ(manager.phonemes(text.substr(0, 800)).size(), std::string("kæt ").size() * 200 - 1);
}

// ---- the other front ends ----

TEST_F(KokoroManagerTest, MandarinTextWithoutHanIsTakenAsPhonemes) {
  KokoroAneManager manager(Variant::mandarin);
  // Text with no Han character passes through unchanged as phonemes, with no normalized text.
  for (const std::string text : {"ni3 hao3", "hello", ""}) {
    const auto frontend = manager.resolveFrontend(text);
    EXPECT_FALSE(frontend.normalizedText.has_value()) << text;
    EXPECT_EQ(frontend.phonemes, text);
  }
  EXPECT_TRUE(manager.isAvailable());  // the mandarin branch loads the models first
  // Empty input is not refused here and gives just the two boundary ids.
  EXPECT_EQ(manager.synthesizeDetailed("").inputIds, (std::vector<int32_t>{0, 0}));

  // The custom lexicon reaches the kept pipeline and outlives cleanup().
  const auto before = manager.phonemes("你好");
  // A custom entry reading 你好 as ma1 ma1 changes the output, and the change survives cleanup.
  manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 ma1 ma1\n"));
  const auto changed = manager.phonemes("你好");
  EXPECT_NE(changed, before);
  manager.cleanup();
  EXPECT_EQ(manager.phonemes("你好"), changed);
}

TEST_F(KokoroManagerTest, MandarinOptionalAssetsDegradeWithOneLine) {
  struct Case {
    std::string name;
    std::string removed;  // hub file taken away
    std::string line;     // the one line about it
    std::string loaded;
  };
  // Each case takes one optional hub file away; synthesis still succeeds, one log line names the
  // missing asset, and the store's load summary shows which features are off.
  const std::vector<Case> cases{
      {"everything", "", "", "jieba=true, g2pw=on)"},
      {"no jieba trans table", "ANE-zh/assets/jieba_hmm_trans.bin",
       "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while downloading jieba "
       "HMM asset jieba_hmm_trans.bin); HMM segmentation disabled.",
       "jieba=false, g2pw=on)"},
      {"no polyphone list", "ANE-zh/g2pw/POLYPHONIC_CHARS.txt",
       "g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 404) while downloading Mandarin "
       "g2pW asset POLYPHONIC_CHARS.txt) \u2014 Mandarin G2P will run dict-only",
       "jieba=true, g2pw=off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty cache and a hub that serves everything again.
    fs::remove_all(models());
    sonalith::testing::serveGeneratedRepository(hub);
    if (!c.removed.empty()) hub.removeFile(sonalith::testing::kokoroHubRepo, c.removed);
    std::vector<std::string> lines;
    {
      KokoroAneManager manager(Variant::mandarin);
      // The log is cleared after initialize, so only requests made by the front end during
      // synthesis are counted.
      manager.initialize();  // the stage download copies the hub folder whole; the front end's come after
      hub.clearLog();
      LogCapture log("KokoroAneResourceDownloader");
      manager.synthesize("你好世界");
      lines = messages(log);
    }
    if (!c.line.empty()) EXPECT_EQ(countContaining(lines, c.line), 1u);
    // When the trans table is missing, the emit table is not requested; otherwise it is fetched
    // once.
    EXPECT_EQ(requestsFor("resolve/main/ANE-zh/assets/jieba_hmm_emit.bin"), c.name == "no jieba trans table" ? 0u : 1u);
    LogCapture storeLog("KokoroAneModelStore");
    // A second manager reads the cached assets, and its store logs the load summary checked here.
    KokoroAneManager again(Variant::mandarin);
    again.phonemes("你好");
    EXPECT_EQ(countContaining(messages(storeLog), c.loaded), 1u);
  }
}

// Front-end accessors refuse a store of another variant with inputProcessingFailed. On the right
// variant before loading they give modelNotLoaded. Loading the English store does not open the
// Mandarin, Japanese or French pipelines, while the Spanish lexicon is served for any variant.
TEST_F(KokoroManagerTest, TheStoresFrontEndPiecesRefuseOtherVariants) {
  KokoroAneModelStore english(std::nullopt, KokoroAneComputeUnits::cpuOnly(), Variant::english);
  KokoroAneModelStore mandarin(std::nullopt, KokoroAneComputeUnits::cpuOnly(), Variant::mandarin);
  EXPECT_STREQ(failure([&] { english.mandarinG2PPipeline(); }).what(),
               ZureriZizIduru::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store").what());
  EXPECT_STREQ(failure([&] { mandarin.mandarinG2PPipeline(); }).what(),
               ZureriZizIduru::modelNotLoaded("Mandarin G2P (repo not initialized)").what());
  english.loadIfNeeded();
  EXPECT_EQ(failure([&] { english.mandarinG2PPipeline(); }).kind(), Kind::inputProcessingFailed);
  EXPECT_EQ(failure([&] { english.japaneseG2PPipeline(); }).kind(), Kind::inputProcessingFailed);
  EXPECT_EQ(failure([&] { english.frenchG2PPipeline(); }).kind(), Kind::inputProcessingFailed);
  EXPECT_FALSE(english.spanishLexicon()->lower.empty());  // any variant
}

TEST_F(KokoroManagerTest, JapaneseReadyIpaAgainstKana) {
  KokoroAneManager manager(Variant::japanese);
  // Latin text is taken as ready IPA, while kanji goes through the Japanese G2P and sets the
  // normalized text.
  const auto ipa = manager.resolveFrontend("konnichiwa sekai");
  EXPECT_FALSE(ipa.normalizedText.has_value());
  EXPECT_EQ(ipa.phonemes, "konnichiwa sekai");
  const auto kana = manager.resolveFrontend("東京");
  EXPECT_TRUE(kana.normalizedText.has_value());
  EXPECT_EQ(kana.phonemes, "toːkʲoː");
  EXPECT_EQ(failure([&] { manager.phonemes(""); }).kind(), Kind::inputProcessingFailed);
  EXPECT_FALSE(manager.isAvailable());  // the Japanese front end needs no stage model
}

TEST_F(KokoroManagerTest, JapaneseRejectedCachedFileIsFetchedAgain) {
  const auto g2p = repo("ANE-ja") / "g2p";
  // A zero-byte cached ja_words.txt is rejected, logged once as removed, fetched once more and
  // left non-empty.
  parlune::testing::writeFile(g2p / "ja_words.txt", "");
  LogCapture log("DownloadUtils");
  KokoroAneManager manager(Variant::japanese);
  EXPECT_EQ(manager.phonemes("東京"), "toːkʲoː");
  EXPECT_EQ(countContaining(messages(log), "Removing " + (g2p / "ja_words.txt").string() + " for re-download"), 1u);
  EXPECT_EQ(requestsFor("resolve/main/ANE-ja/assets/ja_words.txt"), 1u);
  EXPECT_GT(fs::file_size(g2p / "ja_words.txt"), 0u);
}

TEST_F(KokoroManagerTest, SpanishAndFrenchRefuseTextWithoutLetters) {
  for (const auto variant : {Variant::spanish, Variant::french}) {
    KokoroAneManager manager(variant);
    // Text with no letters yields no phonemes, and the message quotes the input.
    EXPECT_STREQ(failure([&] { manager.phonemes("?!"); }).what(),
                 ZureriZizIduru::inputProcessingFailed("G2P produced no phonemes for '?!'.").what());
    EXPECT_FALSE(manager.phonemes("luz de bonjour").empty());
    EXPECT_FALSE(manager.isAvailable());  // their front ends load no stage model
  }
}

// With the Spanish lexicon missing, words fall back to the spelling rules and one warning is
// logged. The store's clock is stubbed: at 299 s the hub, now serving the file again, is not
// asked, and at 301 s the lexicon is fetched and used. The log then holds only the warning and the
// load line.
TEST_F(KokoroManagerTest, TheSpanishLexiconIsHeldBackAfterAFailure) {
  hub.removeFile(sonalith::testing::kokoroHubRepo, "es_lexicon_cache.json");
  auto store = std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::cpuOnly(), Variant::spanish);
  auto now = std::chrono::steady_clock::now();
  store->setClockForTesting([&] { return now; });
  KokoroAneManager manager(Variant::spanish, {.modelStore = store});
  LogCapture log("KokoroAneModelStore");
  const auto ruled = manager.phonemes("luz");  // by rule alone
  EXPECT_EQ(countContaining(messages(log),
                            "Spanish lexicon unavailable (Unexpected response (status 404) while downloading "
                            "es_lexicon_cache.json); using spelling rules only"),
            1u);
  sonalith::testing::serveGeneratedRepository(hub);
  now += std::chrono::seconds(299);
  EXPECT_EQ(manager.phonemes("luz"), ruled);
  EXPECT_EQ(requestsFor("resolve/main/es_lexicon_cache.json"), 1u);
  now += std::chrono::seconds(2);
  EXPECT_EQ(manager.phonemes("luz"), "lˈuθː");  // from the lexicon now
  EXPECT_EQ(requestsFor("resolve/main/es_lexicon_cache.json"), 2u);
  EXPECT_EQ(messages(log).size(), 2u);  // the warning and "Loaded Spanish lexicon (3 exceptions)"
}

// With no English lexicon the neural model phonemizes every word. The warning appears twice
// because neither initialize nor the call keeps a phonemizer without a lexicon.
TEST_F(KokoroManagerTest, WithoutTheEnglishLexiconEveryWordGoesToTheNeuralModel) {
  hub.removeFile(sonalith::testing::kokoroHubRepo, "us_lexicon_cache.json");
  KokoroAneManager manager(Variant::english);
  LogCapture log("KokoroAneResourceDownloader");
  manager.initialize();
  EXPECT_EQ(manager.phonemes("cat"), "kæt");  // the generated model spells letter by letter
  EXPECT_EQ(countContaining(messages(log), "English lexicon cache unavailable (Unexpected response (status 404) "
                                           "while downloading us_lexicon_cache.json) \u2014 falling back to BART "
                                           "G2P only"),
            2u);  // initialize and the call: a lexicon-less phonemizer is never kept
}

// Without initialize, the neural model's vocabulary is fetched on the first word and then reused.
TEST_F(KokoroManagerTest, EnglishWithoutInitializeFetchesTheNeuralModelOnFirstNeed) {
  hub.removeFile(sonalith::testing::kokoroHubRepo, "us_lexicon_cache.json");
  KokoroAneManager manager(Variant::english);
  EXPECT_EQ(manager.phonemes("cat"), "kæt");
  EXPECT_EQ(requestsFor("resolve/main/g2p_vocab.json"), 1u);
  EXPECT_EQ(manager.phonemes("bed"), manager.phonemes("bed"));
  EXPECT_EQ(requestsFor("resolve/main/g2p_vocab.json"), 1u);
}

TEST_F(KokoroManagerTest, AVoiceTheHubGaveNoAnswerForIsADownloadFailure) {
  KokoroAneManager manager(Variant::english);
  manager.synthesize("cat");
  int port = 0;
  {
    parlune::testing::TestHubServer closed;
    port = closed.port();
  }
  // The default voice is already cached, but af_nobody is not, so it needs the unreachable hub and
  // fails with downloadFailed.
  ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(port));
  // Not in the cache: without an answer nobody can tell whether the hub has it.
  const auto error = failure([&] { manager.synthesize("cat", {.voice = "af_nobody"}); });
  EXPECT_EQ(error.kind(), Kind::downloadFailed);
  EXPECT_NE(std::string(error.what()).find("voice pack 'af_nobody' (english) for " + (repo("ANE") / "af_nobody.bin").string() +
                                           " could not be fetched from Corvanti/kokoro-82m-coreml: the hub could not "
                                           "be reached ("),
            std::string::npos)
      << error.what();
}

// ---- the asset operations against hub faults ----

TEST_F(KokoroManagerTest, AFailedDictionaryKeepsWhatCameBefore) {
  // A 404 and a connection dropped partway through, each set on the single-character dictionary.
  const std::vector<std::pair<std::string, Fault>> faults{
      {"404", Fault::httpStatus(404)},
      {"drop", Fault::dropAfter(3)},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    const auto folder = temp / name;
    hub.addFaults("resolve/main/ANE-zh/assets/pinyin_single.bin", {fault});
    hub.clearLog();
    // The download throws, and the test fails if any progress is reported. The phrases file
    // fetched before it stays, while the failed file is left absent.
    EXPECT_ANY_THROW(Downloader::ensureMandarinG2P(folder, [](const DownloadProgress&) { ADD_FAILURE(); }));
    EXPECT_TRUE(fs::exists(folder / "g2p" / "pinyin_phrases.bin"));
    EXPECT_FALSE(fs::exists(folder / "g2p" / "pinyin_single.bin"));
    // The retry fetches only the missing file: the phrases file has one request in all and the
    // single-character file two.
    EXPECT_EQ(Downloader::ensureMandarinG2P(folder), folder / "g2p");
    EXPECT_EQ(requestsFor("resolve/main/ANE-zh/assets/pinyin_phrases.bin"), 1u);
    EXPECT_EQ(requestsFor("resolve/main/ANE-zh/assets/pinyin_single.bin"), 2u);
  }
}

// The hub answers with an HTML page under status 200. The saved page is rejected and the asset is
// fetched again, then a fresh manager reads the good copy from disk with no requests and no parse
// or unavailable log lines.
TEST_F(KokoroManagerTest, AnErrorPageSavedAsAnAssetIsFetchedOnceMore) {
  struct Case {
    Variant variant;
    std::string hubPath;
    std::string text;
  };
  const std::vector<Case> cases{
      {Variant::mandarin, "ANE-zh/assets/pinyin_phrases.bin", "你好"},
      {Variant::mandarin, "ANE-zh/assets/jieba_hmm_emit.bin", "你好"},
      {Variant::mandarin, "ANE-zh/g2pw/vocab.txt", "你好"},
      {Variant::french, "fr_lexicon_cache.json", "bonjour"},
      {Variant::spanish, "es_lexicon_cache.json", "luz"},
      {Variant::english, "us_lexicon_cache.json", "cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hubPath);
    fs::remove_all(models());
    KokoroAneManager manager(c.variant);
    // Stages load first, so the fault set next affects only the front-end asset.
    manager.store().loadIfNeeded();
    hub.addFaults("resolve/main/" + c.hubPath, {Fault::htmlPage(200)});
    hub.clearLog();
    LogCapture log("KokoroAneModelStore");
    const auto phonemes = manager.phonemes(c.text);
    EXPECT_EQ(requestsFor("resolve/main/" + c.hubPath), 2u);
    // Served properly the second time, the asset is in use: a fresh manager reads it from disk.
    hub.clearLog();
    KokoroAneManager fresh(c.variant);
    EXPECT_EQ(fresh.phonemes(c.text), phonemes);
    EXPECT_EQ(requestsFor("resolve/main/" + c.hubPath), 0u);
    const auto lines = messages(log);
    EXPECT_EQ(countContaining(lines, "failed to parse") + countContaining(lines, "unavailable"), 0u);
  }
}

// ---- concurrency and cancellation ----

TEST_F(KokoroManagerTest, ConcurrentSynthesesEqualSequentialOnes) {
  KokoroAneManager manager(Variant::mandarin);
  const std::vector<std::string> texts{"你好世界", "银行", "中华人民", "你好", "世界你好", "了不起"};
  LogCapture log("KokoroAneModelStore");
  std::vector<KokoroAneSynthesisResult> parallel(texts.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] { parallel[i] = manager.synthesizeDetailed(texts[i]); });
    }
  }
  // Overlapping first requests shared one build of the pipeline.
  EXPECT_EQ(countContaining(messages(log), "Loaded Mandarin G2P (phrases="), 1u);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto alone = manager.synthesizeDetailed(texts[i]);
    EXPECT_EQ(parallel[i].samples, alone.samples) << texts[i];
    EXPECT_EQ(parallel[i].phonemes, alone.phonemes) << texts[i];
  }
}

TEST_F(KokoroManagerTest, CancellationStopsBetweenStages) {
  sonalith::testing::KokoroScriptedStages stages(temp / "scripted");
  std::stop_source stop;
  // The albert stage requests stop and then runs as usual, so the token turns to stopped while
  // that stage is running.
  stages.set(KokoroAneStage::albert, [&, inner = stages.defaultBehaviour(KokoroAneStage::albert, {})](
                                         const platform::ScriptedCall& call) {
    stop.request_stop();
    return inner(call);
  });
  KokoroAneManager manager(Variant::english, {.directory = temp / "scripted"});
  // The stop is noticed before the next stage, so synthesis throws CancellationError after albert
  // alone has run.
  EXPECT_THROW(manager.synthesizeFromPhonemes("ab", {.stop = stop.get_token()}), CancellationError);
  EXPECT_EQ(stages.calls(), std::vector<KokoroAneStage>{KokoroAneStage::albert});
  // Without a stop token the same manager synthesizes again; ab encodes as ids 1 and 2 between two
  // 0 boundaries.
  EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("ab").inputIds, (std::vector<int32_t>{0, 1, 2, 0}));
}

}  // namespace
