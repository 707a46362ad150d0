/*
 * Checks the per-version facts and loading rules of AsrModels against files written into temporary
 * directories. The two helpers let each case build nested bundle paths in one call and compare
 * exact error text. The tests cover constants and file names for each version, vocabulary JSON
 * parsing, presence checks and version guessing from folder paths, compute configurations under
 * environment overrides, and loadLocal's refusal of vocabularies or scripted models whose shapes
 * the decoder cannot use. Order matters in several tests: a vocabulary must already be in place
 * before model checks are reached, and fixtures overwrite bundles in place.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Base/Environment.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Only AsrModelsError is caught, so any other exception escapes and fails the test. A normal
// return gives a sentinel that never equals an expected message.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AsrModelsError& e) {
    return e.what();
  }
  return "<no AsrModelsError>";
}

// v2 and tdtCtc110m share one joint file name, while v3 and tdtJa each use their own.
TEST(AsrModelVersionTest, Facts) {
  struct Case {
    AsrModelVersion version;
    int blank, layers, hidden;
    bool fused;
    const char* joint;
  };
  for (const Case& c : {Case{AsrModelVersion::v2, 1024, 2, 1024, false, "JointDecision.mlmodelc"},
                        Case{AsrModelVersion::v3, 8192, 2, 1024, false, "JointDecisionv3.mlmodelc"},
                        Case{AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, "JointDecision.mlmodelc"},
                        Case{AsrModelVersion::tdtJa, 3072, 2, 1024, false, "Jointerv2.mlmodelc"}}) {
    EXPECT_EQ(blankId(c.version), c.blank);
    EXPECT_EQ(decoderLayers(c.version), c.layers);
    EXPECT_EQ(encoderHiddenSize(c.version), c.hidden);
    EXPECT_EQ(hasFusedEncoder(c.version), c.fused);
    EXPECT_EQ(AsrModels::jointFile(c.version), c.joint);
  }
  // The encoder file depends on precision as well as version, so v3 maps to different bundles for
  // int4 and int8V2.
  EXPECT_EQ(AsrModels::encoderFile(AsrModelVersion::v3, ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
  EXPECT_EQ(AsrModels::encoderFile(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
  EXPECT_EQ(AsrModels::variant(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2), "int8-v2");
  // v2 has no int4 variant, so variant returns an empty optional rather than a name.
  EXPECT_FALSE(AsrModels::variant(AsrModelVersion::v2, ParakeetEncoderPrecision::int4).has_value());
  EXPECT_EQ(AsrModels::vocabularyFile(AsrModelVersion::tdtJa), "vocab.json");
  EXPECT_EQ(AsrModels::decoderFile(AsrModelVersion::tdtJa), "Decoderv2.mlmodelc");
}

// Each case writes its JSON to a file named after the case. It then compares either the parsed map
// or the thrown message.
TEST(AsrModelsTest, VocabularyFormats) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string json;
    std::optional<Vocabulary> vocabulary;
    const char* error;
  };
  // In the object case, six keys give three entries: "+2" is read as 2 and "-1" as -1, while "x",
  // the empty key and the key too large for an int are dropped. Non-string values fail as an
  // unexpected format, and malformed JSON fails as a parsing error.
  const std::vector<Case> cases = {
      {"array", R"(["a","\u2581b"])", Vocabulary{{0, "a"}, {1, "\u2581b"}}, nullptr},
      {"object with unreadable keys", R"({"0":"a","x":"b","+2":"c","":"d","99999999999":"e","-1":"f"})",
       Vocabulary{{0, "a"}, {2, "c"}, {-1, "f"}}, nullptr},
      {"object with a number", R"({"0":1})", std::nullopt,
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"array with a number", R"(["a",2])", std::nullopt,
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"bare value", R"("a")", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"not JSON", "{oops", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const auto& c : cases) {
    fs::path file = dir / (std::string(c.name) + ".json");
    write(file, c.json);
    if (c.vocabulary) {
      EXPECT_EQ(AsrModels::parseVocabulary(file), *c.vocabulary) << c.name;
    } else {
      EXPECT_EQ(messageOf([&] { AsrModels::parseVocabulary(file); }), c.error) << c.name;
    }
  }
  // A missing file is reported as not found, with the file name and full path, rather than as a
  // parsing failure.
  EXPECT_EQ(messageOf([&] { AsrModels::parseVocabulary(dir / "missing.json"); }),
            "ASR model 'missing.json' not found at: " + (dir / "missing.json").string());
}

// Each required v3 bundle gets a stub coremldata.bin inside a folder named after the v3
// repository.
TEST(AsrModelsTest, PresenceChecksAndVersionGuess) {
  TempDir dir;
  const fs::path v3 = dir / "Models" / Repo(Repo::parakeetV3).folderName();
  for (const auto& name : AsrModels::requiredFiles(AsrModelVersion::v3, ParakeetEncoderPrecision::int8)) {
    write(v3 / name / "coremldata.bin", "x");
  }
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));  // no vocabulary
  write(v3 / "parakeet_vocab.json", "[]");
  EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  // int4 needs an encoder bundle that was never written, so the same folder fails for that
  // precision.
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  // Any last component: the folder named after the repository beside it is checked.
  EXPECT_TRUE(AsrModels::modelsExist(dir / "Models" / "elsewhere", AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  // No version is given, so one is guessed from the path; only the v3 repository folder exists
  // beside "anything".
  EXPECT_TRUE(AsrModels::modelsExist(dir / "Models" / "anything"));  // guessed v3

  const fs::path v2 = dir / "Other" / Repo(Repo::parakeetV2).folderName();
  for (const auto& name : AsrModels::requiredFiles(AsrModelVersion::v2, ParakeetEncoderPrecision::int8)) {
    write(v2 / name / "coremldata.bin", "x");
  }
  write(v2 / "parakeet_vocab.json", "[]");
  // The upper-case last component still leads to the v2 folder, so the name match ignores case.
  EXPECT_TRUE(AsrModels::modelsExist(dir / "Other" / "PARAKEET-TDT-0.6B-V2"));
  // Both names in the path: the 110m check comes first.
  EXPECT_FALSE(AsrModels::modelsExist(dir / "parakeet-tdt-ctc-110m" / "parakeet-tdt-0.6b-v2"));
}

TEST(AsrModelsTest, Configurations) {
  // defaultConfiguration uses CPU and neural engine and allows low-precision GPU accumulation,
  // with no environment override.
  EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  {
    // CI is present in the overridden environment, even with an empty value, and with true passed
    // the test expects CPU only. The override is undone when the block ends.
    Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"CI", ""}});
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, platform::ComputeUnits::cpuOnly);
  }
  {
    // With an empty environment and false, the neural engine stays in use but low-precision GPU
    // accumulation is turned off, unlike the default.
    Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{});
    auto c = AsrModels::optimizedConfiguration(false);
    EXPECT_EQ(c.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(c.allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

TEST(AsrModelsTest, LoadLocalChecksVocabularyAndBundles) {
  TempDir dir;
  std::string vocab = "[";
  // 8191 tokens cover ids 0 to 8190, one short of v3's blank ID 8192. Loading therefore stops
  // before any model file is examined.
  for (int i = 0; i < 8191; ++i) vocab += std::string(i ? "," : "") + "\"t\"";
  write(dir / "parakeet_vocab.json", vocab + "]");
  EXPECT_EQ(messageOf([&] { AsrModels::loadLocal(dir.path(), AsrModelVersion::v3); }),
            "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
  // One more token fills id 8191. The vocabulary check passes and loading moves on to the first
  // missing bundle, the encoder.
  write(dir / "parakeet_vocab.json", vocab + ",\"last\"]");
  EXPECT_EQ(messageOf([&] { AsrModels::loadLocal(dir.path(), AsrModelVersion::v3); }),
            "ASR model 'Encoder.mlmodelc' not found at: " + (dir / "Encoder.mlmodelc").string());
}

// A complete scripted v3 set loads first. After that, one bundle at a time is overwritten with a
// scripted model whose declared shapes break what the decoder reads.
TEST(AsrModelsTest, LoadRefusesModelsWhoseOutputsTheDecoderCannotRead) {
  using parlune::testing::ScriptedModel;
  using parlune::testing::ScriptedModelSpec;
  constexpr auto F32 = platform::MultiArrayDataType::Float32;
  constexpr auto I32 = platform::MultiArrayDataType::Int32;
  TempDir dir;
  parlune::testing::ScriptedTdtModels good(dir.path());
  std::string vocab = "[";
  for (int i = 0; i < 8192; ++i) vocab += std::string(i ? "," : "") + "\"t\"";
  write(dir / "parakeet_vocab.json", vocab + "]");
  AsrModels loaded = AsrModels::loadLocal(dir.path(), AsrModelVersion::v3);
  EXPECT_TRUE(loaded.encoder && loaded.joint && loaded.decoder && loaded.preprocessor);

  // The call body only returns empty outputs; these cases expect loading itself to fail.
  auto unused = [](const platform::ScriptedCall&) { return ScriptedModel::Outputs{}; };
  // token_id is declared 1x2, two elements, where the decoder needs exactly one.
  ScriptedModel wideJoint(dir / "JointDecisionv3.mlmodelc",
                          {.inputs = {{"encoder_step", F32, "1x1024x1"}, {"decoder_step", F32, "1x640x1"}},
                           .outputs = {{"token_id", I32, "1x2"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}},
                          unused);
  EXPECT_EQ(messageOf([&] { AsrModels::loadLocal(dir.path(), AsrModelVersion::v3); }),
            "Failed to load ASR models: Joint model output token_id must hold one element");

  parlune::testing::ScriptedTdtModels again(dir.path());  // restores the joint
  // The LSTM state is declared 1x1x640, which is one layer, while decoderLayers gives 2 for v3.
  ScriptedModel oneLayer(dir / "Decoder.mlmodelc",
                         {.inputs = {{"targets", I32, "1x1"}, {"target_length", I32, "1"}, {"h_in", F32, "1x1x640"},
                                     {"c_in", F32, "1x1x640"}},
                          .outputs = {{"decoder", F32, "1x640x1"}, {"h_out", F32, "1x1x640"}, {"c_out", F32, "1x1x640"}}},
                         unused);
  EXPECT_EQ(messageOf([&] { AsrModels::loadLocal(dir.path(), AsrModelVersion::v3); }),
            "Failed to load ASR models: Decoder model output h_out does not fit a state of 2 layers");
}

TEST(AsrModelsTest, ErrorTexts) {
  // Each factory wraps the detail in a fixed prefix, and the compilation error also adds advice to
  // re-download.
  EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
               "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
}

}  // namespace
}  // namespace sonalith
