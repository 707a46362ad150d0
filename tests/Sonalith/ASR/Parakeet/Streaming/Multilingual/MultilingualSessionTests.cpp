// The multilingual session without chunks: language and prompt, the forced language prefix
// seeding the prediction network, reset and cleanup, on the generated networks.
#include <gtest/gtest.h>

#include <limits>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/Multilingual/MultilingualTestFolders.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
using parlune::testing::streaming::monoBuffer;
using platform::MultiArray;
using sonalith::testing::encoderFolder;
using sonalith::testing::LogCapture;
// Shorthands for the element types in the scripted decoder's feature list below.
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto I32 = platform::MultiArrayDataType::Int32;
constexpr auto info = LogLevel::info;
// Every LogCapture in this file listens on the manager's own log category, so the line counts
// below are of lines under that category.
const std::string kCategory(Manager::logCategory);

// Every element equal to `v` (the generated decoder adds the fed token to h and subtracts it from c).
bool filledWith(const std::optional<MultiArray>& a, double v) {
  if (!a) return false;
  for (int64_t i = 0; i < a->count(); ++i)
    if (a->value(i) != v) return false;
  return true;
}

// Loads a folder with the compiled encoder (encoderFolder adds it, since none is named), the bare
// decoder and the joint, so each TEST_F starts loaded and has the bare decoder that forced-prefix
// seeding runs.
struct BareSet : ::testing::Test {
  TempDir dir;
  Manager manager;
  void SetUp() override { manager.loadModels(encoderFolder(dir.path(), {"decoder.mlmodelc", "joint.mlmodelc"})); }
};

// Without models, the getters return defaults and the setters, reset and cleanup all return
// normally; setting a language logs its prompt line but seeds nothing.
TEST(MultilingualSession, BeforeLoading) {
  LogCapture log(kCategory);
  Manager manager;
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig());
  EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(manager.streamState().lastToken, 13087);
  manager.setForcedPrefix(true);
  EXPECT_EQ(log.lines(), (std::vector<LogCapture::Line>{{info, "Forced prefix enabled"}}));
  manager.setLanguage("de");  // the built-in prompts know only "auto"; nothing to seed yet
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_TRUE(log.has(info, "Prompt id set to 101 for language de"));
  // Two lines: the forced-prefix switch and the prompt line, with no seeding line because nothing
  // is loaded.
  EXPECT_EQ(log.lines().size(), 2u);
  // Both must return normally on a manager that never loaded.
  manager.reset();
  manager.cleanup();
  EXPECT_EQ(manager.lastDecodeStats().tokenCount, 0);
}

