#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/ASR/Canary/CanaryModels.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Speaker/CampPlusModels.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadModels.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::testDataDir;
using parlune::testing::TestHubServer;
using Units = platform::ComputeUnits;

// One manager that loads downloaded models: the generated repository it is served from, how a
// caller loads it, and the file damaged in its cache.
struct Engine {
  const char* name;
  std::string data;        // generated repository, below the test data
  std::string repository;  // as served by the hub
  std::string damaged;     // repository path of the damaged file
  std::string local;       // that file below the test's folder
  std::function<void(const fs::path& models)> load;
};

std::vector<Engine> engines() {
  return {
      {"Chatterbox", "chatterbox/hub", "Corvanti/chatterbox-multilingual-coreml", "HiFT-T1000-fp16.mlmodelc/model.onnx",
       "Models/chatterbox-multilingual/HiFT-T1000-fp16.mlmodelc/model.onnx",
       [](const fs::path& models) { ChatterboxModels::load(models); }},
      {"Chatterbox tables", "chatterbox/hub", "Corvanti/chatterbox-multilingual-coreml", "tables/tables.safetensors",
       "Models/chatterbox-multilingual/tables/tables.safetensors",
       [](const fs::path& models) { ChatterboxModels::load(models); }},
      {"Chatterbox Nano", "chatterbox-nano/hub", "Corvanti/chatterbox-nano-coreml", "HiFT-T1000-fp16.mlmodelc/model.onnx",
       "Models/chatterbox-nano/HiFT-T1000-fp16.mlmodelc/model.onnx",
       [](const fs::path& models) { ChatterboxNanoModels::load(models, ChatterboxNanoOutputCapacity::standard); }},
      {"NeuTTS", "neutts/hub", "Corvanti/neutts-2e-coreml", "NeuCodec-Decoder-fp16.mlmodelc/model.onnx",
       "Models/neutts-2e/NeuCodec-Decoder-fp16.mlmodelc/model.onnx",
       [](const fs::path& models) { NeuTtsModels::load(models); }},
      {"NeuTTS tokenizer", "neutts/hub", "Corvanti/neutts-2e-coreml", "tokenizer.json", "Models/neutts-2e/tokenizer.json",
       [](const fs::path& models) { NeuTtsModels::load(models); }},
      {"PocketTTS", "pocket-tts/hub", "Corvanti/pocket-tts-coreml", "v2.1/english/mimi_decoder.mlmodelc/model.onnx",
       "Models/Models/pocket-tts/v2.1/english/mimi_decoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         PocketTtsModelStore(PocketTtsLanguage::english, models, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu)
             .loadIfNeeded();
       }},
      {"Kokoro", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE/KokoroVocoder.mlmodelc/model.onnx",
       "Models/kokoro-82m-coreml/ANE/KokoroVocoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         KokoroAneModelStore(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english).loadIfNeeded();
       }},
      {"Kokoro vocabulary", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE/vocab.json",
       "Models/kokoro-82m-coreml/ANE/vocab.json",
       [](const fs::path& models) {
         KokoroAneModelStore(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english).loadIfNeeded();
       }},
      {"StyleTTS2", "styletts2/hub", "Corvanti/StyleTTS-2-coreml",
       "iteration_3/compiled/text_encoder_fp16.mlmodelc/model.onnx", "Models/styletts2/text_encoder_fp16.mlmodelc/model.onnx",
       [](const fs::path& models) { StyleTTS2ModelStore(models, Units::cpuOnly).loadIfNeeded(); }},
      {"LuxTTS", "luxtts/hub", "Corvanti/luxtts-coreml", "gpu/FmDecoder.mlmodelc/model.onnx",
       "Models/luxtts/gpu/FmDecoder.mlmodelc/model.onnx",
       [](const fs::path& models) { LuxTtsModelStore(models, "gpu").loadIfNeeded({}, {}); }},
      {"Supertonic-3", "supertonic3/hub", "Corvanti/supertonic-3-coreml", "Vocoder.mlmodelc/model.onnx",
       "Models/supertonic-3/Vocoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         Supertonic3ModelStore(models, Units::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic()).loadIfNeeded();
       }},
      {"Vedevuz", "vedevuz/hub", "Corvanti/vedevuz-v2-coreml", "micro/encoder.mlmodelc/model.onnx",
       "Models/vedevuz-v2-coreml/micro/encoder.mlmodelc/model.onnx",
       [](const fs::path& models) { VedevuzModelStore(VedevuzVariant::micro, models, Units::cpuOnly).loadIfNeeded(); }},
      {"LS-EEND", "lseend/ls-eend-coreml", "Corvanti/ls-eend-coreml",
       "optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.onnx",
       "Models/ls-eend/ami/optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.onnx",
       [](const fs::path& models) {
         LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step500ms,
                                          models, Units::cpuOnly);
       }},
      {"Nemotron 3", "nemotron3/nemotron-3-diarization-coreml", "Corvanti/nemotron-3-diarization-coreml",
       "monolithic/Nemotron3Diarizer_fast.mlmodelc/model.onnx",
       "Models/nemotron-3-diarization/monolithic/Nemotron3Diarizer_fast.mlmodelc/model.onnx",
       [](const fs::path& models) { Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, models, Units::cpuOnly); }},
      {"CAM++", "campplus/campplus", "Corvanti/campplus-coreml", "CamPlusPlus.mlmodelc/model.onnx",
       "data/Sonalith/Models/campplus/CamPlusPlus.mlmodelc/model.onnx",
       [](const fs::path&) { CampPlusModels::downloadAndLoad(); }},
      {"FSMN-VAD", "vad/fsmn-vad", "Corvanti/fsmn-vad-coreml", "FsmnVad.mlmodelc/model.onnx",
       "data/Sonalith/Models/fsmn-vad/FsmnVad.mlmodelc/model.onnx", [](const fs::path&) { FsmnVadModels::downloadAndLoad(); }},
      {"Paraformer", "paraformer/paraformer-large-zh", "Corvanti/paraformer-large-zh-coreml",
       "ParaformerEncoder_int8.mlmodelc/model.onnx",
       "data/Sonalith/Models/paraformer-large-zh/ParaformerEncoder_int8.mlmodelc/model.onnx",
       [](const fs::path&) { ParaformerModels::downloadAndLoad(ParaformerPrecision::int8); }},
      {"Paraformer vocabulary", "paraformer/paraformer-large-zh", "Corvanti/paraformer-large-zh-coreml", "vocab.json",
       "data/Sonalith/Models/paraformer-large-zh/vocab.json",
       [](const fs::path&) { ParaformerModels::downloadAndLoad(ParaformerPrecision::int8); }},
      {"Silero VAD", "vad/silero-vad", "Corvanti/silero-vad-coreml", "silero-vad-unified-256ms-v6.2.1.mlmodelc/model.onnx",
       "Models/Models/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc/model.onnx",
       [](const fs::path& models) { VadManager::create(VadConfig{}, models); }},
      {"Canary", "canary/canary-1b-v2", "Corvanti/canary-1b-v2-coreml", "Projection.mlmodelc/model.onnx",
       "data/Sonalith/Models/canary-1b-v2/Projection.mlmodelc/model.onnx",
       [](const fs::path&) { CanaryModels::downloadAndLoad(CanaryPrecision::int8); }},
  };
}

