// The model store over the generated packs on the loopback hub: each placement, voices, the Mimi
// encoders and the speaker projection, and loads that fail part-way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsHubSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace pocket_tts_testing;
using sonalith::testing::LogCapture;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Language = PocketTtsLanguage;
using Units = platform::ComputeUnits;
using Kind = PocketTtsLayerKeys::ModelKind;

// Runs the call and returns the detail of the PocketTTSError it throws, after checking that the
// error's kind is modelNotFound. A call that does not throw returns "(no error)", so comparing the
// result with an expected message fails and shows the case. Exceptions of other types are not
// caught, and they fail the test.
template <typename Call>
std::string notFoundText(const Call& call) {
  try {
    call();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    return e.detail();
  }
  return "(no error)";
}

// A recording whose 1920-sample frames hold 0.01 × their index.
std::vector<float> ramp(size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = 0.01f * static_cast<float>(i / 1920);
  return out;
}

// Uses the hub fixture's temp directory, pack folders, loopback hub and log helpers.
class PocketStoreTest : public PocketHubTest {
 protected:
  // Each call builds a new store over the same temp directory, so a second store sees the files
  // the first one downloaded. The defaults are fp16, gpu and no compute-unit overrides.
  std::unique_ptr<PocketTtsModelStore> store(Language language, Precision precision = Precision::fp16,
                                             Placement placement = Placement::gpu, PocketTtsComputeUnits units = {}) {
    return std::make_unique<PocketTtsModelStore>(language, temp.path(), precision, placement, units);
  }
  // Scans the hub's request log for any path that contains the text. Tests use it to prove a
  // bundle was not fetched.
  bool anyRequestMentions(const std::string& text) const {
    const auto all = hub.requests();
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.path.find(text) != std::string::npos; });
  }
  // Copies the 6-layer pocket_state bundle from the test data into the language's pack folder
  // before a load, because the aneState placement loads that bundle from the pack.
  void installStateModel(const std::string& language) {
    fs::create_directories(pack(language));
    fs::copy(parlune::testing::testDataDir() / "pocket-tts/models/layers6/pocket_state.mlmodelc",
             pack(language) / "pocket_state.mlmodelc", fs::copy_options::recursive);
  }
};