// A worked table from the loaded folder's prompts: "EN" gives 1, "en_US" 2 and "de-AT" 3, while
// "ru", no code and the empty string fall back to 101, logged as language auto.
TEST_F(BareSet, LanguageAndPrompt) {
  LogCapture log(kCategory);
  const std::pair<std::optional<std::string>, int32_t> cases[] = {{"en_US", 2}, {"EN", 1},           {"de-AT", 3},
                                                                  {"ru", 101},  {std::nullopt, 101}, {"", 101}};
  for (const auto& [code, id] : cases) {
    manager.setLanguage(code);
    EXPECT_EQ(manager.promptId(), id) << code.value_or("(none)");
    // currentPromptIdValue must agree with promptId after every change.
    EXPECT_EQ(manager.currentPromptIdValue(), id);
  }
  EXPECT_TRUE(log.has(info, "Prompt id set to 101 for language auto"));
  manager.setPromptId(42);
  EXPECT_EQ(manager.promptId(), 42);
  // setPromptId takes a 64-bit value but accepts only the int32 range: 2^31 is one above its top
  // and INT32_MIN − 1 one below; each rejected call leaves 42 in place, while INT32_MIN itself is
  // taken.
  EXPECT_THROW(manager.setPromptId(int64_t{1} << 31), std::invalid_argument);
  EXPECT_THROW(manager.setPromptId(std::numeric_limits<int32_t>::min() - int64_t{1}), std::invalid_argument);
  EXPECT_EQ(manager.promptId(), 42);
  manager.setPromptId(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(manager.promptId(), std::numeric_limits<int32_t>::min());

  // A load sets the file's default prompt; the language code survives it.
  manager.setLanguage("de");
  // Reloading the same folder puts the prompt back to the folder's default, 101, even though "de"
  // would map to 3.
  manager.loadModels(dir.path());
  EXPECT_EQ(manager.promptId(), 101);
  // Turning the prefix on after the load seeds at once from the code stored before the load.
  manager.setForcedPrefix(true);
  EXPECT_EQ(manager.streamState().lastToken, 1);  // seeded with the code given before the load
}

// The generated decoder adds the fed tag to h and subtracts it from c, so each seed shows up as
// numbers: de's tag 1 gives h = 1 and c = −1.
TEST_F(BareSet, ForcedPrefixSeedsThePredictionNetwork) {
  LogCapture log(kCategory);
  manager.setForcedPrefix(true);  // no language chosen: nothing to seed
  // With no language set, the prefix switch seeds nothing and h stays zero.
  EXPECT_TRUE(filledWith(manager.streamState().hState, 0));
  manager.setLanguage("de");
  auto s = manager.streamState();
  EXPECT_TRUE(filledWith(s.hState, 1));
  EXPECT_TRUE(filledWith(s.cState, -1));
  EXPECT_EQ(s.lastToken, 1);
  EXPECT_EQ(manager.detectedLanguage(), "de");
  EXPECT_TRUE(log.has(info, "Forced prefix: seeded decoder with lang-tag token id 1 for de"));

  // A change mid-utterance conditions the running state on the new tag.
  manager.setLanguage("fr");
  // Running state 1 plus fr's tag 2 gives 3: the new seed is fed on top of the old state, with no
  // zeroing first, and the detected language keeps the first seeded code.
  EXPECT_TRUE(filledWith(manager.streamState().hState, 3));
  EXPECT_EQ(manager.detectedLanguage(), "de");

  // No tag for the code: the state stays.
  manager.setLanguage("ru");
  EXPECT_TRUE(log.has(info, "Forced prefix: no lang-tag token for ru; skipping seed"));
  EXPECT_TRUE(filledWith(manager.streamState().hState, 3));

  // A reset starts from zero and seeds again at once.
  manager.setLanguage("fr");
  // reset zeroes the state and then seeds with fr's tag 2 alone, giving h = 2 and lastToken 2.
  manager.reset();
  s = manager.streamState();
  EXPECT_TRUE(filledWith(s.hState, 2));
  EXPECT_EQ(s.lastToken, 2);
  EXPECT_EQ(manager.detectedLanguage(), "fr");

  // Turning it off keeps the seed made; the next reset makes none.
  manager.setForcedPrefix(false);
  EXPECT_TRUE(log.has(info, "Forced prefix disabled"));
  EXPECT_TRUE(filledWith(manager.streamState().hState, 2));
  // With the prefix off, reset leaves h at zero, lastToken at 32 and no detected language.
  manager.reset();
  EXPECT_TRUE(filledWith(manager.streamState().hState, 0));
  EXPECT_EQ(manager.streamState().lastToken, 32);
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
}

// With only the fused decoder_joint there is no bare decoder to run, so the forced prefix seeds
// nothing and logs nothing beyond the two settings.
TEST(MultilingualSession, NoSeedWithoutTheBareDecoder) {
  TempDir dir;
  Manager manager;
  manager.loadModels(encoderFolder(dir.path(), {"decoder_joint.mlmodelc"}));
  LogCapture log(kCategory);
  manager.setForcedPrefix(true);
  manager.setLanguage("de");
  EXPECT_TRUE(filledWith(manager.streamState().hState, 0));
  EXPECT_EQ(log.lines().size(), 2u);  // the two settings, no seeding line
}

// First a scripted bare decoder whose outputs lack h_out and c_out, then the same decoder
// throwing. In the first case seeding warns and changes nothing. In the second, setLanguage and
// reset log an error instead of throwing, while a direct applyForcedPrefixIfNeeded lets the
// failure out.
TEST(MultilingualSession, SeedingDecoderWithoutStatesOrFailing) {
  TempDir dir;
  encoderFolder(dir.path(), {"joint.mlmodelc"});
  const std::vector<parlune::testing::ScriptedFeature> step{
      {"token", I32, "1x1"}, {"token_length", I32, "1"}, {"h_in", F32, "2x1x640"}, {"c_in", F32, "2x1x640"}};
  // Captured by reference, so flipping it turns the same loaded decoder from answering to throwing
  // without a reload.
  bool failing = false;
  ScriptedModel decoder(dir / "decoder.mlmodelc", {.inputs = step, .outputs = {{"decoder_out", F32, "1x640x1"}}},
                        [&](const platform::ScriptedCall&) {
                          if (failing) throw std::runtime_error("scripted failure");
                          return ScriptedModel::Outputs{{"decoder_out", MultiArray({1, 640, 1}, F32)}};
                        });
  Manager manager;
  manager.loadModels(dir.path());
  LogCapture log(kCategory);
  manager.setForcedPrefix(true);
  manager.setLanguage("de");
  EXPECT_TRUE(log.has(LogLevel::warning, "Forced prefix: decoder did not return h_out/c_out; skipping"));
  // After the warning, lastToken stays at 32 and there is no detected language, as after a plain
  // reset.
  EXPECT_EQ(manager.streamState().lastToken, 32);
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

  failing = true;
  log.clear();
  EXPECT_NO_THROW(manager.setLanguage("fr"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().level, LogLevel::error);
  // Only the start of the message is fixed.
  EXPECT_TRUE(log.lines().back().message.starts_with("Forced prefix seeding failed: ")) << log.lines().back().message;
  EXPECT_NO_THROW(manager.reset());
  EXPECT_ANY_THROW(manager.applyForcedPrefixIfNeeded());
}

// reset empties the audio, timings, partial text and decode stats but keeps the prompt id and the
// punctuation switch. cleanup then drops the models, tokenizer, mel extractors and every stream
// array, and a later load works again.
TEST_F(BareSet, ResetAndCleanup) {
  // 16000 samples of a constant 0.25 are appended without processing, so bufferedSampleCount
  // counts all of them.
  std::vector<float> tone(16000, 0.25f);
  manager.appendAudio(monoBuffer(tone.data(), tone.size()));
  EXPECT_EQ(manager.bufferedSampleCount(), 16000u);
  manager.setAppendTerminalPunctuation(true);
  manager.setPromptId(9);
  manager.reset();
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  EXPECT_TRUE(manager.getTokenTimings().empty());
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.promptId(), 9);  // the settings stay
  EXPECT_TRUE(manager.appendTerminalPunctuation());
  const auto stats = manager.lastDecodeStats();
  EXPECT_EQ(stats.tokenCount, 0);
  EXPECT_EQ(stats.detectedLanguage, std::nullopt);

  LogCapture log(kCategory);
  manager.cleanup();
  EXPECT_TRUE(log.has(info, "StreamingNemotronMultilingualAsrManager resources cleaned up"));
  const auto m = manager.models();
  EXPECT_FALSE(m.encoder || m.decoder || m.joint);
  EXPECT_FALSE(manager.tokenizer());
  EXPECT_FALSE(manager.hasMelExtractors());
  const auto s = manager.streamState();
  EXPECT_FALSE(s.hState || s.cState || s.cacheChannel || s.cacheTime || s.cacheLen);
  EXPECT_TRUE(manager.predictionOptions().decoder);  // options stay until the next load
  // The config from the folder's metadata, with 1120 ms chunks, also survives cleanup.
  EXPECT_EQ(manager.config().chunkMs, 1120);
  EXPECT_EQ(manager.getPartialTranscript(), "");
  // A cleaned-up recognizer can be loaded again.
  manager.loadModels(dir.path());
  EXPECT_TRUE(manager.models().decoder);
}

}  // namespace
}  // namespace sonalith