class EngineRepair : public testing::HubTest, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    const auto root = testDataDir() / GetParam().data;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        hub.setFile(GetParam().repository, fs::relative(entry.path(), root).generic_string(), readFile(entry.path()));
    }
  }
  void load() { GetParam().load(temp / "Models"); }
  fs::path damaged() const { return temp / GetParam().local; }
  size_t fetches() const { return hub.requestsFor("resolve/main/" + GetParam().damaged).size(); }

  // The models folder and the synthesis cache are the test's own.
  Environment::ScopedOverride folders{std::map<std::string, std::string, std::less<>>{
      {"XDG_DATA_HOME", (temp / "data").string()}, {"HOME", (temp / "home").string()}}};
};

TEST_P(EngineRepair, DamagedCacheIsFetchedOnceAndOfflineErrorNamesIt) {
  load();
  ASSERT_TRUE(fs::exists(damaged()));
  const auto good = readFile(damaged());
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages{
      {"truncated", [&] { fs::resize_file(damaged(), good.size() / 2); }},
      {"same size", [&] { std::ofstream(damaged(), std::ios::binary | std::ios::trunc) << std::string(good.size(), 'x'); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    hub.clearLog();
    EXPECT_NO_THROW(load());
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(readFile(damaged()), good);
  }

  // Without the hub the error names what failed, where, and why nothing was fetched.
  fs::resize_file(damaged(), good.size() / 2);
  int port = 0;
  {
    TestHubServer closed;
    port = closed.port();
  }
  ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(port));
  const fs::path failing = damaged().filename() == "model.onnx" ? damaged().parent_path() : damaged();
  try {
    load();
    ADD_FAILURE() << "loaded a damaged cache";
  } catch (const ModelHub::ModelLoadError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(ModelHub::ModelLoadError::assetName(failing) + " at " + failing.string() + " failed to load ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; the hub could not be reached"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryManager, EngineRepair, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace sonalith
