// A WAV file to ASRResult through ONNX Runtime on the generated model sets, first from a local
// folder, then through the loopback hub (download, cache, load, transcribe).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;
using parlune::testing::TestHubServer;

// Folder of generated model files used by every test here; the hub fixture also serves its
// contents file by file.
fs::path generatedModels() { return parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml"; }

// Three bursts of a tone at 44.1 kHz stereo: the generated models read one word per burst.
fs::path writeThreeBurstWav(const fs::path& folder) {
  // Four seconds at 44100 Hz give 176400 samples; bursts cover samples 22050 to 39690, 66150 to
  // 83790 and 110250 to 127890, with silence between.
  const double rate = 44100;
  std::vector<float> mono(static_cast<size_t>(rate * 4), 0.0f);
  for (double start : {0.5, 1.5, 2.5}) {
    for (size_t i = static_cast<size_t>(start * rate); i < static_cast<size_t>((start + 0.4) * rate); ++i) {
      mono[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    }
  }
  // The samples are encoded into WAV bytes in memory and written as they are, so the transcription
  // path must read and convert the file itself.
  auto bytes = AudioWAV::data(mono, rate, false);
  fs::path path = folder / "three-words.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Shared check for the three-burst recording, used by the local and hub tests so both paths must
// give the same text, timings and confidence.
void expectThreeWords(const ASRResult& r) {
  EXPECT_EQ(r.text, "hello from parlune");
  EXPECT_NEAR(r.duration, 4.0, 1e-3);
  EXPECT_NEAR(r.confidence, 0.9f, 1e-5);
  ASSERT_TRUE(r.tokenTimings.has_value());
  ASSERT_EQ(r.tokenTimings->size(), 3u);
  // Each word starts near its burst (one frame of emission delay, 80 ms frames).
  const double starts[] = {0.5, 1.5, 2.5};
  // A tolerance of 0.17 s covers two 80 ms frames: one for the emission delay and one to spare.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR((*r.tokenTimings)[i].startTime, starts[i], 0.17) << i;
  // Word timings are rebuilt from the token timings; three tokens must give three words, the last
  // being the final word of the text.
  auto words = buildWordTimings(*r.tokenTimings);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2].word, "parlune");
}

TEST(ParakeetEndToEnd, LocalFolderThroughOnnxRuntime) {
  TempDir dir;
  // Loaded straight from the folder with no download step; this v3 set must report the split front
  // end.
  AsrModels models = AsrModels::loadLocal(generatedModels(), AsrModelVersion::v3);
  EXPECT_TRUE(models.usesSplitFrontend());
  AsrManager manager;
  manager.loadModels(models);
  // The application's warm-up: one second of silence, result ignored.
  TdtDecoderState warm = TdtDecoderState::make(2);
  // One second of zeros at 16 kHz must decode to empty text; the warm-up uses its own state so
  // nothing carries into the real transcription.
  EXPECT_EQ(manager.transcribe(std::vector<float>(16000, 0.0f), warm).text, "");

  // The real run sizes its decoder state from the loaded models rather than the fixed 2 used for
  // warm-up.
  TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
  // Passing a path makes the manager read and convert the WAV file itself before decoding.
  expectThreeWords(manager.transcribe(writeThreeBurstWav(dir.path()), state, Language::english));
}

TEST(ParakeetEndToEnd, ConcurrentTranscriptionsShareOneManager) {
  TempDir dir;
  AsrManager manager;
  manager.loadModels(AsrModels::loadLocal(generatedModels(), AsrModelVersion::v3));
  AudioConverter converter;
  // The file is converted once up front, so every thread feeds identical samples to the one shared
  // manager.
  const std::vector<float> samples = converter.resampleAudioFile(writeThreeBurstWav(dir.path()));
  std::vector<std::string> texts(4);
  {
    // The jthreads join when this block ends, so texts is only read after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          // Each round makes a fresh decoder state; only the manager is shared between threads.
          TdtDecoderState state = TdtDecoderState::make(2);
          texts[i] = manager.transcribe(samples, state, Language::english).text;
          // A wrong text stops the thread at once and stays in its slot for the check below.
          if (texts[i] != "hello from parlune") return;
        }
      });
    }
  }
  for (const auto& text : texts) EXPECT_EQ(text, "hello from parlune");
}

