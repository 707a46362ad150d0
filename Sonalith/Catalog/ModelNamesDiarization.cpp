/*
 * Names the diarization model files and holds Sortformer's per-variant configurations. The
 * requiredFor functions pick the files a repository needs for an optional variant text, falling
 * back to a full set. Sortformer's seven-row table feeds defaultConfiguration; make then clamps
 * those values and preset caches the result per variant. Sortformer files are named
 * "<subdirectory>/<name>.mlmodelc", and LSEEND files "<step>/<name>_<step>.mlmodelc".
 */
#include "Sonalith/Catalog/ModelNamesDiarization.hpp"

#include <algorithm>

namespace sonalith {
namespace ModelNames {

using namespace detail;

namespace Diarizer {
const ModelNameSet& requiredModels() {
  // Built once, on the first call; the returned reference stays valid for the life of the program.
  static const ModelNameSet set = makeSet({segmentationFile, embeddingFile});
  return set;
}
ModelNameSet requiredFor(Repo, std::optional<std::string_view> variant) {
  // Only the exact text "offline" switches to the larger offline set. Any other variant, or none,
  // gives the two-file set, and the repo is not consulted.
  if (variant == "offline") return OfflineDiarizer::requiredModels();
  return requiredModels();
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
  return set;
}
}  // namespace OfflineDiarizer

namespace CampPlus {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, modelFile});
  return set;
}
}  // namespace CampPlus

namespace Nemotron3 {
const ModelNameSet& requiredAssets() {
  static const ModelNameSet set = makeSet({silenceEmbeddingFile, preEncodeProjectionFile});
  return set;
}
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant) {
  // A safe variant is taken as the one file name needed, with no suffix added. An unsafe variant
  // falls back to the asset pair.
  if (variant && safeOrDropped(repo, variant, std::string(*variant))) return makeSet({*variant});
  return requiredAssets();
}
}  // namespace Nemotron3

namespace Sortformer {
namespace {
struct VariantRow {
  std::string_view name;
  int chunkLen, rightContext, fifoLen, updatePeriod;
};
// The table is indexed by the enum's numeric value, so Variant must list its members in the
// table's row order, starting at 0.
const VariantRow& variantRow(Variant v) {
  static constexpr std::array<VariantRow, 7> table = {{
      {"Sortformer_v2", 6, 7, 40, 31},
      {"Sortformer_v2.1", 6, 7, 40, 31},
      {"SortformerNvidiaLow_v2", 6, 7, 188, 144},
      {"SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
      {"SortformerNvidiaHigh_v2", 340, 40, 40, 340},
      {"SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
      {"SortformerEfficient_v2.1", 25, 7, 40, 31},
  }};
  return table[static_cast<std::size_t>(v)];
}
constexpr int speakerCacheLength = 188;
constexpr int defaultLeftContext = 1;
constexpr int defaultSubsampling = 8;
}  // namespace

std::string_view rawValue(ModelPrecision precision) {
  return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}
std::string_view subdirectory(ModelPrecision precision) {
  return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw) {
  if (raw == "fp16") return ModelPrecision::fp16;
  if (raw == "palettized") return ModelPrecision::palettized;
  return std::nullopt;
}

std::string_view name(Variant variant) { return variantRow(variant).name; }

// Example: Sortformer_v2 at fp16 gives "v3/fp16/Sortformer_v2.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
  std::string out(subdirectory(precision));
  out += '/';
  out += name(variant);
  out += ".mlmodelc";
  return out;
}

// Only chunkLen, chunkRightContext, fifoLen and spkcacheUpdatePeriod differ per variant. Precision
// is always fp16, and the other fields share the same figures.
SortformerConfig defaultConfiguration(Variant variant) {
  const VariantRow& r = variantRow(variant);
  SortformerConfig c;
  c.modelVariant = variant;
  c.precision = ModelPrecision::fp16;
  c.numSpeakers = 4;
  c.preEncoderDims = 512;
  c.subsamplingFactor = defaultSubsampling;
  c.chunkLen = r.chunkLen;
  c.chunkLeftContext = defaultLeftContext;
  c.chunkRightContext = r.rightContext;
  c.fifoLen = r.fifoLen;
  c.spkcacheLen = speakerCacheLength;
  c.spkcacheUpdatePeriod = r.updatePeriod;
  c.spkcacheSilFramesPerSpk = 3;
  c.debugMode = false;
  c.sampleRate = 16000;
  c.melWindow = 400;
  c.melStride = 160;
  c.melFeatures = 128;
  c.silenceThreshold = 0.2f;
  c.predScoreThreshold = 0.25f;
  c.scoresBoostLatest = 0.05f;
  c.strongBoostRate = 0.75f;
  c.weakBoostRate = 1.5f;
  c.minPosScoresRate = 0.5f;
  c.maxIndex = 99999;
  return c;
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
  const VariantRow& r = variantRow(variant);
  // int figures summed and multiplied in 64 bits cannot overflow.
  const std::int64_t window = static_cast<std::int64_t>(config.chunkLen) + config.chunkLeftContext +
                              config.chunkRightContext;
  // Only the total mel window is compared, not how it is split. For Sortformer_v2 it is (6+1+7)*8
  // = 112, so chunkLen 7 with right context 6 also matches.
  const std::int64_t frames = window * config.subsamplingFactor;
  const std::int64_t expected =
      static_cast<std::int64_t>(r.chunkLen + defaultLeftContext + r.rightContext) * defaultSubsampling;
  return frames == expected && config.fifoLen == r.fifoLen && config.spkcacheLen == speakerCacheLength;
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// No variant means there is no bundle to name.
std::optional<std::string> bundle(const SortformerConfig& config) {
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant, config.precision);
}

std::string offlineBundle(ModelPrecision precision) {
  std::string out(subdirectory(precision));
  out += '/';
  out += offlineModelName;
  out += ".mlmodelc";
  return out;
}

// Every variant at fp16 only, so the palettized files never count as required.
ModelNameSet requiredModels() {
  ModelNameSet set;
  for (auto v : allVariants) set.insert(fileName(v, ModelPrecision::fp16));
  return set;
}

ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant) {
  if (variant && safeOrDropped(repo, variant, std::string(*variant))) return makeSet({*variant});
  return requiredModels();
}
}  // namespace Sortformer

}  // namespace ModelNames

