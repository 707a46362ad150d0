// The generated Paraformer models (tools/make_paraformer_models.py), downloaded from the
// loopback hub into the package's models folder and run by ONNX Runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Base/LogCore.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::writeFile;
using Precision = ParaformerPrecision;

fs::path testData() { return parlune::testing::testDataDir() / "paraformer"; }
fs::path generatedSet() { return testData() / "paraformer-large-zh"; }

// The generator's vocabulary: ids 4.. are these pieces.
const std::vector<std::string> kPieces{"<blank>", "<s>", "</s>", "<unk>", "你", "好", "世", "界", "我", "们", "说",
                                       "话", "今", "天", "很", "高", "兴", "中", "文", "字", "\u2581hello",
                                       "\u2581world", "\u2581par@@", "lune", "", "，", "。"};
// Gives the index of piece in kPieces; a piece not in the list gives kPieces.size().
int64_t id(const std::string& piece) {
  return std::find(kPieces.begin(), kPieces.end(), piece) - kPieces.begin();
}

constexpr int64_t kFrame = 960;  // one 60 ms feature frame
constexpr int64_t kBurstFrames = 4;  // the generated encoder weighs each coded frame 0.25

struct Burst {
  double start, end;  // seconds
};

// Quiet sound with a loud burst of four coded frames per token, `gap` frames between them.
struct Recording {
  std::vector<float> samples;
  std::vector<Burst> bursts;

  // gaps needs one entry per id. The sound is gaps[0] quiet frames, the first burst, gaps[1] quiet
  // frames and so on, then tailFrames quiet frames. Example: gaps {2,3} place the first burst at
  // 0.12 to 0.36 s and the second at 0.54 to 0.78 s.
  Recording(const std::vector<int64_t>& ids, const std::vector<int64_t>& gaps, int64_t tailFrames = 3) {
    // The seed is fixed, so the quiet noise, and with it every transcription, is the same on each
    // run.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-0.001f, 0.001f);
    auto frames = [&](int64_t n, float amplitude, int64_t code) {
      for (int64_t f = 0; f < n; ++f) {
        const size_t first = samples.size();
        for (int64_t i = 0; i < kFrame; ++i) {
          const auto t = static_cast<double>(samples.size()) / 16000.0;
          // Burst frames are a 300 Hz sine at amplitude 0.3, and quiet frames are noise within
          // ±0.001.
          samples.push_back(amplitude > 0 ? amplitude * static_cast<float>(std::sin(2 * M_PI * 300 * t)) : noise(random));
        }
        // The first sample of each burst frame is overwritten with 0.5 + id/2048 to carry the
        // token. For example, id 5 gives about 0.50244.
        if (code >= 0) samples[first] = 0.5f + static_cast<float>(code) / 2048.0f;
      }
    };
    for (size_t i = 0; i < ids.size(); ++i) {
      frames(gaps[i], 0.0f, -1);
      const double start = static_cast<double>(samples.size()) / 16000.0;
      frames(kBurstFrames, 0.3f, ids[i]);
      // Times are sample counts divided by 16000, so one frame spans 0.06 s.
      bursts.push_back({start, static_cast<double>(samples.size()) / 16000.0});
    }
    frames(tailFrames, 0.0f, -1);
  }
};

class ParaformerHub : public testing::HubTest {
 protected:
  // Every file of the generated set is served by the hub at the paraformer repo's remote path,
  // under its path relative to the set.
  void SetUp() override {
    HubTest::SetUp();
    for (const auto& entry : fs::recursive_directory_iterator(generatedSet())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(std::string(Repo(Repo::paraformerLargeZh).remotePath()),
                  fs::relative(entry.path(), generatedSet()).generic_string(), readFile(entry.path()));
    }
  }
  fs::path folder() const { return temp / "Sonalith" / "Models" / "paraformer-large-zh"; }
  // Counts download requests whose path contains /resolve/ and part; the default empty part
  // matches every such path.
  size_t resolves(const std::string& part = {}) const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/") != std::string::npos && r.path.find(part) != std::string::npos;
    return n;
  }

  // Points XDG_DATA_HOME at the temporary folder, so models land under temp/Sonalith/Models, which
  // is where folder() looks.
  Environment::ScopedOverride data{std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}}};
};

