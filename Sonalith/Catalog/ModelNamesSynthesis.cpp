/*
 * Maps each speech-synthesis family to the files its repository must provide. Fixed sets live in
 * function-local statics built on first use, and several extend a base set through unite.
 * Precision, placement, capacity and variant strings choose between alternative files. Some
 * composed names pass through requireSafe. LuxTts resolves a missing variant through the
 * SONALITH_LUXTTS_VARIANT environment variable, so its default set can differ between processes.
 */
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"

#include "Base/AsciiText.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace ModelNames {

using namespace detail;

namespace KokoroAne {
// The Core ML graphs shared by the English, Chinese and Japanese sets below.
const ModelNameSet& requiredCoreMLModels() {
  static const ModelNameSet set = makeSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
  return set;
}
const ModelNameSet& requiredModels() {
  // The base graphs plus the vocabulary and the default voice.
  static const ModelNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFile});
  return set;
}
const ModelNameSet& requiredModelsZh() {
  // The Chinese set also needs its own default voice and the g2pw model.
  static const ModelNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
  return set;
}
const ModelNameSet& requiredModelsJa() {
  static const ModelNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
  return set;
}
}  // namespace KokoroAne

namespace G2P {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({encoderFile, decoderFile, vocabularyFile});
  return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({encoderFile, decoderFile});
  return set;
}
}  // namespace MultilingualG2P