SortformerConfig SortformerConfig::make(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                                        ModelNames::Sortformer::ModelPrecision precision, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                        int spkcacheUpdatePeriod, float silenceThreshold, int spkcacheSilFramesPerSpk,
                                        float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                        float weakBoostRate, float minPosScoresRate, bool debugMode) {
  SortformerConfig c = ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::defaultVariant);
  c.modelVariant = modelVariant;
  c.precision = precision;
  // chunkLen is raised to at least 1 before the period clamp below uses it.
  c.chunkLen = std::max(chunkLen, 1);
  c.chunkLeftContext = chunkLeftContext;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  // With the default 3 silence frames per speaker the floor is (3+1)*4 = 16, so 188 is kept.
  c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
  // The period is kept within [chunkLen, fifoLen + chunkLen], and the lower bound wins if the two
  // cross. v2 gives max(6, min(31, 46)) = 31; NvidiaHigh gives max(340, min(340, 380)) = 340.
  c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + c.chunkLen));
  c.silenceThreshold = silenceThreshold;
  c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
  c.predScoreThreshold = predScoreThreshold;
  c.scoresBoostLatest = scoresBoostLatest;
  c.strongBoostRate = strongBoostRate;
  c.weakBoostRate = weakBoostRate;
  c.minPosScoresRate = minPosScoresRate;
  c.debugMode = debugMode;
  return c;
}

SortformerConfig SortformerConfig::preset(ModelNames::Sortformer::Variant variant) {
  // Built once, on the first call. Each default configuration passes through make, so the presets
  // carry the same clamps as custom settings.
  static const auto table = [] {
    std::array<SortformerConfig, ModelNames::Sortformer::allVariants.size()> out;
    for (auto v : ModelNames::Sortformer::allVariants) {
      const auto c = ModelNames::Sortformer::defaultConfiguration(v);
      out[static_cast<std::size_t>(v)] =
          make(v, c.precision, c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen,
               c.spkcacheUpdatePeriod, c.silenceThreshold, c.spkcacheSilFramesPerSpk, c.predScoreThreshold,
               c.scoresBoostLatest, c.strongBoostRate, c.weakBoostRate, c.minPosScoresRate, c.debugMode);
    }
    return out;
  }();
  return table[static_cast<std::size_t>(variant)];
}

SortformerConfig SortformerConfig::defaults() { return preset(ModelNames::Sortformer::defaultVariant); }

float SortformerConfig::frameDurationSeconds() const {
  // With the defaults this is 8 * 160 / 16000 = 0.08 seconds per output frame.
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

int64_t SortformerConfig::chunkMelFrames() const {
  return (static_cast<int64_t>(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

// Example: Sortformer_v2 has 6 * 8 = 48 core mel frames out of 112.
int64_t SortformerConfig::coreFrames() const { return static_cast<int64_t>(chunkLen) * subsamplingFactor; }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  // Unlike the free isCompatible, this compares two configurations with each other rather than
  // against a variant's table row.
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

namespace ModelNames {
using namespace detail;
namespace LSEEND {
std::string_view name(Variant variant) {
  // Values outside the four cases fall back to the dihard3 name, as repo below does.
  switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
  }
  return "ls_eend_dih3";
}
std::string_view description(Variant variant) { return name(variant); }
Repo repo(Variant variant) {
  switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
  }
  return Repo::lseendDihard3;
}
std::optional<StepSize> stepSizeFromRawValue(int raw) {
  // Only 1 to 5 map to a step size; anything else gives nullopt.
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<StepSize>(raw);
}
// A step whose raw value is 2 gives "200ms", and for ami fileName then gives
// "200ms/ls_eend_ami_200ms.mlmodelc".
std::string description(StepSize step) { return std::to_string(rawValue(step)) + "00ms"; }
std::string name(Variant variant, StepSize step) {
  return std::string(name(variant)) + "_" + description(step);
}
std::string fileName(Variant variant, StepSize step) {
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }
// Every variant crossed with every step size, covering the whole family.
ModelNameSet requiredModels() {
  ModelNameSet set;
  for (auto v : allVariants) {
    for (auto s : allStepSizes) set.insert(fileName(v, s));
  }
  return set;
}
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant) {
  if (variant) {
    // Here the variant is a bundle name without its extension. The suffix is added before the
    // safety check, so the path that is checked is the one returned.
    std::string bundleName = std::string(*variant) + ".mlmodelc";
    if (safeOrDropped(repo, variant, bundleName)) return makeSet({bundleName});
  }
  return requiredModels();
}
}  // namespace LSEEND

}  // namespace ModelNames
}  // namespace sonalith
