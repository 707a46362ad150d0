/*
 * Tests LS-EEND metadata, state, input and model loading. It covers decoding config JSON with
 * snake or camel keys and re-encoding in camel case, derived sizes, validation errors that name
 * the bad field, and refusal of a bundle with no config. It checks that state copies are deep and
 * honour strides, that the input's state tensors are also its output backings, and the input's
 * mask and size checks. It then runs chunks with the state advanced in place, and downloads a step
 * once from a loopback hub into a folder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDInput.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace {

namespace fs = std::filesystem;
using parlune::testing::lseendModel;
using parlune::testing::lseendModelPath;
using sonalith::LSEENDError;
using sonalith::LSEENDInput;
using sonalith::LSEENDMetadata;
using sonalith::LSEENDModel;

// A config that differs from the generated bundles, used by the decoding, derived-size and
// validation tests.
const char* snakeConfig =
    R"({"chunk_size":10,"frame_duration_seconds":0.1,"max_speakers":4,"sample_rate":8000,"max_nspks":6,)"
    R"("hop_length":80,"win_length":400,"n_mels":23,"context_size":7,"subsampling":10,"conv_delay":9,)"
    R"("n_units":256,"n_heads":4,"enc_n_layers":4,"dec_n_layers":2,"conv_kernel_size":15})";

TEST(LSEENDMetadata, SnakeAndCamelKeysDecodeAlikeAndEncodingIsCamel) {
  const auto snake = LSEENDMetadata::fromJson(snakeConfig);
  EXPECT_EQ(snake.chunkSize, 10);
  EXPECT_EQ(snake.maxNspks, 6);
  EXPECT_EQ(snake.encNLayers, 4);
  EXPECT_EQ(snake.convKernelSize, 15);
  EXPECT_FLOAT_EQ(snake.frameDurationSeconds, 0.1f);
  const auto camel = snake.toJson();
  EXPECT_NE(camel.find("\"encNLayers\":4"), std::string::npos);
  // Decoding the camel JSON must give back the same metadata.
  EXPECT_EQ(LSEENDMetadata::fromJson(camel), snake);
  // The generated bundles carry one config in each case.
  EXPECT_EQ(lseendModel("500ms")->metadata(),
            LSEENDModel(parlune::testing::lseendHubRoot() / "ls-eend-coreml/optimized/dih3/500ms/ls_eend_dih3_500ms.mlmodelc",
                        platform::ComputeUnits::cpuOnly)
                .metadata());
  // A config that lacks the other fields is rejected.
  EXPECT_ANY_THROW(LSEENDMetadata::fromJson(R"({"chunk_size":10})"));
}

TEST(LSEENDMetadata, DerivedSizes) {
  struct Row {
    int64_t winLength, nFFT;
  };
  // nFFT is the next power of two at or above winLength: 400 and 512 give 512, 513 gives 1024, 1
  // gives 1, and 0 or negative values give 0.
  for (const auto& r : {Row{400, 512}, Row{512, 512}, Row{513, 1024}, Row{1, 1}, Row{0, 0}, Row{-3, 0}}) {
    LSEENDMetadata m;
    m.winLength = r.winLength;
    EXPECT_EQ(m.nFFT(), r.nFFT) << r.winLength;
  }
  LSEENDMetadata m = LSEENDMetadata::fromJson(snakeConfig);
  EXPECT_EQ(m.melFrames(), 105);  // chunk 10, subsampling 10, context 7
  // 256 units over 4 heads give a head dimension of 64.
  EXPECT_EQ(m.headDim(), 64);
}

TEST(LSEENDMetadata, AModelThatCannotBeBuiltIsRefusedNamingTheField) {
  struct Row {
    const char* field;
    void (*spoil)(LSEENDMetadata&);
  };
  // Each row spoils one field of a valid config and expects the error message to contain that
  // field's name.
  const Row rows[] = {
      {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
      {"chunkSize", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
      {"nUnits", [](LSEENDMetadata& m) { m.nUnits = -8; }},
      {"encNLayers", [](LSEENDMetadata& m) { m.encNLayers = 0; }},
      {"decNLayers", [](LSEENDMetadata& m) { m.decNLayers = 0; }},
      {"nMels", [](LSEENDMetadata& m) { m.nMels = 0; }},
      {"sampleRate", [](LSEENDMetadata& m) { m.sampleRate = 0; }},
      {"hopLength", [](LSEENDMetadata& m) { m.hopLength = 0; }},
      {"winLength", [](LSEENDMetadata& m) { m.winLength = 0; }},
      {"contextSize", [](LSEENDMetadata& m) { m.contextSize = -1; }},
      {"convDelay", [](LSEENDMetadata& m) { m.convDelay = -2; }},
      {"maxNspks", [](LSEENDMetadata& m) { m.maxNspks = std::numeric_limits<int64_t>::max() / 2; }},
      {"encNLayers", [](LSEENDMetadata& m) {  // headDim² overflows
         m.nUnits = int64_t{1} << 40;
         m.nHeads = 1;
       }},
  };
  for (const auto& r : rows) {
    auto m = LSEENDMetadata::fromJson(snakeConfig);
    r.spoil(m);
    try {
      m.validate();
      ADD_FAILURE() << r.field << " accepted";
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.code(), LSEENDError::Code::initializationFailed);
      EXPECT_NE(std::string(e.what()).find(r.field), std::string::npos) << e.what();
    }
    // Building an LSEENDInput validates too, so a spoiled config cannot yield an input.
    EXPECT_THROW(LSEENDInput input(m), LSEENDError) << r.field;
  }
  // The unspoiled config passes, so every failure above comes from the spoiled field alone.
  EXPECT_NO_THROW(LSEENDMetadata::fromJson(snakeConfig).validate());
}

TEST(LSEENDModel, ABundleWithoutConfigIsRefused) {
  const parlune::testing::TempDir dir("lseend-noconfig");
  const auto bundle = dir / "model.mlmodelc";
  // The bundle is copied, then the "metadata config" line is removed from its manifest, from the
  // match through its newline.
  fs::copy(lseendModelPath("500ms"), bundle, fs::copy_options::recursive);
  std::string manifest = parlune::testing::readFile(bundle / "coremldata.bin");
  const auto at = manifest.find("metadata config");
  manifest.erase(at, manifest.find('\n', at) - at + 1);
  parlune::testing::writeFile(bundle / "coremldata.bin", manifest);
  try {
    LSEENDModel model(bundle, platform::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.code(), LSEENDError::Code::initializationFailed);
    EXPECT_STREQ(e.what(), "No `config` found in model metadata");
  }
}

TEST(LSEENDState, CopiesAreDeepAndHonourTheStrides) {
  const auto m = lseendModel("500ms")->metadata();
  sonalith::LSEENDState state(m);
  // The 500 ms state is sized for four speakers; the cnnWindow rows are padded, so its stride is
  // larger than the row width.
  EXPECT_EQ(state.decRetKv.shape(), (std::vector<int64_t>{1, 4, 1, 8, 8}));
  EXPECT_EQ(state.cnnWindow.shape(), (std::vector<int64_t>{1, 8, 4}));
  EXPECT_GT(state.cnnWindow.strides()[1], 4);  // padded rows
  state.cnnWindow.setValue(5, 2.0);
  state.decRetScale.setValue(0, 3.0);
  // The copy owns its memory, so a later write to the original must not show in it.
  auto copy = state.copy();
  EXPECT_FALSE(copy.cnnWindow.sharesMemoryWith(state.cnnWindow));
  EXPECT_EQ(copy.cnnWindow.toFloats(), state.cnnWindow.toFloats());
  state.cnnWindow.setValue(5, 4.0);
  EXPECT_EQ(copy.cnnWindow.value(5), 2.0);
  // This overload copies into an existing state, so the copy picks up the new value 4.
  state.copy(copy);
  EXPECT_EQ(copy.cnnWindow.value(5), 4.0);
  state.reset();
  for (float v : state.cnnWindow.toFloats()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(state.decRetScale.value(0), 0.0);
}

TEST(LSEENDInput, FeedsItsStateTensorsAndLoadsChunks) {
  const auto m = lseendModel("500ms")->metadata();
  LSEENDInput input(m);
  // Eight features: features, valid_mask and six state tensors. probs is an output, not a feature.
  EXPECT_EQ(input.featureNames().size(), 8u);
  EXPECT_FALSE(input.featureValue("probs"));
  // The state tensors are both the inputs and the backings of the "_new" outputs.
  const auto& backings = input.predictionOptions().outputBackings;
  EXPECT_TRUE(input.featureValue("dec_kv")->multiArrayValue()->isSameArray(input.state().decRetKv));
  EXPECT_TRUE(backings.at("dec_kv_new").isSameArray(input.state().decRetKv));
  EXPECT_TRUE(backings.at("cnn_window_new").isSameArray(input.state().cnnWindow));
  EXPECT_TRUE(backings.at("probs").isSameArray(input.outputProbs()));
  // setState re-points the "_new" backings at the new state's tensors.
  input.setState(sonalith::LSEENDState(m));
  EXPECT_TRUE(input.predictionOptions().outputBackings.at("enc_kv_new").isSameArray(input.state().encRetKv));

  const std::vector<float> mel(static_cast<size_t>(input.melFeatures().count()), 0.5f);
  struct Row {
    std::vector<float> mask;
    std::optional<int64_t> warmup;
    int64_t expected;
  };
  // With no warm-up given, it is the count of zero entries, including -0.0 and not only leading
  // ones, so {1, 0, 1, -0, 1} gives 2. An explicit 0 overrides the mask.
  for (const auto& r : {Row{{0, 0, 0, 1, 1}, std::nullopt, 3}, Row{{1, 0, 1, -0.0f, 1}, std::nullopt, 2},
                        Row{{0, 0, 1, 1, 1}, 0, 0}}) {
    input.loadInputs(mel, r.mask, r.warmup);
    EXPECT_EQ(input.warmupFrames(), r.expected);
  }
  const std::vector<float> shortMask(4, 1.0f), ones(5, 1.0f);
  // A mask shorter than five frames throws before anything is copied.
  EXPECT_THROW(input.loadInputs(mel, shortMask), LSEENDError);
  EXPECT_EQ(input.decoderMask().value(0), 0.0);  // unchanged
  try {
    // Ten mel floats against the full chunk size fail with invalidInputSize, and the message gives
    // both sizes.
    input.loadInputs(std::span(mel).first(10), ones);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.code(), LSEENDError::Code::invalidInputSize);
    EXPECT_STREQ(e.what(), ("Input size mismatch: new=10 expected=" + std::to_string(mel.size())).c_str());
  }
  EXPECT_EQ(input.decoderMask().value(0), 1.0);  // the mask was copied before the mel check
}

// A chunk of one voice that stands out, after the delay of the convolution stage.
std::vector<float> voicedChunk(const LSEENDMetadata& m, int band) {
  std::vector<float> mel(static_cast<size_t>(m.melFrames() * m.nMels), 0.0f);
  // Band `band` is set to 5 in every mel frame, with zeros elsewhere.
  for (int64_t f = 0; f < m.melFrames(); ++f) mel[static_cast<size_t>(f * m.nMels + band)] = 5.0f;
  return mel;
}

TEST(LSEENDModel, RunsChunksWithTheStateCarriedInPlace) {
  auto model = lseendModel("500ms");
  const auto& m = model->metadata();
  LSEENDInput input(m);
  const std::vector<float> ones(5, 1.0f);
  // The band is the one the fixtures assign to voice 3 in the 23-mel layout.
  const int band = parlune::testing::speakerVoices().at(3).bands.at("mel23");
  const auto mel = voicedChunk(m, band);
  const void* kv = input.state().decRetKv.dataPointer();

  // Warm-up 0, so every frame of the first chunk is reported.
  input.loadInputs(mel, ones, 0);
  const auto first = model->predict(input);
  ASSERT_EQ(first.size(), 20u);  // all speakers of every frame, despite the padded output rows
  EXPECT_GT(input.outputProbs().strides()[1], m.maxSpeakers);
  // The delay: the first two frames report the zero window, then the voice takes slot 0.
  const std::vector<float> expected = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(input.state().decRetKv.dataPointer(), kv);  // advanced in place, no copy
  const auto snapshot = input.state().copy();

  input.loadInputs(mel, ones, 5);  // the warm-up covers the chunk: nothing back, the state moves on
  EXPECT_TRUE(model->predict(input).empty());
  // The decoder scale grows by 5 per chunk, one per frame: 5 after the first chunk and 10 after
  // the second.
  EXPECT_EQ(input.state().decRetScale.value(0), 10.0);
  EXPECT_EQ(snapshot.decRetScale.value(0), 5.0);  // the copy stays

  // Resetting the state makes the same chunk give the first output again.
  input.resetState();
  input.loadInputs(mel, ones, 0);
  EXPECT_EQ(model->predict(input), first);
}

// The generated hub tree of "ls-eend-coreml", served by the loopback hub.
class LSEENDHubLoad : public ::testing::Test {
 protected:
  // The registry is pointed at the loopback hub, which serves every file of the generated tree
  // under the repo id, with paths relative to its root.
  void SetUp() override {
    sonalith::ModelRegistry::setBaseURL(hub.baseURL());
    const auto root = parlune::testing::lseendHubRoot() / "ls-eend-coreml";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile("Corvanti/ls-eend-coreml", fs::relative(entry.path(), root).generic_string(),
                  parlune::testing::readFile(entry.path()));
    }
  }
  // Resetting the registry keeps the hub's base URL from leaking into later tests.
  void TearDown() override { sonalith::ModelRegistry::resetForTesting(); }

  parlune::testing::TestHubServer hub;
  parlune::testing::TempDir dir{"lseend-hub"};
};

TEST_F(LSEENDHubLoad, DownloadsTheStepOnceAndThenLoadsFromTheFolder) {
  using sonalith::ModelNames::LSEEND::StepSize;
  using sonalith::ModelNames::LSEEND::Variant;
  int reports = 0;
  auto model = LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step500ms, dir.path(),
                                                platform::ComputeUnits::cpuOnly,
                                                [&](const auto&) { ++reports; });
  EXPECT_EQ(model->metadata().chunkSize, 5);
  EXPECT_GT(reports, 0);
  // Only the 500 ms bundle is fetched, under ls-eend/ami/optimized/ami; the 100 ms step is left
  // out.
  EXPECT_TRUE(fs::exists(dir / "ls-eend/ami/optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.onnx"));
  EXPECT_FALSE(fs::exists(dir / "ls-eend/ami/optimized/ami/100ms"));

  hub.clearLog();
  reports = 0;
  model = LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step500ms, dir.path(),
                                           platform::ComputeUnits::cpuOnly, [&](const auto&) { ++reports; });
  // The second load makes no requests and reports no progress, so it is served from the folder.
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(reports, 0);
}

TEST_F(LSEENDHubLoad, ADownloadThatLeavesNoModelSaysWhereItLooked) {
  using sonalith::ModelNames::LSEEND::StepSize;
  using sonalith::ModelNames::LSEEND::Variant;
  // A 200 listing of "[]" for the 200 ms bundle lets the download finish with no files, and the
  // error names both the local path and the expected hub path.
  try {
    // The hub lists nothing below the 200 ms model, so nothing arrives.
    hub.addFaults("ls_eend_ami_200ms.mlmodelc",
                  {parlune::testing::TestHubServer::Fault::httpStatus(200, "[]", "application/json")});
    LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step200ms, dir.path(), platform::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.code(), LSEENDError::Code::initializationFailed);
    const auto expected = (dir / "ls-eend/ami/optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc").string();
    EXPECT_STREQ(e.what(), ("HF download completed but mlmodelc missing at " + expected +
                            ". Expected HF path: 200ms/ls_eend_ami_200ms.mlmodelc")
                               .c_str());
  }
}

}  // namespace