// About 40 s, one burst per word, through the file road of long recordings: converted into a
// temporary file, decoded in overlapping windows, merged and its seams repaired. The models of
// this set read a burst by its level, so every window reads a burst alike and the merged text
// must be the recording's text exactly.
TEST(ParakeetEndToEnd, LongRecordingIsChunkedAndMergedIntoItsText) {
  // This data set comes with a JSON file giving the expected text, duration and word start times.
  const fs::path folder = parlune::testing::testDataDir() / "parakeet-levels";
  std::ifstream in(folder / "long-recording.json");
  ASSERT_TRUE(in) << "generated test data missing";
  const auto truth = nlohmann::json::parse(in);
  const auto starts = truth.at("starts").get<std::vector<double>>();
  AsrManager manager;
  manager.loadModels(AsrModels::loadLocal(folder / "parakeet-tdt-0.6b-v3-coreml", AsrModelVersion::v3));
  // The progress stream is taken before transcribing so it collects every fraction the chunked
  // decode reports.
  auto progress = manager.transcriptionProgressStream();
  TdtDecoderState state = TdtDecoderState::make(2);
  const ASRResult r = manager.transcribe(folder / "long-recording.wav", state, Language::english);

  // One fraction for each window but the last.
  int windows = 1;
  // next() is drained until it yields nothing; fractions of exactly 0 or 1 are not counted.
  while (auto fraction = progress->next())
    if (*fraction > 0 && *fraction < 1) ++windows;
  EXPECT_GE(windows, 3);
  EXPECT_EQ(r.text, truth.at("text").get<std::string>());
  EXPECT_NEAR(r.duration, truth.at("duration").get<double>(), 1e-3);
  ASSERT_TRUE(r.tokenTimings.has_value());
  // Exactly one timing per expected word: a seam that duplicated or dropped a word would change
  // the count.
  ASSERT_EQ(r.tokenTimings->size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const auto& t = (*r.tokenTimings)[i];
    EXPECT_NEAR(t.startTime, starts[i], 0.17) << "word " << i << " " << t.token;
    EXPECT_LE(t.startTime, t.endTime) << "word " << i;
    if (i > 0) {
      // Starts must strictly increase, which a repeated or reordered word at a seam would break.
      EXPECT_LT((*r.tokenTimings)[i - 1].startTime, t.startTime) << "word " << i;
    }
  }
}