TEST_F(ParaformerHub, BothPrecisionsArriveTogetherAndTranscribe) {
  // 你 and 好 join without a space, while the ▁ marking hello and world comes out as a space before
  // each word.
  const Recording hello({id("你"), id("好"), id("\u2581hello"), id("\u2581world")}, {2, 3, 2, 2});
  for (auto precision : {Precision::fp16, Precision::int8}) {
    // Loading one precision fetches both. After the first pass the log is cleared, and the second
    // load sends nothing.
    auto manager = ParaformerManager::load(precision);
    EXPECT_EQ(manager->transcribe(hello.samples), "你好 hello world") << rawValue(precision);
    EXPECT_EQ(manager->models().preprocessor->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
    EXPECT_EQ(manager->models().decoder->configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), Precision::fp16));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), Precision::int8));
    hub.clearLog();  // the second precision is already there
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ParaformerHub, RandomRecordingsGiveTheirCharactersAndSegments) {
  auto manager = ParaformerManager::load(Precision::fp16);
  // The generator is seeded, so the eight trials draw the same 1 to 10 characters (ids 4 to 19)
  // and the same 2 to 5 frame gaps on every run.
  std::mt19937 random(11);
  for (int trial = 0; trial < 8; ++trial) {
    std::vector<int64_t> ids, gaps;
    std::string text;
    const size_t n = 1 + random() % 10;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(4 + static_cast<int64_t>(random() % 16));  // the characters
      gaps.push_back(2 + static_cast<int64_t>(random() % 4));
      text += kPieces[static_cast<size_t>(ids.back())];
    }
    const Recording recording(ids, gaps);
    EXPECT_EQ(manager->transcribe(recording.samples), text) << trial;
    const auto segments = manager->transcribeWithTimestamps(recording.samples);
    ASSERT_EQ(segments.size(), n) << trial;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(segments[i].text, kPieces[static_cast<size_t>(ids[i])]) << trial;
      // Segment times must lie within 0.06 s, one frame, of the burst's edges.
      EXPECT_NEAR(segments[i].startTime, recording.bursts[i].start, 0.06) << trial << " " << i;
      EXPECT_NEAR(segments[i].endTime, recording.bursts[i].end, 0.06) << trial << " " << i;
    }
  }
}

TEST_F(ParaformerHub, PiecesSubWordsAndIdsThatNeverBecomeText) {
  auto manager = ParaformerManager::load(Precision::int8);
  // Ids 1 and 2 are said but are no text; the empty piece is no segment.
  const Recording said({1, id("\u2581par@@"), id("lune"), 2, id(""), id("中")}, {2, 2, 2, 2, 2, 2});
  // transcribe keeps the @@ marker and joins par@@ straight onto lune.
  EXPECT_EQ(manager->transcribe(said.samples), "par@@lune中");
  const auto segments = manager->transcribeWithTimestamps(said.samples);
  ASSERT_EQ(segments.size(), 2u);
  // In segments, par@@ and lune merge into a single segment with the marker dropped.
  EXPECT_EQ(segments[0].text, "parlune");
  EXPECT_EQ(segments[1].text, "中");
  EXPECT_LT(segments[0].startTime, segments[0].endTime);

  // Silence, and no audio at all: nothing, without a decoder call.
  EXPECT_EQ(manager->transcribe(std::vector<float>(16000, 0.0f)), "");
  // 16000 zero samples is one second of silence.
  EXPECT_TRUE(manager->transcribeWithTimestamps(std::vector<float>(16000, 0.0f)).empty());
  EXPECT_EQ(manager->transcribe(std::vector<float>{}), "");
  EXPECT_TRUE(manager->transcribeWithTimestamps(std::vector<float>{}).empty());
}