// Before any load, each accessor throws modelNotFound with its own message and the flags read
// false. The last check shows that building the store and calling these accessors send no request
// to the hub.
TEST_F(PocketStoreTest, NothingIsThereBeforeALoad) {
  auto s = store(Language::english);
  EXPECT_EQ(notFoundText([&] { s->repoDir(); }), "PocketTTS repository not loaded");
  EXPECT_EQ(notFoundText([&] { s->voiceData("alba"); }), "PocketTTS repository not loaded");
  EXPECT_EQ(notFoundText([&] { s->condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(notFoundText([&] { s->constants(); }), "PocketTTS constants not loaded");
  EXPECT_EQ(notFoundText([&] { s->mimiDecoderKeys(); }), "PocketTTS mimi_decoder keys not discovered");
  EXPECT_EQ(notFoundText([&] { s->cloneVoice(ramp(24000)); }),
            "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  EXPECT_FALSE(s->isMimiEncoderAvailable());
  EXPECT_FALSE(s->hasCondPrefill());
  EXPECT_FALSE(s->isLoaded());
  EXPECT_EQ(s->condPrefillStepLayerKeys(), std::nullopt);
  EXPECT_TRUE(hub.requests().empty());
}

// Each case pairs a precision, a placement and compute-unit overrides with log lines that must
// appear after the load.
TEST_F(PocketStoreTest, EachStepPlacementLoadsItsBundlesAndNames) {
  serve();
  struct Case {
    Precision precision;
    Placement placement;
    PocketTtsComputeUnits units;
    std::vector<std::string> lines;
  };
  // The overrides move flowLM to CPU only and the Mimi decoder to CPU and GPU. The int8 gpu case
  // expects these units in its log lines in place of the defaults the fp16 case shows (all, and
  // cpuOnly for the decoder).
  PocketTtsComputeUnits override;
  override.flowLM = Units::cpuOnly;
  override.mimiDecoder = Units::cpuAndGPU;
  const std::vector<Case> cases = {
      {Precision::fp16, Placement::gpu, {},
       {"Loaded cond_prefill.mlmodelc (computeUnits=all)", "Loaded flowlm_step.mlmodelc (computeUnits=all)",
        "Loaded flow_decoder_fused.mlmodelc (computeUnits=all)", "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"}},
      {Precision::int8, Placement::gpu, override,
       {"Loaded flowlm_stepv2.mlmodelc (computeUnits=cpuOnly)", "Loaded mimi_decoder.mlmodelc (computeUnits=cpuAndGPU)"}},
      {Precision::int8, Placement::ane, {},
       {"Loaded cond_prefill_ane.mlmodelc (computeUnits=all)",
        "Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)"}},
  };
  // Each case gets its own log capture and store, so the lines of one case cannot satisfy another.
  for (const auto& c : cases) {
    LogCapture log("PocketTtsModelStore");
    auto s = store(Language::english, c.precision, c.placement, c.units);
    // The first load fetches the pack. The neural-engine cond_prefill bundle is then replaced by a
    // copy of the gpu bundle, whose outputs carry different names, and a new store loads it. The
    // check below still expects aneKeys, so names on this placement are fixed rather than
    // discovered.
    if (c.placement == Placement::ane) {
      // The neural-engine names are fixed, whatever the bundle calls its outputs.
      s->loadIfNeeded();
      fs::remove_all(pack("english") / "cond_prefill_ane.mlmodelc");
      fs::copy(pack("english") / "cond_prefill.mlmodelc", pack("english") / "cond_prefill_ane.mlmodelc",
               fs::copy_options::recursive);
      s = store(Language::english, c.precision, c.placement, c.units);
    }
    s->loadIfNeeded();
    const auto lines = messages(log);
    for (const auto& line : c.lines) EXPECT_TRUE(contains(lines, line)) << line;
    EXPECT_TRUE(contains(lines, "Loading PocketTTS CoreML models (language=english, precision=" +
                                    std::string(c.precision == Precision::fp16 ? "fp16" : "int8") + ")..."));
    EXPECT_TRUE(contains(lines, "All PocketTTS models loaded in "));
    EXPECT_TRUE(contains(lines, "PocketTTS constants loaded"));
    EXPECT_TRUE(s->isLoaded());
    EXPECT_TRUE(s->hasCondPrefill());
    // On these placements the conditioner step and the prefill are the same model, and they share
    // layer keys.
    EXPECT_EQ(s->condStep(), s->condPrefill());
    EXPECT_EQ(s->condPrefillStepLayerKeys(), s->condStepLayerKeys());
    if (c.placement == Placement::ane) {
      EXPECT_EQ(s->condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, Kind::conditioner));
      EXPECT_EQ(s->flowLMStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, Kind::flowLM));
    } else {
      // Off the neural engine, keys are discovered from the cond_prefill description with 6
      // layers, which is the depth of the generated English pack.
      EXPECT_EQ(s->condStepLayerKeys(), PocketTtsLayerKeys::discover(*s->condPrefill(), Kind::conditioner, 6, "cond_prefill"));
      EXPECT_EQ(s->flowLMStepLayerKeys().transformerOut, "var_hidden");
    }
    EXPECT_EQ(s->mimiDecoderKeys().audioOutput, "audio_out");
    // The BOS embedding holds one latent of 32 floats.
    EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
    EXPECT_EQ(s->repoDir(), pack("english"));
    // Step placements load no state models.
    EXPECT_EQ(notFoundText([&] { s->stateModels(); }), "PocketTTS state models not loaded");
  }
}

// aneState loads the state bundle's prefill and generate functions on CPU plus neural engine,
// loads the Mimi decoder and the constants, and loads no step models.
TEST_F(PocketStoreTest, TheStatePlacementLoadsBothFunctionsAndNoStepModels) {
  serve();
  installStateModel("english");
  LogCapture log("PocketTtsModelStore");
  auto s = store(Language::english, Precision::fp16, Placement::aneState);
  s->loadIfNeeded();
  EXPECT_TRUE(contains(messages(log),
                       "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
  EXPECT_TRUE(contains(messages(log), "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
  EXPECT_TRUE(contains(messages(log), "PocketTTS state-pipeline models loaded in "));
  const auto models = s->stateModels();
  EXPECT_EQ(models.prefill->configuration().functionName, "prefill");
  EXPECT_EQ(models.generate->configuration().functionName, "generate");
  EXPECT_EQ(models.generate->configuration().computeUnits, Units::cpuAndNeuralEngine);
  EXPECT_FALSE(s->hasCondPrefill());
  EXPECT_EQ(notFoundText([&] { s->condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(notFoundText([&] { s->flowDecoder(); }), "PocketTTS flow_decoder model not loaded");
  EXPECT_EQ(notFoundText([&] { s->condStepLayerKeys(); }), "PocketTTS cond_step layer keys not discovered");
  EXPECT_NO_THROW(s->mimiDecoderKeys());
  EXPECT_NO_THROW(s->constants());
  // The cond_prefill bundle is not even downloaded, so this placement does not fetch the step
  // bundles.
  EXPECT_FALSE(fs::exists(pack("english") / "cond_prefill.mlmodelc"));
}

// A first store loads normally, so the pack is on disk before the tokenizer is cut to 7 bytes.
TEST_F(PocketStoreTest, AFailedLoadKeepsNothingAndTheNextOneLoads) {
  serve();
  auto s = store(Language::english);
  s->loadIfNeeded();
  const auto tokenizer = pack("english") / "constants_bin" / "tokenizer.model";
  const auto good = parlune::testing::readFile(tokenizer);
  parlune::testing::writeFile(tokenizer, good.substr(0, 7));
  // The hub's copy is cut alike, so the repair cannot cure the load.
  const std::string published = "v2.1/english/constants_bin/tokenizer.model";
  hub.setFile(pocket_tts_testing::hubRepo, published, good.substr(0, 7));

  // The new store finds the cut tokenizer. Its load throws, it reports not loaded, and the models
  // it read before the failure are not exposed.
  auto broken = store(Language::english);
  EXPECT_ANY_THROW(broken->loadIfNeeded());
  EXPECT_FALSE(broken->isLoaded());
  EXPECT_EQ(notFoundText([&] { broken->condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_ANY_THROW(broken->loadIfNeeded());  // tried again, not reported as loaded
  // With the hub copy and the local file restored, the same store loads. A failed load therefore
  // leaves the store able to retry.
  hub.setFile(pocket_tts_testing::hubRepo, published, good);
  parlune::testing::writeFile(tokenizer, good);
  broken->loadIfNeeded();
  EXPECT_TRUE(broken->isLoaded());
  EXPECT_NO_THROW(broken->constants());
}

TEST_F(PocketStoreTest, VoicesAreFetchedOnceAndFailuresTriedAgain) {
  serve();
  auto s = store(Language::english);
  s->loadIfNeeded();
  // Removing the local voice file makes voiceData fetch the file from the hub.
  fs::remove(pack("english") / "constants_bin" / "alba.safetensors");
  // Clearing the log makes the request counts below start at zero.
  hub.clearLog();
  const auto first = s->voiceData("alba");
  const auto second = s->voiceData("alba");
  EXPECT_EQ(first, second);
  // Two calls cost one request, so the second call is served from what the first one fetched.
  EXPECT_EQ(requestsFor("constants_bin/alba.safetensors"), 1u);
  // An unknown voice sends a new request on each attempt, so a failure is not remembered.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_ANY_THROW(s->voiceData("nobody"));
    EXPECT_EQ(requestsFor("constants_bin/nobody.safetensors"), static_cast<size_t>(attempt));
  }
}

// English has no pack-local encoder: loading the encoder requests no mimi_encoderv3 bundle and
// uses the shared encoder on CPU and GPU.
TEST_F(PocketStoreTest, EnglishClonesWithTheSharedEncoderUnprojected) {
  serve();
  LogCapture log("PocketTtsModelStore");
  auto s = store(Language::english);
  s->loadIfNeeded();
  s->loadMimiEncoderIfNeeded();
  EXPECT_FALSE(anyRequestMentions("mimi_encoderv3"));
  EXPECT_TRUE(s->isMimiEncoderAvailable());
  EXPECT_TRUE(contains(messages(log), "Loading Mimi encoder for voice cloning..."));
  EXPECT_EQ(s->mimiEncoder()->configuration().computeUnits, Units::cpuAndGPU);
  // 48000 samples give 25 frames, so the prompt has 25 rows of 1024. Row 7 holds the ramp value of
  // frame 7 (0.07) unchanged, because no projection is applied for English.
  const auto voice = s->cloneVoice(ramp(48000));
  ASSERT_EQ(voice.promptLength, 25);
  EXPECT_NEAR(voice.audioPrompt[7 * 1024 + 3], 0.07f, 1e-6);
  EXPECT_TRUE(log.warnings().empty());
}

// With its own encoder, the german_24l pack returns twice the ramp: 0.14 in row 7.
TEST_F(PocketStoreTest, ADeepPackClonesWithItsOwnEncoderOrReprojects) {
  serve();
  {
    auto s = store(Language::german24L);
    s->loadIfNeeded();
    s->loadMimiEncoderIfNeeded();
    const auto voice = s->cloneVoice(ramp(48000));
    EXPECT_NEAR(voice.audioPrompt[7 * 1024], 0.14f, 1e-6);  // the pack's encoder doubles
  }
  // Removing the local encoder and withholding it on the hub makes the store fall back to the
  // shared encoder, and it reprojects that encoder's rows for this pack.
  fs::remove_all(pack("german_24l") / "mimi_encoderv3.mlmodelc");
  unserve("v2.1/german_24l/mimi_encoderv3.mlmodelc");
  auto s = store(Language::german24L);
  s->loadIfNeeded();
  s->loadMimiEncoderIfNeeded();
  const auto samples = ramp(48000);
  const auto voice = s->cloneVoice(samples);
  // These rows are what the shared encoder yields for the ramp: row r holds 0.01 × r in all 1024
  // columns.
  std::vector<float> rows(25 * 1024);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.01f * static_cast<float>(i / 1024);
  // Reads a file of raw floats in native byte order.
  const auto bin = [](const fs::path& file) {
    const auto bytes = parlune::testing::readFile(file);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  };
  // The projection pairs the pseudo-inverse at the repo root with the pack's speaker_proj_weight
  // from constants_bin.
  const PocketTtsVoiceCloner::SpeakerProjection projection{
      bin(hubData() / "encoder_recover_pinv.bin"), bin(hubData() / "v2.1/german_24l/constants_bin/speaker_proj_weight.bin")};
  const auto expected = PocketTtsVoiceCloner::reproject(rows, 25, projection);
  ASSERT_EQ(voice.audioPrompt.size(), expected.size());
  // The encoder's rows and the projection's sums round differently on each BLAS kernel: bound the
  // error by the magnitude.
  for (size_t i = 0; i < expected.size(); i += 997)
    EXPECT_NEAR(voice.audioPrompt[i], expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << i;
}

// For each language this test states which warning a damaged projection file produces, or that
// none is produced.
TEST_F(PocketStoreTest, MissingProjectionsWarnByLanguage) {
  serve({{"v2.1/english/", "v2.1/german/"}});
  struct Case {
    Language language;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {Language::english, ""},
      {Language::german,
       "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, "
       "which is unavailable — the shared-encoder fallback produces garbled/truncated output for this pack. Retry "
       "once the encoder can be downloaded, or use the 24-layer variant (german_24l)."},
      {Language::german24L,
       "PocketTTS speaker projection assets missing for german_24l (need encoder_recover_pinv.bin at repo root and "
       "speaker_proj_weight.bin in constants_bin). Live voice cloning will not place the voice correctly until they "
       "are available."},
  };
  // german_24l loses its own encoder here, so it falls back to the shared encoder and needs the
  // projection.
  unserve("v2.1/german_24l/mimi_encoderv3.mlmodelc");
  for (const auto& c : cases) {
    auto s = store(c.language);
    s->loadIfNeeded();
    s->loadMimiEncoderIfNeeded();
    // A matrix one byte short is ignored.
    const auto weight = pack(std::string(rawValue(c.language))) / "constants_bin" / "speaker_proj_weight.bin";
    // After the load, the weight file is cut to 131071 bytes, one short of the 131072 the store
    // checks for. The store warns that it ignores the file. English writes no file and expects no
    // warning.
    if (!c.warning.empty()) parlune::testing::writeFile(weight, std::string(131071, '\0'));
    LogCapture log("PocketTtsModelStore");
    const auto voice = s->cloneVoice(ramp(48000));
    // Every case clones to 0.07 in row 7, which is the shared encoder's unprojected output.
    EXPECT_NEAR(voice.audioPrompt[7 * 1024], 0.07f, 1e-6);  // unprojected
    const auto warnings = log.warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // The size warning comes first, then the language's own warning about cloning without the
    // projection or the pack encoder.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "PocketTTS projection file speaker_proj_weight.bin has 131071 bytes, expected 131072; ignoring.");
    EXPECT_EQ(warnings[1], c.warning);
  }
}

}  // namespace
