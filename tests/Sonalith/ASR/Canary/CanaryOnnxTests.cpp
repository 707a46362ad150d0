// The recognizer end to end through ONNX Runtime on the generated set
// (tools/make_canary_models.py), whose audio carries its own transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "Sonalith/ASR/Canary/CanaryModels.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Canary/FloatWav.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::writeFile;
using testing::PlacedToken;

// The generated set and words.json both live under the canary test data folder.
fs::path testData() { return parlune::testing::testDataDir() / "canary"; }
fs::path generatedSet() { return testData() / "canary-1b-v2"; }

// The generated vocabulary's words "w<k>" and their ids.
struct Words {
  int64_t first = 0, count = 0;
  std::string misspelt;
  // Reads first_word, words and misspelt from words.json. Word k has id first + k; for example,
  // with first 100, w7 is id 107.
  Words() {
    const auto j = nlohmann::json::parse(readFile(testData() / "words.json"));
    first = j.at("first_word"), count = j.at("words"), misspelt = j.at("misspelt");
  }
  int64_t id(int64_t k) const { return first + k; }
  static std::string text(int64_t k) { return "w" + std::to_string(k); }
};

// Words at random frames of a recording of `samples` samples, and the text they make.
struct Recording {
  std::vector<float> audio;
  std::string text;
};

// The first word goes at frame 1 to 3, and each following one 2 to 4 frames later. Placement
// continues while the frame's first sample lies inside the recording. Each word is drawn from the
// count words and appended to the expected text, with a space before all but the first.
Recording randomRecording(std::mt19937& random, const Words& words, int64_t samples) {
  std::vector<PlacedToken> placed;
  std::string text;
  for (int64_t frame = 1 + static_cast<int64_t>(random() % 3); frame * testing::kCtcFrameSamples < samples;
       frame += 2 + static_cast<int64_t>(random() % 3)) {
    // The modulo picks k in [0, count), so the word ids stay within the generated vocabulary.
    const auto k = static_cast<int64_t>(random() % static_cast<unsigned>(words.count));
    placed.push_back({words.id(k), frame});
    text += (text.empty() ? "" : " ") + Words::text(k);
  }
  // ctcAudio marks each placed id in a silent recording of the given length, so the text is what a
  // perfect transcription returns.
  return {testing::ctcAudio(samples, placed), text};
}

class CanaryOnnx : public ::testing::Test {
 protected:
  // A copy of the generated set to change.
  fs::path copy() {
    // The copy goes inside the fixture's temp dir, so damaging it leaves the shared generated set
    // untouched.
    const auto folder = dir / "canary-1b-v2";
    fs::copy(generatedSet(), folder, fs::copy_options::recursive);
    return folder;
  }
  Words words;
  parlune::testing::TempDir dir{"canary-onnx"};
  testing::CapturedWarnings warnings;
};

TEST_F(CanaryOnnx, EveryPrecisionTranscribesRecordingsOverSeveralWindows) {
  // fp16 widens float16 encoder and decoder outputs; int8 has no "encoder_length".
  std::mt19937 random(37);
  // The engine is shared across the loop, so each precision hears a different 40 s recording, long
  // enough to span several windows.
  for (const auto precision : allCanaryPrecisions) {
    CanaryManager canary(CanaryModels::load(generatedSet(), precision));
    const auto recording = randomRecording(random, words, 40 * 16000);
    EXPECT_EQ(canary.transcribe(recording.audio), recording.text) << rawValue(precision);
  }
}

TEST_F(CanaryOnnx, RandomRecordingsAndFloatWavFilesGiveTheirText) {
  CanaryManager canary(CanaryModels::load(generatedSet(), CanaryPrecision::int4));
  std::mt19937 random(102);
  // The lengths are 1 s, exactly 15 s, one sample past 15 s, 27 s and 2 min, so recordings end
  // both on and just past window sizes.
  for (const int64_t samples : {int64_t{16000}, int64_t{240000}, int64_t{240001}, int64_t{432000}, int64_t{120 * 16000}}) {
    const auto recording = randomRecording(random, words, samples);
    EXPECT_EQ(canary.transcribe(recording.audio), recording.text) << samples << " samples";
  }
  // A random length between 1 s and 120 s is written as a float WAV, which exercises the path
  // overload of transcribe.
  const auto recording = randomRecording(random, words, 16000 + static_cast<int64_t>(random() % (119 * 16000)));
  testing::writeFloatWav(dir / "recording.wav", recording.audio);
  EXPECT_EQ(canary.transcribe(dir / "recording.wav"), recording.text);
  // Empty audio gives empty text rather than an error.
  EXPECT_EQ(canary.transcribe(std::vector<float>{}), "");
}

