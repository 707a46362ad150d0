/*
 * Tests the generic bundle template for language-specific Parakeet sets. A config type supplies
 * the file names, blank id and encoder options, and the template uses them to check the cache
 * folder by file presence, download, and load the models and vocabulary. The vocabulary parser is
 * also tested on its own for accepted formats and for the error kinds it throws. Tests that touch
 * download run with offline mode on, so a network request would fail rather than pass silently.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonalith/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using parlune::testing::passThroughModel;
using parlune::testing::TempDir;

// Static traits read by ParakeetLanguageModels: this set names no joint file and offers a
// full-precision encoder besides Encoder.mlmodelc.
struct TwoEncoderConfig {
  static constexpr int64_t blankId = 3072;
  static Repo repo() { return Repo::parakeetJa; }
  static std::string displayName() { return "Test-ja"; }
  static std::string loggerCategory() { return "TestBundle"; }
  static std::string preprocessorFile() { return "Preprocessor.mlmodelc"; }
  static std::string encoderFile() { return "Encoder.mlmodelc"; }
  static std::string decoderFile() { return "Decoder.mlmodelc"; }
  static std::string vocabularyFile() { return "vocab.json"; }
  static std::optional<std::string> jointFile() { return std::nullopt; }
  static constexpr bool hasFp32Encoder = true;
  static std::optional<std::string> fp32EncoderFile() { return "EncoderFp32.mlmodelc"; }
};
using Bundle = ParakeetLanguageModels<TwoEncoderConfig>;

// Scoped switch of the global offline mode; the destructor turns it back off so later tests run
// online even if this one stops early.
struct OfflineGuard {
  OfflineGuard() { ModelHub::setOfflineMode(true); }
  ~OfflineGuard() { ModelHub::setOfflineMode(false); }
};

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(ParakeetLanguageModels, CacheCheckByFiles) {
  TempDir dir("bundle");
  const auto folder = dir / "parakeet-ja";
  std::filesystem::create_directories(folder / "Preprocessor.mlmodelc");
  std::filesystem::create_directories(folder / "Decoder.mlmodelc");
  std::filesystem::create_directories(folder / "EncoderFp32.mlmodelc");
  // Only bundle directories exist so far; the missing vocabulary alone keeps the check false.
  EXPECT_FALSE(Bundle::modelsExist(folder));  // no vocabulary
  write(folder / "vocab.json", "[]");
  EXPECT_TRUE(Bundle::modelsExist(folder));  // the full-precision encoder alone suffices
  // Encoder.mlmodelc was never created, so removing the full-precision encoder leaves no encoder
  // at all and the folder no longer counts as complete.
  std::filesystem::remove_all(folder / "EncoderFp32.mlmodelc");
  EXPECT_FALSE(Bundle::modelsExist(folder));
}

TEST(ParakeetLanguageModels, LoadsAFolderWithoutJointAndReadsItsVocabulary) {
  OfflineGuard offline;
  TempDir dir("bundle");
  const auto folder = dir / "parakeet-ja";
  std::filesystem::create_directories(folder);
  // passThroughModel writes a loadable model at each bundle path, so load can succeed without real
  // weights.
  const auto pre = passThroughModel(folder / "Preprocessor.mlmodelc");
  const auto enc = passThroughModel(folder / "Encoder.mlmodelc");
  const auto dec = passThroughModel(folder / "Decoder.mlmodelc");
  // A dictionary vocabulary keyed by id; the key x is no number and must be dropped, as the check
  // below expects.
  write(folder / "vocab.json", R"({"0": "a", "1": "b", "x": "c"})");
  // Already complete: no request is made (offline mode would refuse one).
  EXPECT_EQ(Bundle::download(folder), folder);
  // Load takes the blank id from the config and leaves joint empty because the config names no
  // joint file.
  const Bundle b = Bundle::load(folder);
  EXPECT_TRUE(b.preprocessor && b.encoder && b.decoder);
  EXPECT_FALSE(b.joint);
  EXPECT_EQ(b.blankId, 3072);
  EXPECT_EQ(b.vocabulary, (Vocabulary{{0, "a"}, {1, "b"}}));
}

TEST(ParakeetLanguageModels, VocabularyFormats) {
  TempDir dir("bundle");
  const AppLogger logger("TestBundle");
  write(dir / "array.json", R"(["x", "y"])");
  // An array vocabulary takes each entry's index as its id: x is 0, y is 1.
  EXPECT_EQ(parakeet_bundle::loadVocabulary(dir / "array.json", logger, "T"), (Vocabulary{{0, "x"}, {1, "y"}}));
  // A bare number, a dictionary with a non-string value and text that is not JSON must each throw
  // loadingFailed with the same message.
  for (const char* bad : {"42", R"({"0": 1})", "not json"}) {
    write(dir / "bad.json", bad);
    try {
      parakeet_bundle::loadVocabulary(dir / "bad.json", logger, "T");
      ADD_FAILURE() << bad;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
      EXPECT_NE(std::string(e.what()).find("Failed to parse vocab.json - expected array or dictionary format"),
                std::string::npos);
    }
  }
  try {
    // A missing file is a different error, modelNotFound, and its message must contain
    // 'vocab.json' even though the path passed is missing.json.
    parakeet_bundle::loadVocabulary(dir / "missing.json", logger, "T");
    ADD_FAILURE();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_NE(std::string(e.what()).find("'vocab.json'"), std::string::npos);
  }
}

}  // namespace