namespace PocketTTS {
// int8 uses the V2 step file; every other precision uses flowlmStepFile.
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}
// Holds the same files as the gpu placement at a non-int8 precision.
const ModelNameSet& requiredModels() {
  static const ModelNameSet set =
      makeSet({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
  return set;
}
// ane ignores precision and uses the ANE prefill and step files. aneState replaces prefill, step
// and flow decoder with one state file. gpu breaks out to the precision-dependent set after the
// switch, which an out-of-range placement also reaches.
ModelNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::ane:
      return makeSet({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState:
      return makeSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::gpu:
      break;
  }
  return makeSet(
      {condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set =
      makeSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
  return set;
}
// The required files plus the bert and diffusion-sampler pairs for all three buckets.
const ModelNameSet& allModels() {
  static const ModelNameSet set =
      unite(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                               fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
  return set;
}
// Only 64, 128 and 256 are buckets; any other value, such as 96, gives an empty set.
ModelNameSet bucketModels(int forT) {
  switch (forT) {
    case 64: return makeSet({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return makeSet({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return makeSet({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
  }
}
// The repo argument is unused. An absent optional matches no literal, so absent or unknown
// variants return the required set.
ModelNameSet requiredFor(Repo, std::optional<std::string_view> variant) {
  if (variant == "all") return allModels();
  if (variant == "t64") return bucketModels(64);
  if (variant == "t128") return bucketModels(128);
  if (variant == "t256") return bucketModels(256);
  return requiredModels();
}
}  // namespace StyleTTS2

namespace Supertonic3 {
// The bucket goes before the precision suffix. For example, suffix "int8" with bucket 64 gives
// vectorEstimator + "_L64_int8".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
  std::string out(vectorEstimator);
  if (bucket) out += "_L" + std::to_string(*bucket);
  if (precisionSuffix) {
    out += '_';
    out += *precisionSuffix;
  }
  return out;
}
// With neither a suffix nor a bucket, the bare file is returned without the subdirectory and
// without requireSafe. Otherwise the file is placed under variantsSubdir.
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
  std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  if (!precisionSuffix && !bucket) return file;
  return requireSafe(std::string(variantsSubdir) + "/" + file);
}
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
  return set;
}
const ModelNameSet& requiredFiles() {
  static const ModelNameSet set = unite(requiredModels(), {configFile, unicodeIndexerFile});
  return set;
}
const ModelNameSet& sharedModelFiles() {
  static const ModelNameSet set = makeSet({textEncoderFile, durationPredictorFile, vocoderFile});
  return set;
}
const ModelNameSet& companionFiles() {
  static const ModelNameSet set = makeSet({configFile, unicodeIndexerFile});
  return set;
}
// The shared models and companions come first. "dyn-int8" then adds one dynamic estimator with
// suffix "int8" (the text after the four-character prefix). An "ane-" variant adds one estimator
// per aneBuckets entry, and anything else adds the default estimator. The result equals
// requiredFiles() in that last case.
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant) {
  ModelNameSet set = sharedModelFiles();
  set.insert(companionFiles().begin(), companionFiles().end());
  if (veVariant && startsWith(*veVariant, "dyn-")) {
    set.insert(vectorEstimatorFileFor(veVariant->substr(4), std::nullopt));
  } else if (veVariant && startsWith(*veVariant, "ane-")) {
    for (int b : aneBuckets) set.insert(vectorEstimatorFileFor(veVariant->substr(4), b));
  } else {
    set.emplace(vectorEstimatorFile);
  }
  return set;
}
// The composed path is only handed to safeOrDropped; its return value is not used, and the set
// still comes from requiredFiles(variant).
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant) {
  if (variant && (startsWith(*variant, "dyn-") || startsWith(*variant, "ane-"))) {
    std::string composed = std::string(variantsSubdir) + "/VectorEstimator_" + std::string(variant->substr(4));
    safeOrDropped(repo, variant, composed);
  }
  return requiredFiles(variant);
}
}  // namespace Supertonic3

namespace Vedevuz {
// For example, 32 frames gives "synthesizer_f32.mlmodelc".
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const ModelNameSet& requiredModels() {
  // The immediately invoked lambda runs once, adding one synthesizer file per frame bucket.
  static const ModelNameSet set = [] {
    ModelNameSet s = makeSet({encoderFile});
    for (int f : VedevuzConstants::frameBuckets) s.insert(synthesizerFile(f));
    return s;
  }();
  return set;
}
}  // namespace Vedevuz

namespace LuxTts {
namespace {
// The variable is trimmed and lowercased, and only an exact match with one of the two variants
// counts. The constants themselves are returned, so the view does not refer to the local string.
std::optional<std::string_view> variantOverride() {
  auto raw = Environment::get("SONALITH_LUXTTS_VARIANT");
  if (!raw) return std::nullopt;
  const std::string lower = ascii::lowercased(ascii::trimmed(*raw));
  if (lower == gpuVariant) return gpuVariant;
  if (lower == aneVariant) return aneVariant;
  return std::nullopt;
}
}  // namespace

// gpuVariant unless the environment names a recognized override.
std::string defaultVariant() { return std::string(variantOverride().value_or(gpuVariant)); }
std::string textEncoderFile(std::string_view variant) {
  return requireSafe(std::string(variant) + "/TextEncoder.mlmodelc");
}
std::string fmDecoderFile(std::string_view variant) {
  return requireSafe(std::string(variant) + "/FmDecoder.mlmodelc");
}
// A given variant is used as the subdirectory as-is; only an absent one consults defaultVariant
// and thus the environment.
ModelNameSet requiredFiles(std::optional<std::string_view> variant) {
  const std::string v = variant ? std::string(*variant) : defaultVariant();
  return makeSet({textEncoderFile(v), fmDecoderFile(v), vocoder282File, vocoder555File, tokensFile, configFile});
}
// Only a given variant is passed to safeOrDropped, and its result is not used.
ModelNameSet requiredFor(Repo repo, std::optional<std::string_view> variant) {
  if (variant) safeOrDropped(repo, variant, std::string(*variant) + "/TextEncoder.mlmodelc");
  return requiredFiles(variant);
}
}  // namespace LuxTts

namespace NeuTts {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({prefillFile, decodeFile, codecFile});
  return set;
}
}  // namespace NeuTts

namespace Chatterbox {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({prefillFile, decodeFile, flowFile, vocoderFile});
  return set;
}
}  // namespace Chatterbox

namespace ChatterboxNano {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({prefillFile, decodeFile, flowFile, vocoderFile});
  return set;
}
// extended swaps in the extended flow and vocoder files; standard returns a copy of the static
// set.
ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
  if (capacity == ChatterboxNanoOutputCapacity::extended) {
    return makeSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
  }
  return requiredModels();
}
// The repo argument is unused; an absent or unrecognized variant falls back to standard.
ModelNameSet requiredFor(Repo, std::optional<std::string_view> variant) {
  auto capacity = variant ? chatterboxNanoOutputCapacityFromRawValue(*variant) : std::nullopt;
  return requiredModels(capacity.value_or(ChatterboxNanoOutputCapacity::standard));
}
}  // namespace ChatterboxNano

namespace CuaKelvraForms {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({modelFile});
  return set;
}
}  // namespace CuaKelvraForms

}  // namespace ModelNames
}  // namespace sonalith