TEST(ParakeetEndToEnd, ModelValidityOfTheDefaultFolder) {
  TempDir data;
  // XDG_DATA_HOME is overridden for this scope only, so the default cache folder lands inside the
  // temporary directory.
  Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", data.path().string()}});
  const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
  EXPECT_EQ(folder, data / "Sonalith" / "Models" / Repo(Repo::parakeetV3).folderName());
  // Nothing has been copied yet, so the default folder holds no valid set.
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  fs::create_directories(folder.parent_path());
  // Copying the generated set into the default folder makes it valid without any download.
  fs::copy(generatedModels(), folder, fs::copy_options::recursive);
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  // A bundle that does not load makes the set invalid.
  std::ofstream(folder / "Decoder.mlmodelc" / "coremldata.bin", std::ios::trunc) << "garbage";
  // Validity needs each bundle to load, not just to exist on disk.
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST(ParakeetEndToEnd, AudioBufferIsConvertedFirst) {
  AsrManager manager;
  manager.loadModels(AsrModels::loadLocal(generatedModels(), AsrModelVersion::v3));
  auto format = AudioFormat::make(SampleFormat::float32, 48000, 2, false);
  ASSERT_TRUE(format);
  auto buffer = PcmBuffer::make(*format, 48000);
  ASSERT_TRUE(buffer);
  buffer->setFrameLength(48000);
  // Frames 9600 to 28799 are 0.2 s to 0.6 s of the one-second buffer: one burst on both channels,
  // so one word.
  for (uint32_t i = 9600; i < 28800; ++i) {
    float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
    buffer->setSample(i, 0, v);
    buffer->setSample(i, 1, v);
  }
  TdtDecoderState state = TdtDecoderState::make(2);
  // Passing the buffer makes the manager convert its format before decoding; no language is given.
  ASRResult r = manager.transcribe(*buffer, state);
  EXPECT_EQ(r.text, "hello");
  EXPECT_NEAR(r.duration, 1.0, 1e-3);
}

class HubEndToEnd : public ::testing::Test {
 protected:
  // Each regular file of the generated set is served under the repository id at its path relative
  // to the set's root, so the hub mirrors the folder layout.
  void SetUp() override {
    for (const auto& entry : fs::recursive_directory_iterator(generatedModels())) {
      if (!entry.is_regular_file()) continue;
      hub_.setFile("Corvanti/parakeet-tdt-0.6b-v3-coreml", fs::relative(entry.path(), generatedModels()).string(),
                   parlune::testing::readFile(entry.path()));
    }
    // The registry is pointed at the loopback hub; TearDown resets it so later tests do not see
    // this address.
    ModelRegistry::setBaseURL(hub_.baseURL());
  }
  void TearDown() override { ModelRegistry::resetForTesting(); }

  TestHubServer hub_;
  TempDir dir_;
};

TEST_F(HubEndToEnd, DownloadCacheLoadTranscribe) {
  const fs::path target = dir_ / "Models" / Repo(Repo::parakeetV3).folderName();
  EXPECT_FALSE(AsrModels::modelsExist(target, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

  std::vector<double> fractions;
  AsrModels::DownloadOptions d;
  d.to = target;
  // Every progress report is recorded to check its range and final value.
  d.progressHandler = [&fractions](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); };
  EXPECT_EQ(AsrModels::download(d), target);
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  ASSERT_FALSE(fractions.empty());
  // The last fraction must be exactly 1.0, and none may fall outside 0 to 1.
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  for (double f : fractions) EXPECT_TRUE(f >= 0 && f <= 1) << f;

  // A complete folder is used without any hub access.
  hub_.clearLog();
  EXPECT_EQ(AsrModels::download(d), target);
  // With the folder complete, the second download must return the same path without a single
  // request.
  EXPECT_TRUE(hub_.requests().empty());

  AsrModels::LoadOptions l;
  AsrModels models = AsrModels::load(target, l);
  // Loading also makes no request when the folder is complete.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(models.version, AsrModelVersion::v3);
  EXPECT_EQ(models.vocabulary->size(), 8192u);

  AsrManager manager;
  manager.loadModels(models);
  TdtDecoderState state = TdtDecoderState::make(2);
  expectThreeWords(manager.transcribe(writeThreeBurstWav(dir_.path()), state, Language::english));
}

TEST_F(HubEndToEnd, MissingVocabularyIsFetchedAtTheModelsRevision) {
  const fs::path target = dir_ / "Models" / Repo(Repo::parakeetV3).folderName();
  AsrModels::DownloadOptions d;
  d.to = target;
  // A first download fills the folder so the later step can remove only the vocabulary.
  AsrModels::download(d);
  ASSERT_TRUE(fs::exists(target / "parakeet_vocab.json"));
  // The vocabulary comes from the same revision as the models, also when it is mapped.
  ModelRegistry::setRevisionOverrides({{"Corvanti/parakeet-tdt-0.6b-v3-coreml", "release-7"}});
  // Removing only the vocabulary makes the folder incomplete, so the next download has to fetch
  // it.
  fs::remove(target / "parakeet_vocab.json");
  ASSERT_FALSE(AsrModels::modelsExist(target, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  hub_.clearLog();
  AsrModels::download(d);
  EXPECT_TRUE(fs::exists(target / "parakeet_vocab.json"));
  // Of the logged vocabulary requests, the last must carry the overridden revision in its resolve
  // path.
  auto fetched = hub_.requestsFor("/parakeet_vocab.json");
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back().path, "/Corvanti/parakeet-tdt-0.6b-v3-coreml/resolve/release-7/parakeet_vocab.json");
}

TEST_F(HubEndToEnd, LoadRepairsADamagedBundleOnce) {
  const fs::path target = dir_ / "Models" / Repo(Repo::parakeetV3).folderName();
  AsrModels::DownloadOptions d;
  d.to = target;
  AsrModels::download(d);
  // A truncated network file: the first load fails, the cache is repaired and the load passes.
  std::ofstream(target / "JointDecisionv3.mlmodelc" / "model.onnx", std::ios::trunc) << "broken";
  // Load with default options must succeed once the damaged joint file is fetched again.
  AsrModels models = AsrModels::load(target, {});
  ASSERT_TRUE(models.joint);
  AsrManager manager;
  manager.loadModels(models);
  TdtDecoderState state = TdtDecoderState::make(2);
  expectThreeWords(manager.transcribe(writeThreeBurstWav(dir_.path()), state));
}

TEST_F(HubEndToEnd, ATargetNamedOtherwiseFillsTheRepositoryFolderBesideIt) {
  const fs::path other = dir_ / "Models" / "my-parakeet";
  AsrModels::DownloadOptions d;
  d.to = other;
  // The requested path is returned even though the files land elsewhere.
  EXPECT_EQ(AsrModels::download(d), other);
  // No folder is created under the other name; the files go into the repository-named folder
  // beside it.
  EXPECT_FALSE(fs::exists(other));
  const fs::path sibling = dir_ / "Models" / Repo(Repo::parakeetV3).folderName();
  EXPECT_TRUE(fs::exists(sibling / "parakeet_vocab.json"));
  // modelsExist on the other name still reports true, so it also finds the repository-named
  // sibling.
  EXPECT_TRUE(AsrModels::modelsExist(other, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST_F(HubEndToEnd, OfflineWithoutModelsFails) {
  // Offline mode is global state, so it is switched back off right after the throwing call to keep
  // it out of later tests.
  ModelHub::setOfflineMode(true);
  AsrModels::DownloadOptions d;
  d.to = dir_ / "Models" / Repo(Repo::parakeetV3).folderName();
  EXPECT_ANY_THROW(AsrModels::download(d));
  ModelHub::setOfflineMode(false);
  // The hub log must show that no request was attempted while offline.
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace sonalith