// The test name states the merge rule: four or more tokens shared in the overlap merge into one
// copy, while three are kept twice.
TEST_F(CanaryOnnx, SeamWordsMergeFromFourSharedTokensAndDoubleBelow) {
  CanaryManager canary(CanaryModels::load(generatedSet(), CanaryPrecision::int4));
  // The second window starts at frame 150; the shared 3 s are frames 150 to 187 of the first.
  for (const int shared : {3, 4}) {
    std::vector<PlacedToken> placed;
    std::vector<std::string> before, seam, after;
    // Five words at frames 10 to 90 sit before the overlap, seam words at 152, 160, 168 and 176
    // sit inside it, and three words at 195, 205 and 215 sit after it.
    for (int i = 0; i < 5; ++i) placed.push_back({words.id(i), 10 + 20 * i}), before.push_back(Words::text(i));
    for (int i = 0; i < shared; ++i) placed.push_back({words.id(10 + i), 152 + 8 * i}), seam.push_back(Words::text(10 + i));
    for (int i = 0; i < 3; ++i) placed.push_back({words.id(20 + i), 195 + 10 * i}), after.push_back(Words::text(20 + i));
    auto expected = before;
    expected.insert(expected.end(), seam.begin(), seam.end());
    if (shared < 4) expected.insert(expected.end(), seam.begin(), seam.end());
    expected.insert(expected.end(), after.begin(), after.end());
    std::string text;
    for (const auto& w : expected) text += (text.empty() ? "" : " ") + w;
    // The 300000 samples (18.75 s) need two windows.
    EXPECT_EQ(canary.transcribe(testing::ctcAudio(300000, placed)), text) << shared << " shared tokens";
  }
}

TEST_F(CanaryOnnx, TheDecoderLengthBoundsAWindowAndAFullPromptYieldsNothing) {
  // The test copies the set and swaps in the short decoder variant as the int4 decoder. 80 words
  // two frames apart would need 80 generated tokens, but only 54 fit after the prompt.
  const auto folder = copy();
  fs::remove_all(folder / "DecoderInt4.mlmodelc");
  fs::copy(testData() / "variants" / "DecoderShort.mlmodelc", folder / "DecoderInt4.mlmodelc");
  std::vector<PlacedToken> placed;
  std::string first54;
  for (int i = 0; i < 80; ++i) {
    placed.push_back({words.id(i), 2 + 2 * i});
    if (i < 54) first54 += (first54.empty() ? "" : " ") + Words::text(i);
  }
  const auto audio = testing::ctcAudio(240000, placed);
  EXPECT_EQ(CanaryManager(CanaryModels::load(folder, CanaryPrecision::int4)).transcribe(audio), first54);  // 64 - 10
  // A 128-token prompt leaves no decoder position for generated tokens, so the transcript is
  // empty.
  EXPECT_EQ(CanaryManager(CanaryModels::load(generatedSet(), CanaryPrecision::int4), std::vector<int32_t>(128, 7))
                .transcribe(audio),
            "");
}

TEST_F(CanaryOnnx, MissingOrBrokenFilesFailTheLoad) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // An empty message means any std::exception passes the case; the case fails only if the load
    // succeeds.
    std::string message;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"no preprocessor", [](const fs::path& f) { fs::remove_all(f / "Preprocessor.mlmodelc"); },
       "ASR processing failed: Canary model not found: Preprocessor"},
      {"no projection", [](const fs::path& f) { fs::remove_all(f / "Projection.mlmodelc"); },
       "ASR processing failed: Canary model not found: Projection"},
      {"broken encoder", [](const fs::path& f) { writeFile(f / "EncoderInt4.mlmodelc" / "model.onnx", "not a model"); }, ""},
      {"no vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.json"); }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so damage from the previous case does not carry over.
    fs::remove_all(dir / "canary-1b-v2");
    const auto folder = copy();
    c.damage(folder);
    try {
      CanaryModels::load(folder, CanaryPrecision::int4);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const std::exception& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    }
  }
}

// One recording drives both sets from the loopback hub: the CTC set hears "quartz parlune",
// the Canary set writes a near spelling of "parlune", and the booster puts the term back.
class CanaryOnnxHub : public testing::HubTest {
 protected:
  // Registers every regular file under the repository's remote path, keyed by its slash-separated
  // relative name.
  void serve(const Repo& repo, const fs::path& source) {
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_regular_file()) {
        hub.setFile(std::string(repo.remotePath()), fs::relative(entry.path(), source).generic_string(),
                    readFile(entry.path()));
      }
    }
  }
  Words words;
  // The XDG_DATA_HOME override keeps the downloaded sets under the fixture's temp folder.
  Environment::ScopedOverride data{std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", temp.path().string()}}};
};

TEST_F(CanaryOnnxHub, TheBoosterCorrectsTheNearSpelling) {
  serve(Repo::canary1bV2, generatedSet());
  serve(Repo::parakeetCtc110m, testing::ctcSet());
  const auto tokenizer = CtcTokenizer::load(testing::ctcSet());
  std::vector<PlacedToken> placed;
  int64_t frame = 10;
  // Pieces are spaced as in the scripted booster test: two frames apart, six more between words,
  // starting at frame 10.
  for (const auto& word : {tokenizer.encode("quartz"), tokenizer.encode("parlune")}) {
    for (const int64_t id : word) placed.push_back({id, frame}), frame += 2;
    frame += 6;
  }
  const auto audio = testing::ctcAudio(3 * 16000, placed);

  const auto transcript = CanaryManager::load(CanaryPrecision::int4)->transcribe(audio);
  ASSERT_EQ(transcript.rfind("quartz ", 0), 0u) << transcript;
  // The generated set's vocabulary spells parlune's last piece with a final 'x', which the booster
  // must replace.
  ASSERT_EQ(transcript.back(), 'x') << transcript;  // the misspelt last piece

  const auto booster = CanaryKeywordBooster::load(-15, 0.8f, false, -15);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("Parlune");
  const auto result = booster.boost(transcript, audio, vocabulary);
  EXPECT_EQ(result.text, "quartz Parlune");
  EXPECT_EQ(result.applied, std::vector<std::string>{"Parlune"});
}

}  // namespace
}  // namespace sonalith
