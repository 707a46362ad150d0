#pragma once

// File names of the diarization and speaker models, the Sortformer settings, and the sets their
// repositories need.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Catalog/ModelNameSet.hpp"

namespace sonalith {
namespace ModelNames {

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
// "offline" picks the offline diarizer's set.
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant);
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace CampPlus

namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
inline constexpr std::string_view weightsVersionFile = ".sonalith-nemotron3-weights";
const ModelNameSet& requiredAssets();
// A safe variant names the one file needed; otherwise the assets.
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant);
}  // namespace Nemotron3

namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
std::string_view rawValue(ModelPrecision precision);
std::string_view subdirectory(ModelPrecision precision);
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw);
inline constexpr std::array<ModelPrecision, 2> allModelPrecisions = {ModelPrecision::fp16,
                                                                     ModelPrecision::palettized};

enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
inline constexpr std::array<Variant, 7> allVariants = {Variant::fastV2,          Variant::fastV2_1,
                                                       Variant::balancedV2,      Variant::balancedV2_1,
                                                       Variant::highContextV2,   Variant::highContextV2_1,
                                                       Variant::efficientV2_1};
}  // namespace Sortformer
}  // namespace ModelNames

// Settings of the streaming Sortformer diarizer, in the diarizer's field order.
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int numSpeakers = 0;
  int preEncoderDims = 0;
  int subsamplingFactor = 0;
  int chunkLen = 0;
  int chunkLeftContext = 0;
  int chunkRightContext = 0;
  int fifoLen = 0;
  int spkcacheLen = 0;
  int spkcacheUpdatePeriod = 0;
  int spkcacheSilFramesPerSpk = 0;
  bool debugMode = false;
  int sampleRate = 0;
  int melWindow = 0;
  int melStride = 0;
  int melFeatures = 0;
  float silenceThreshold = 0;
  float predScoreThreshold = 0;
  float scoresBoostLatest = 0;
  float strongBoostRate = 0;
  float weakBoostRate = 0;
  float minPosScoresRate = 0;
  int maxIndex = 0;

  // The initializer's rules: chunkLen at least 1, a cache that holds every speaker's silence slots
  // plus one frame each, an update period between chunkLen and fifoLen + chunkLen. The fields that
  // are no arguments take the published models' fixed values.
  static SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                               ModelNames::Sortformer::ModelPrecision precision, int chunkLen, int chunkLeftContext,
                               int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                               float silenceThreshold, int spkcacheSilFramesPerSpk, float predScoreThreshold,
                               float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                               float minPosScoresRate, bool debugMode);
  // The presets, one per published model; `defaults()` is fastV2_1.
  static SortformerConfig defaults();
  static SortformerConfig preset(ModelNames::Sortformer::Variant variant);

  float frameDurationSeconds() const;
  int64_t chunkMelFrames() const;  // core and both contexts, in mel frames
  int64_t coreFrames() const;      // core, in mel frames
  // Same mel frames a chunk, same FIFO and same cache capacity: a model made for one runs the other.
  bool isCompatible(const SortformerConfig& other) const;

  bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames {
namespace Sortformer {
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

std::string_view name(Variant variant);
// "<precision subdirectory>/<name>.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
SortformerConfig defaultConfiguration(Variant variant);
// Compares the frame window, FIFO length and speaker-cache length with the variant's; false when the
// configuration's figures overflow.
bool isCompatible(Variant variant, const SortformerConfig& config);
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
// Every variant at fp16; built anew on each call.
ModelNameSet requiredModels();
// A safe variant names the one bundle needed; otherwise every variant.
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant);
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                       Variant::dihard3};
enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> allStepSizes = {StepSize::step100ms, StepSize::step200ms,
                                                         StepSize::step300ms, StepSize::step400ms,
                                                         StepSize::step500ms};
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

std::string_view name(Variant variant);
std::string_view description(Variant variant);
Repo repo(Variant variant);
inline constexpr int rawValue(StepSize step) { return static_cast<int>(step); }
std::optional<StepSize> stepSizeFromRawValue(int raw);
std::string description(StepSize step);  // "100ms"
std::string name(Variant variant, StepSize step);      // "ls_eend_ami_100ms"
std::string fileName(Variant variant, StepSize step);  // "100ms/ls_eend_ami_100ms.mlmodelc"
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
// All four variants at all five steps; built anew on each call.
ModelNameSet requiredModels();
// A safe variant names the one bundle ("<variant>.mlmodelc"); otherwise all of them.
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant);
}  // namespace LSEEND

}  // namespace ModelNames
}  // namespace sonalith