TEST_F(ParaformerHub, LongRecordingsAreCutTo512FramesWithAWarning) {
  std::vector<std::string> warnings;
  std::mutex mutex;
  LogChannel::setSinkForTesting([&](const LogRecord& r) {
    if (r.category != "ParaformerManager" || r.level != LogLevel::warning) return;
    // The sink may be called from other threads, so appends are guarded by the mutex.
    std::lock_guard lock(mutex);
    warnings.emplace_back(r.message);
  });
  auto manager = ParaformerManager::load(Precision::fp16);
  // "好" ends at frame 506, "世" at frame 516: past the cut. 600 frames in all.
  const Recording longOne({id("你"), id("好"), id("世")}, {400, 98, 6}, 84);
  ASSERT_EQ(longOne.samples.size(), 600u * kFrame);
  EXPECT_EQ(manager->transcribe(longOne.samples), "你好");
  // The sink is cleared before the check so it no longer refers to this test's locals.
  LogChannel::setSinkForTesting({});
  EXPECT_EQ(warnings, (std::vector<std::string>{"audio too long (600 frames); truncating to 512"}));
}

TEST_F(ParaformerHub, PresentFoldersUseNoNetworkAndForceFetchesAgain) {
  // The first call downloads; the second finds the folder present and makes no request.
  EXPECT_EQ(ParaformerModels::download(Precision::int8), folder());
  hub.clearLog();
  EXPECT_EQ(ParaformerModels::download(Precision::int8), folder());
  EXPECT_TRUE(hub.requests().empty());
  writeFile(folder() / "notes.txt", "mine");
  // Forcing replaces the folder, so the extra notes.txt is gone and every file is fetched again.
  EXPECT_EQ(ParaformerModels::download(Precision::int8, true), folder());
  EXPECT_FALSE(fs::exists(folder() / "notes.txt"));
  EXPECT_GE(resolves(), 7u);  // six models and the vocabulary
  fs::remove_all(folder());
  EXPECT_EQ(ParaformerModels::download(Precision::fp16, true), folder());  // nothing to remove first
  EXPECT_TRUE(ParaformerModels::modelsExist(folder(), Precision::fp16));
}

TEST_F(ParaformerHub, OfflineLoadsWhatIsPresentAndFailsOtherwise) {
  // Offline mode is set through a static call and is switched back off at the end so later tests
  // run online.
  HFClient::setOfflineMode(true);
  // Offline, with nothing on disk, load fails with DownloadError instead of fetching.
  EXPECT_THROW(ParaformerManager::load(Precision::fp16), DownloadError);
  HFClient::setOfflineMode(false);
  ParaformerModels::download(Precision::fp16);
  HFClient::setOfflineMode(true);
  hub.clearLog();
  const Recording hello({id("你"), id("好")}, {2, 2});
  EXPECT_EQ(ParaformerManager::load(Precision::fp16)->transcribe(hello.samples), "你好");
  EXPECT_TRUE(hub.requests().empty());
  HFClient::setOfflineMode(false);
}

TEST_F(ParaformerHub, ADamagedDecoderIsRepairedOnce) {
  ParaformerModels::download(Precision::int8);
  // Overwrites the int8 decoder's network with bytes that cannot load.
  writeFile(folder() / "ParaformerDecoder_int8.mlmodelc" / "model.onnx", "not a network");
  hub.clearLog();
  const Recording hello({id("你"), id("好")}, {2, 2});
  // Load notices the damaged decoder, fetches it again and then transcribes.
  EXPECT_EQ(ParaformerManager::load(Precision::int8)->transcribe(hello.samples), "你好");
  // The file now matches the generated one byte for byte.
  EXPECT_EQ(readFile(folder() / "ParaformerDecoder_int8.mlmodelc" / "model.onnx"),
            readFile(generatedSet() / "ParaformerDecoder_int8.mlmodelc" / "model.onnx"));
  EXPECT_GE(resolves("ParaformerDecoder_int8.mlmodelc"), 1u);
}

