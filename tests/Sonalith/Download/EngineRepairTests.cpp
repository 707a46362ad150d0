/*
 * Runs one parameterized test over each manager listed in engines(). For each row, the fixture
 * serves a generated repository from the test data through the loopback hub and points the data,
 * cache and home folders into the test's temporary folder. The test loads once, damages one cached
 * file by truncating it or by overwriting it with same-size filler, and expects the next load to
 * fetch that file exactly once and restore its bytes. It then damages the file again, points the
 * registry at a port with no server, and expects a ModelLoadError naming the asset, its path and
 * the unreachable hub.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Sonalith/ASR/Canary/CanaryModels.hpp"
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Speaker/CampPlusModels.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadModels.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/PinnedModelFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {

// The cleanup engine's load of the pinned model `source`, served by the registry's hub; in its
// own file, since Qt's keyword macros clash with the speech headers.
void loadCleanupEngine(const std::filesystem::path& source);

namespace {

namespace fs = std::filesystem;
using parlune::testing::readFile;
using parlune::testing::testDataDir;
using parlune::testing::TestHubServer;
using Units = platform::ComputeUnits;

// One manager that loads downloaded models: the generated repository it is served from, how a
// caller loads it, and the file damaged in its cache.
struct Engine {
  // Shown in test names and traces; the instantiation keeps only its letters and digits.
  const char* name;
  std::string data;        // generated repository, below the test data
  std::string repository;  // as served by the hub
  std::string damaged;     // repository path of the damaged file
  std::string local;       // that file below the test's folder
  // Loads the manager with the test's temp/Models folder. Rows whose manager uses its default
  // location ignore the argument and rely on the overridden data and cache homes.
  std::function<void(const fs::path& models)> load;
  std::string revision = "main";  // the revision it is fetched at
  std::string failing = "";       // what the offline error names, below the test's folder; empty: the damaged file
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

// Several rows share a repository and a loader but damage different files, so each file a load
// reads is checked on its own.
std::vector<Engine> engines() {
  // The local column is where the file lands below the test's folder. Models/ is below the folder
  // passed to load, and a doubled Models/Models shows a manager adding its own Models folder
  // there. data/ and cache/ are below the overridden XDG data and cache homes.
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
         // A temporary English fp16 store placed on the GPU; its loadIfNeeded has to read the
         // decoder this row damages.
         PocketTtsModelStore(PocketTtsLanguage::english, models, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu)
             .loadIfNeeded();
       }},
      {"Kokoro", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE/KokoroVocoder.mlmodelc/model.onnx",
       "Models/kokoro-82m-coreml/ANE/KokoroVocoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // A temporary English store on CPU only; the vocoder this row damages is among the files
         // its loadIfNeeded reads.
         KokoroAneModelStore(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english).loadIfNeeded();
       }},
      {"Kokoro vocabulary", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE/vocab.json",
       "Models/kokoro-82m-coreml/ANE/vocab.json",
       [](const fs::path& models) {
         // Same load as the row above; only the damaged file differs, so vocab.json is checked on
         // its own.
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
         // The configuration row below goes through this same store load, each row damaging a
         // different file.
         Supertonic3ModelStore(models, Units::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic()).loadIfNeeded();
       }},
      {"Vedevuz", "vedevuz/hub", "Corvanti/vedevuz-v2-coreml", "micro/encoder.mlmodelc/model.onnx",
       "Models/vedevuz-v2-coreml/micro/encoder.mlmodelc/model.onnx",
       [](const fs::path& models) { VedevuzModelStore(VedevuzVariant::micro, models, Units::cpuOnly).loadIfNeeded(); }},
      {"LS-EEND", "lseend/ls-eend-coreml", "Corvanti/ls-eend-coreml",
       "optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.onnx",
       "Models/ls-eend/ami/optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The local path nests ami and optimized differently from the repository, because the
         // manager keeps its own layout. fetches() matches the repository path while the damage is
         // applied to the local file.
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
      // Synthesizer front ends and assets beside the models.
      {"NeuTTS speaker reference", "neutts/hub", "Corvanti/neutts-2e-coreml", "samples/emily.json",
       "Models/neutts-2e/samples/emily.json", [](const fs::path& models) { NeuTtsModels::load(models); }},
      {"PocketTTS Mimi encoder", "pocket-tts/hub", "Corvanti/pocket-tts-coreml", "mimi_encoderv2.mlmodelc/model.onnx",
       "Models/Models/pocket-tts/mimi_encoderv2.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // Only the Mimi encoder is loaded here, through a call separate from loadIfNeeded, so
         // this row checks that call's repair path.
         PocketTtsModelStore(PocketTtsLanguage::english, models, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu)
             .loadMimiEncoderIfNeeded();
       }},
      {"PocketTTS voice", "pocket-tts/hub", "Corvanti/pocket-tts-coreml", "v2.1/english/constants_bin/alba.safetensors",
       "Models/Models/pocket-tts/v2.1/english/constants_bin/alba.safetensors",
       [](const fs::path& models) {
         // Loading first and then asking for the alba voice makes the store read the voice file
         // this row damages.
         PocketTtsModelStore store(PocketTtsLanguage::english, models, PocketTtsPrecision::fp16,
                                   PocketTtsModelPlacement::gpu);
         store.loadIfNeeded();
         store.voiceData("alba");
       }},
      {"Supertonic-3 configuration", "supertonic3/hub", "Corvanti/supertonic-3-coreml", "tts.json",
       "Models/supertonic-3/tts.json",
       [](const fs::path& models) {
         // Same store load as the earlier Supertonic3ModelStore row, checking the configuration
         // file instead of the vocoder.
         Supertonic3ModelStore(models, Units::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic()).loadIfNeeded();
       }},
      {"Supertonic-3 unicode indexer", "supertonic3/hub", "Corvanti/supertonic-3-coreml", "unicode_indexer.json",
       "Models/supertonic-3/unicode_indexer.json",
       [](const fs::path& models) {
         // Goes through the manager's initialize rather than the store, so the indexer is checked
         // along that path.
         Supertonic3Manager(models, Units::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic()).initialize();
       }},
      {"Supertonic-3 voice style", "supertonic3/hub", "Corvanti/supertonic-3-coreml", "voice_styles/M2.json",
       "Models/supertonic-3/voice_styles/M2.json",
       [](const fs::path& models) { Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m2, models); }},
      // Kokoro's front ends read the default models root, in the test's cache folder.
      {"Kokoro French lexicon", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "fr_lexicon_cache.json",
       "cache/sonalith/Models/kokoro/fr_lexicon_cache.json",
       [](const fs::path&) {
         // Only the French pipeline is built, without a model load, and it must still repair the
         // lexicon cache.
         KokoroAneModelStore(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::french)
             .frenchG2PPipeline();
       }},
      {"Kokoro multilingual G2P", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "MultilingualG2PEncoder.mlmodelc/model.onnx",
       "cache/sonalith/Models/kokoro/MultilingualG2PEncoder.mlmodelc/model.onnx",
       [](const fs::path&) {
         MultilingualG2PModel::shared().resetForTesting();  // process-wide: each call reads the disk
         KokoroAneModelStore::ensureMultilingualG2P();
       }},
      {"Kokoro Mandarin dictionary", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE-zh/assets/pinyin_phrases.bin",
       "cache/sonalith/Models/kokoro-82m-coreml/ANE-zh/g2p/pinyin_phrases.bin",
       [](const fs::path&) {
         // Served under ANE-zh/assets but kept locally under ANE-zh/g2p. The Mandarin pipeline is
         // built only after the store has loaded.
         KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
         store.loadIfNeeded();
         store.mandarinG2PPipeline();
       }},
      {"English G2P", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "G2PEncoder.mlmodelc/model.onnx",
       "cache/sonalith/Models/kokoro/G2PEncoder.mlmodelc/model.onnx",
       [](const fs::path&) {
         G2PModel::shared().resetForTesting();  // process-wide: each call reads the disk
         // The StyleTTS2ResourceDownloader load reads the G2P encoder that the same repository as
         // the Kokoro rows serves.
         StyleTTS2ResourceDownloader::loadG2P();
       }},
      {"English lexicon cache", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "us_lexicon_cache.json",
       "cache/sonalith/Models/kokoro/us_lexicon_cache.json",
       [](const fs::path&) {
         // A fresh cache, loaded against StyleTTS2TextCleaner's symbols copied into the container
         // the call takes.
         LexiconAssetCache cache;
         const auto& symbols = StyleTTS2TextCleaner::symbols();
         StyleTTS2ResourceDownloader::loadLexiconCache(cache, {symbols.begin(), symbols.end()});
       }},
      {"Kokoro Japanese dictionary", "kokoro/hub", "Corvanti/kokoro-82m-coreml", "ANE-ja/assets/sys.dic",
       "cache/sonalith/Models/kokoro-82m-coreml/ANE-ja/g2p/sys.dic",
       [](const fs::path&) {
         // As with the Mandarin row, the dictionary moves from assets/ in the repository to g2p/
         // locally.
         KokoroAneModelStore(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::japanese)
             .japaneseG2PPipeline();
       }},
      {"Parakeet", "parakeet/parakeet-tdt-0.6b-v3-coreml", "Corvanti/parakeet-tdt-0.6b-v3-coreml",
       "Encoder.mlmodelc/model.onnx", "Models/parakeet-tdt-0.6b-v3/Encoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The folder handed over is the repository's own folder name below the models folder, not
         // the models folder itself.
         AsrModels::downloadAndLoad(models / Repo(Repo::parakeetV3).folderName(), AsrModels::LoadOptions{});
       }},
      {"Parakeet CTC", "ctc/parakeet-ctc-110m-coreml", "Corvanti/parakeet-ctc-110m-coreml",
       "AudioEncoder.mlmodelc/model.onnx", "Models/parakeet-ctc-110m-coreml/AudioEncoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The folder name is written out literally here rather than taken from Repo.
         CtcModels::downloadAndLoad(models / "parakeet-ctc-110m-coreml", CtcModelVariant::ctc110m);
       }},
      {"SenseVoice", "sensevoice/sensevoice-small", "Corvanti/sensevoice-small-coreml",
       "SenseVoiceSmall_int8.mlmodelc/model.onnx",
       "data/Sonalith/Models/sensevoice-small/SenseVoiceSmall_int8.mlmodelc/model.onnx",
       [](const fs::path&) { SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8); }},
      {"Unified streaming", "unified/parakeet-unified-en-0.6b", "Corvanti/parakeet-unified-en-0.6b-coreml",
       "parakeet_unified_decoder.mlmodelc/model.onnx",
       "Models/parakeet-unified-en-0.6b/parakeet_unified_decoder.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // A manager with no preset folder; loadModels takes the destination through the to
         // option.
         StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::standard(70, 13, 13)).loadModels({.to = models});
       }},
      {"Unified offline", "unified/parakeet-unified-en-0.6b", "Corvanti/parakeet-unified-en-0.6b-coreml",
       "parakeet_unified_encoder_int8.mlmodelc/model.onnx",
       "Models/parakeet-unified-en-0.6b/parakeet_unified_encoder_int8.mlmodelc/model.onnx",
       [](const fs::path& models) { UnifiedAsrManager().loadModels({.to = models}); }},
      {"EOU", "eou/parakeet-eou-streaming", "Corvanti/parakeet-realtime-eou-120m-coreml",
       "160ms/streaming_encoder.mlmodelc/model.onnx",
       "Models/parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/model.onnx",
       [](const fs::path& models) { StreamingEouAsrManager().loadModels({.to = models}); }},
      {"Nemotron streaming", "nemotron/nemotron-streaming/hub", "Corvanti/nemotron-speech-streaming-en-0.6b-coreml",
       "nemotron_coreml_560ms/joint.mlmodelc/model.onnx", "Models/nemotron-streaming/560ms/joint.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The 560 ms chunk size selects the nemotron_coreml_560ms files, which are stored locally
         // under 560ms/.
         StreamingNemotronAsrManager(std::nullopt, NemotronChunkSize::ms560).loadModels({.to = models});
       }},
      {"Multilingual streaming", "multilingual/hub", "Corvanti/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
       "latin/1120ms/decoder_joint_argmax.mlmodelc/model.onnx",
       "Models/nemotron-multilingual/latin/1120ms/decoder_joint_argmax.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // fr-CA at 1120 leads to the latin/1120ms files that this row and its tokenizer row
         // damage.
         StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
             "fr-CA", 1120, MLModelConfigurationUtils::defaultConfiguration(Units::cpuOnly), {.to = models});
       }},
      {"Sortformer", "sortformer/diar-streaming-sortformer-coreml", "Corvanti/diar-streaming-sortformer-coreml",
       "v3/fp16/Sortformer_v2.1.mlmodelc/model.onnx", "Models/sortformer/v3/fp16/Sortformer_v2.1.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // Default configuration on CPU only; the v3 fp16 model is the file this row damages.
         SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), models, Units::cpuOnly);
       }},
      {"Sortformer offline", "sortformer/diar-streaming-sortformer-coreml", "Corvanti/diar-streaming-sortformer-coreml",
       "v3/fp16/SortformerOffline_v2.1.mlmodelc/model.onnx",
       "Models/sortformer/v3/fp16/SortformerOffline_v2.1.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The offline v2.1 configuration reads its own SortformerOffline file from the same
         // repository.
         OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), models, Units::cpuOnly);
       }},
      {"Chunked diarizer", "diarizer/speaker-diarization", "Corvanti/speaker-diarization-coreml",
       "pyannote_segmentation.mlmodelc/model.onnx",
       "Models/speaker-diarization/pyannote_segmentation.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // The rows for this repository are fetched at the revision pinned in Repo rather than at
         // main, and fetches() uses that revision in the request path it counts.
         DiarizerModels::download(models, MLModelConfigurationUtils::defaultConfiguration(Units::cpuOnly));
       },
       std::string(Repo(Repo::diarizer).revision())},
      {"Offline diarizer", "offline-diarizer/speaker-diarization", "Corvanti/speaker-diarization-coreml",
       "Segmentation.mlmodelc/model.onnx", "Models/speaker-diarization/Segmentation.mlmodelc/model.onnx",
       [](const fs::path& models) {
         // Loads from the test's models folder with a CPU-only default configuration.
         OfflineDiarizerModels::load({.from = models, .configuration = MLModelConfigurationUtils::defaultConfiguration(Units::cpuOnly)});
       },
       std::string(Repo(Repo::diarizer).revision())},
      {"Forms", "forms", "Corvanti/cua-kelvra-forms-coreml", "cua_kelvra_forms_fp16_options32.mlmodelc/model.onnx",
       "Models/cua-kelvra-forms/cua_kelvra_forms_fp16_options32.mlmodelc/model.onnx",
       [](const fs::path& models) { CuaKelvraFormsManager::load(models, Units::cpuOnly); }},
      {"Parakeet vocabulary", "parakeet/parakeet-tdt-0.6b-v3-coreml", "Corvanti/parakeet-tdt-0.6b-v3-coreml",
       "parakeet_vocab.json", "Models/parakeet-tdt-0.6b-v3/parakeet_vocab.json",
       [](const fs::path& models) {
         // Same load as the earlier AsrModels row, damaging the vocabulary instead of the encoder.
         AsrModels::downloadAndLoad(models / Repo(Repo::parakeetV3).folderName(), AsrModels::LoadOptions{});
       }},
      {"Parakeet CTC vocabulary", "ctc/parakeet-ctc-110m-coreml", "Corvanti/parakeet-ctc-110m-coreml", "vocab.json",
       "Models/parakeet-ctc-110m-coreml/vocab.json",
       [](const fs::path& models) {
         // Same load as the earlier CtcModels row; the vocabulary is checked on its own.
         CtcModels::downloadAndLoad(models / "parakeet-ctc-110m-coreml", CtcModelVariant::ctc110m);
       }},
      {"SenseVoice vocabulary", "sensevoice/sensevoice-small", "Corvanti/sensevoice-small-coreml", "vocab.json",
       "data/Sonalith/Models/sensevoice-small/vocab.json",
       [](const fs::path&) { SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8); }},
      {"Unified vocabulary", "unified/parakeet-unified-en-0.6b", "Corvanti/parakeet-unified-en-0.6b-coreml",
       "vocab.json", "Models/parakeet-unified-en-0.6b/vocab.json",
       [](const fs::path& models) { UnifiedAsrManager().loadModels({.to = models}); }},
      {"EOU vocabulary", "eou/parakeet-eou-streaming", "Corvanti/parakeet-realtime-eou-120m-coreml",
       "160ms/vocab.json", "Models/parakeet-eou-streaming/160ms/vocab.json",
       [](const fs::path& models) { StreamingEouAsrManager().loadModels({.to = models}); }},
      {"Nemotron streaming tokenizer", "nemotron/nemotron-streaming/hub",
       "Corvanti/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms/tokenizer.json",
       "Models/nemotron-streaming/560ms/tokenizer.json",
       [](const fs::path& models) {
         StreamingNemotronAsrManager(std::nullopt, NemotronChunkSize::ms560).loadModels({.to = models});
       }},
      {"Multilingual streaming tokenizer", "multilingual/hub",
       "Corvanti/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "latin/1120ms/tokenizer.json",
       "Models/nemotron-multilingual/latin/1120ms/tokenizer.json",
       [](const fs::path& models) {
         StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
             "fr-CA", 1120, MLModelConfigurationUtils::defaultConfiguration(Units::cpuOnly), {.to = models});
       }},
      {"Offline diarizer PLDA", "offline-diarizer/speaker-diarization", "Corvanti/speaker-diarization-coreml",
       "plda-parameters.json", "Models/speaker-diarization/plda-parameters.json",
       [](const fs::path& models) {
         // The PLDA parameters come through the same offline load as the segmentation model.
         OfflineDiarizerModels::load({.from = models, .configuration = MLModelConfigurationUtils::defaultConfiguration(Units::cpuOnly)});
       },
       std::string(Repo(Repo::diarizer).revision())},
      {"Cleanup", "cleanup/tesselor", "parlune/tesselor-0.8b", "model.safetensors",
       std::string("data/Parlune/Models/tesselor/") + parlune::testing::testRevision + "/model.safetensors",
       [](const fs::path&) { loadCleanupEngine(testDataDir() / "cleanup/tesselor"); },
       parlune::testing::testRevision, "data/Parlune/Models/tesselor"},
  };
}

// Each instance takes one Engine row as its parameter on top of the hub fixture.
class EngineRepair : public testing::HubTest, public ::testing::WithParamInterface<Engine> {
 protected:
  // The base setup runs first, so the registry already points at the hub. Then every regular file
  // below the row's generated data is served under the row's repository, keyed by its path
  // relative to that root with forward slashes.
  void SetUp() override {
    HubTest::SetUp();
    const auto root = testDataDir() / GetParam().data;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        hub.setFile(GetParam().repository, fs::relative(entry.path(), root).generic_string(), readFile(entry.path()));
    }
  }
  // Every load is handed temp/Models, whether or not the manager uses it.
  void load() { GetParam().load(temp / "Models"); }
  // Absolute path of the row's local file below the test's folder.
  fs::path damaged() const { return temp / GetParam().local; }
  // Counts the hub's logged requests for resolve/<revision>/<damaged>, that is, downloads of the
  // damaged file alone.
  size_t fetches() const {
    return hub.requestsFor("resolve/" + GetParam().revision + "/" + GetParam().damaged).size();
  }

  // The models folder and the synthesis cache are the test's own.
  Environment::ScopedOverride folders{std::map<std::string, std::string, std::less<>>{
      {"XDG_DATA_HOME", (temp / "data").string()},
      {"XDG_CACHE_HOME", (temp / "cache").string()},
      {"HOME", (temp / "home").string()}}};
};

TEST_P(EngineRepair, DamagedCacheIsFetchedOnceAndOfflineErrorNamesIt) {
  // The first load downloads everything, so the local file must exist; its good bytes are kept for
  // comparison.
  load();
  // Stops here if the load left nothing to damage.
  ASSERT_TRUE(fs::exists(damaged()));
  const auto good = readFile(damaged());
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  // A truncated copy has the wrong size, while the same-size filler keeps the size and changes
  // only the content; the repair must catch both.
  const std::vector<Damage> damages{
      {"truncated", [&] { fs::resize_file(damaged(), good.size() / 2); }},
      {"same size", [&] { std::ofstream(damaged(), std::ios::binary | std::ios::trunc) << std::string(good.size(), 'x'); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    // Clearing the log before each reload makes fetches() count only that reload's requests.
    hub.clearLog();
    EXPECT_NO_THROW(load());
    // Exactly one request: the damage is noticed and fixed by a single refetch of that file,
    // neither skipped nor repeated.
    EXPECT_EQ(fetches(), 1u);
    // The refetched file matches the first download byte for byte.
    EXPECT_EQ(readFile(damaged()), good);
  }

  // Without the hub the error names what failed, where, and why nothing was fetched.
  fs::resize_file(damaged(), good.size() / 2);
  // A hub built and destroyed in this block leaves a loopback port with no server behind it, and
  // the registry is then pointed at that port.
  int port = 0;
  {
    TestHubServer closed;
    port = closed.port();
  }
  ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(port));
  // The expected name is the row's failing path when set. For a model.onnx it is the enclosing
  // .mlmodelc folder, so Encoder.mlmodelc/model.onnx is reported as Encoder.mlmodelc. Otherwise it
  // is the damaged file itself.
  const fs::path failing = !GetParam().failing.empty()                 ? temp / GetParam().failing
                           : damaged().filename() == "model.onnx" ? damaged().parent_path()
                                                                   : damaged();
  try {
    // Only ModelLoadError is caught; any other exception escapes and fails the test.
    load();
    ADD_FAILURE() << "loaded a damaged cache";
  } catch (const ModelHub::ModelLoadError& e) {
    // what() is copied so each expectation can print the full message on failure.
    const std::string text = e.what();
    // The message must contain the asset's name, then at and its path, then failed to load (;
    // beyond that and the unreachable-hub note, the wording is free.
    EXPECT_NE(text.find(ModelHub::ModelLoadError::assetName(failing) + " at " + failing.string() + " failed to load ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; the hub could not be reached"), std::string::npos) << text;
  }
}

// Row names become test names by dropping everything but letters and digits, so CAM++ becomes CAM
// and Supertonic-3 voice style becomes Supertonic3voicestyle. The results must stay unique.
INSTANTIATE_TEST_SUITE_P(EveryManager, EngineRepair, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           // Walks the row name character by character; the cast keeps isalnum
                           // defined for bytes above 127.
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace sonalith