class ParaformerFolder : public ::testing::Test {
 protected:
  parlune::testing::TempDir dir{"paraformer-forms"};
  // Each test works on its own copy of the generated set, outside the hub and the models folder.
  void SetUp() override { fs::copy(generatedSet(), dir.path(), fs::copy_options::recursive); }
  void vocabulary(const std::string& text) { writeFile(dir / "vocab.json", text); }
};

TEST_F(ParaformerFolder, Fp16OnlyFoldersPackagesAndVocabularyObjects) {
  // Without the int8 encoder and decoder, only fp16 counts as present.
  fs::remove_all(dir / "ParaformerEncoder_int8.mlmodelc");
  fs::remove_all(dir / "ParaformerDecoder_int8.mlmodelc");
  EXPECT_TRUE(ParaformerModels::modelsExist(dir.path(), Precision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), Precision::int8));

  fs::remove_all(dir / "ParaformerEncoder.mlmodelc");
  fs::copy(testData() / "variants" / "ParaformerEncoder.mlpackage", dir / "ParaformerEncoder.mlpackage",
           fs::copy_options::recursive);
  fs::copy_file(testData() / "variants" / "vocab-object.json", dir / "vocab.json", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), Precision::fp16));  // only the compiled form counts
  ParaformerManager manager(ParaformerModels::load(dir.path(), Precision::fp16));
  EXPECT_EQ(manager.models().vocabulary.size(), kPieces.size());  // the key that is no id is skipped
  EXPECT_EQ(manager.transcribe(Recording({id("我"), id("们")}, {2, 2}).samples), "我们");
  EXPECT_FALSE(fs::exists(dir / "ParaformerEncoder.mlmodelc"));  // compiled elsewhere, not moved in
}

TEST_F(ParaformerFolder, VocabularyFormsAndLoadErrors) {
  // Returns the ASRError detail, or "loaded"; every load error here must be of kind
  // processingFailed.
  const auto message = [&]() -> std::string {
    try {
      ParaformerModels::load(dir.path(), Precision::fp16);
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      return e.detail();
    }
    return "loaded";
  };
  const std::string parse = "Failed to parse vocab.json (expected array or dict)";
  // Arrays give ids by position. Objects need string values, their keys are parsed as integers
  // with "+7" read as 7, and "x" is skipped. Non-string values, other JSON types and text that is
  // not JSON all give the single parse message.
  const std::pair<const char*, std::string> cases[] = {
      {R"(["a", "b", "c"])", "loaded"},
      {R"({"0": "a", "+7": "b", "x": "c"})", "loaded"},
      {"42", parse},
      {R"(["a", 1])", parse},
      {R"({"0": 1})", parse},
      {"not json", parse},
  };
  for (const auto& [text, expected] : cases) {
    vocabulary(text);
    EXPECT_EQ(message(), expected) << text;
  }
  vocabulary(R"({"0": "a", "+7": "b", "x": "c"})");
  EXPECT_EQ(ParaformerModels::load(dir.path(), Precision::fp16).vocabulary, (TokenPieces{{0, "a"}, {7, "b"}}));
  fs::remove(dir / "vocab.json");
  // A missing vocab.json throws, of some exception type.
  EXPECT_THROW(ParaformerModels::load(dir.path(), Precision::fp16), std::exception);
  fs::remove_all(dir / "ParaformerCifAlphas.mlmodelc");
  // The error names a missing model folder without its .mlmodelc extension.
  EXPECT_EQ(message(), "Paraformer model not found: ParaformerCifAlphas");
}

}  // namespace
}  // namespace sonalith
