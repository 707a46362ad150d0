/*
 * Maps each model repository to the set of file and bundle names it needs, and converts the
 * precision and capacity enums to and from raw strings. Each model family has its own namespace
 * that builds its set. Fixed sets are function-local statics built on first call. Sets that depend
 * on a precision, placement or variant are built fresh on each call. getRequiredModelNames
 * dispatches on the repo and an optional variant string. Names built from caller or environment
 * text go through isSafeRelativePath. The builders throw on an unsafe name, while the dispatcher
 * drops an unsafe variant with a warning and returns that repo's default set.
 */
#include "Sonalith/ModelNames.hpp"

#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AsciiText.hpp"
#include "Sonalith/Shared/Environment.hpp"

namespace sonalith {

// The switch covers every enumerator. The trailing "int4" is returned only for a value outside
// them.
std::string_view rawValue(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4: return "int4";
    case CanaryPrecision::fp16: return "fp16";
    case CanaryPrecision::int8: return "int8";
  }
  return "int4";
}

// The search is linear over allCanaryPrecisions with an exact, case-sensitive match. "INT8" or any
// unknown text gives nullopt.
std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view raw) {
  for (auto p : allCanaryPrecisions) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

// Every value other than extended maps to "standard".
std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
  return capacity == ChatterboxNanoOutputCapacity::extended ? "extended" : "standard";
}

// Only the exact lowercase strings are accepted.
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view raw) {
  if (raw == "standard") return ChatterboxNanoOutputCapacity::standard;
  if (raw == "extended") return ChatterboxNanoOutputCapacity::extended;
  return std::nullopt;
}

namespace ModelNames {
namespace {

// Names are added one by one with emplace, so a name listed twice appears once.
ModelNameSet makeSet(std::initializer_list<std::string_view> names) {
  ModelNameSet out;
  for (auto n : names) out.emplace(n);
  return out;
}

// The base set is copied and left unchanged.
ModelNameSet unite(const ModelNameSet& base, std::initializer_list<std::string_view> more) {
  ModelNameSet out = base;
  for (auto n : more) out.emplace(n);
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Throws std::invalid_argument with the path in its message. A safe path is returned unchanged.
std::string requireSafe(std::string path) {
  if (!isSafeRelativePath(path)) throw std::invalid_argument("Unsafe model file name: " + path);
  return path;
}

// The logger is built on first use and shared by every later warning.
const AppLogger& logger() {
  static const AppLogger log("ModelNames");
  return log;
}

}  // namespace

// Rejects an empty path, a leading '/', an embedded NUL and any segment that is exactly "..". For
// example, "a/../b" and "../x" are rejected. "..foo", "a//b" and "./a" pass, and a backslash has
// no special meaning.
bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The <= test also checks the segment after the last '/'. After that segment, start becomes size
  // + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---- Recognition and voice activity ----

namespace ASR {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}
// The fused set is the standard one without encoderFile.
const ModelNameSet& requiredModelsFused() {
  static const ModelNameSet set = makeSet({preprocessorFile, decoderFile, jointFile});
  return set;
}
// The set is built on each call because the encoder name depends on the precision.
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
  return makeSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
}  // namespace ASR

namespace CTC {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({melSpectrogramPath, audioEncoderPath});
  return set;
}
}  // namespace CTC

namespace TDTJa {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}
}  // namespace TDTJa

namespace ParakeetEOU {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({encoderFile, decoderFile, jointFile, vocab});
  return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set =
      makeSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
  return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
  // Every precision other than int8 selects the fp16 encoder.
  return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File);
}
// For example, suffix "x" at int8 gives "parakeet_unified_encoder_streaming_x_int8.mlmodelc". A
// suffix that forms a ".." segment or contains NUL makes requireSafe throw.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
  std::string name = "parakeet_unified_encoder_streaming_";
  name += contextSuffix;
  name += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
  return requireSafe(std::move(name));
}
// Only variants starting with "offline" add an encoder. One ending in "fp16" gets the fp16
// encoder, and any other gets int8. Every other variant, and no variant, gets no encoder.
ModelNameSet requiredModels(std::optional<std::string_view> variant) {
  ModelNameSet set = makeSet({decoderFile, jointDecisionFile, vocab, metadata});
  if (variant && startsWith(*variant, "offline")) {
    set.emplace(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
  }
  return set;
}
}  // namespace ParakeetUnified

namespace SenseVoice {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, encoderFile});
  return set;
}
// A nullopt precision compares unequal to both literals. It falls through to the default set, as
// any unknown precision does.
ModelNameSet requiredModels(std::optional<std::string_view> precision) {
  if (precision == "int8") return makeSet({preprocessorFile, encoderInt8File});
  if (precision == "fp32") return makeSet({preprocessorFile, encoderFp32File});
  return requiredModels();
}
}  // namespace SenseVoice

namespace ParaformerZh {
const ModelNameSet& requiredModels() {
  // Both the full-precision and int8 encoders and decoders are required.
  static const ModelNameSet set = makeSet(
      {preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
  return set;
}
}  // namespace ParaformerZh

namespace CohereTranscribe {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
  return set;
}
const ModelNameSet& requiredModelsLegacy() {
  static const ModelNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return set;
}
}  // namespace CohereTranscribe

namespace Canary {
// The default is int4, used for every value other than fp16 and int8. ".mlmodelc" is appended to
// the chosen base names.
ModelNameSet requiredModels(CanaryPrecision precision) {
  std::string_view enc = encoderInt4, dec = decoderInt4;
  if (precision == CanaryPrecision::fp16) {
    enc = encoder;
    dec = decoder;
  } else if (precision == CanaryPrecision::int8) {
    enc = encoderInt8;
    dec = decoderInt8;
  }
  ModelNameSet set = makeSet({preprocessorFile, projectionFile, vocabularyFile});
  set.emplace(std::string(enc) + ".mlmodelc");
  set.emplace(std::string(dec) + ".mlmodelc");
  return set;
}
}  // namespace Canary

namespace VAD {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({sileroVadFile});
  return set;
}
}  // namespace VAD

namespace FsmnVad {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, scorerFile});
  return set;
}
}  // namespace FsmnVad

// ---- Diarization and speaker models ----

namespace Diarizer {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({segmentationFile, embeddingFile});
  return set;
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
}  // namespace Nemotron3

namespace Sortformer {
namespace {
struct VariantRow {
  std::string_view name;
  int chunkLen, rightContext, fifoLen, updatePeriod;
};
// The table is indexed by the enum's underlying value, so its seven rows must stay in the order of
// Variant.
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
// speakerCacheLength, defaultLeftContext and defaultSubsampling are shared by defaultConfiguration
// and isCompatible, which checks configurations against them.
constexpr int speakerCacheLength = 188;
constexpr int defaultLeftContext = 1;
constexpr int defaultSubsampling = 8;
}  // namespace

std::string_view rawValue(ModelPrecision precision) {
  // Every value other than palettized maps to "fp16".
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

// For example, Sortformer_v2 at fp16 gives "v3/fp16/Sortformer_v2.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
  std::string out(subdirectory(precision));
  out += '/';
  out += name(variant);
  out += ".mlmodelc";
  return out;
}

// Only the chunk, right-context, FIFO and update-period values vary by variant. The rest are the
// same for every variant.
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

// Only the total frame count is compared, not each field. Sortformer_v2 expects (6 + 1 + 7) × 8 =
// 112, so chunkLen 12 with contexts 1 and 1 at subsampling 8 also passes. fifoLen and spkcacheLen
// must match exactly.
bool isCompatible(Variant variant, const SortformerConfig& config) {
  const VariantRow& r = variantRow(variant);
  // int figures summed and multiplied in 64 bits cannot overflow.
  const std::int64_t window = static_cast<std::int64_t>(config.chunkLen) + config.chunkLeftContext +
                              config.chunkRightContext;
  const std::int64_t frames = window * config.subsamplingFactor;
  const std::int64_t expected =
      static_cast<std::int64_t>(r.chunkLen + defaultLeftContext + r.rightContext) * defaultSubsampling;
  return frames == expected && config.fifoLen == r.fifoLen && config.spkcacheLen == speakerCacheLength;
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// A configuration without a model variant names no bundle.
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

// Lists every variant at fp16 only. Palettized bundles are never part of this set.
ModelNameSet requiredModels() {
  ModelNameSet set;
  for (auto v : allVariants) set.insert(fileName(v, ModelPrecision::fp16));
  return set;
}
}  // namespace Sortformer

namespace LSEEND {
// The trailing return is reached only for a value outside the enumerators.
std::string_view name(Variant variant) {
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
// Accepts only raw values 1 through 5.
std::optional<StepSize> stepSizeFromRawValue(int raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<StepSize>(raw);
}
// For example, a step whose raw value is 2 gives "200ms".
std::string description(StepSize step) { return std::to_string(rawValue(step)) + "00ms"; }
std::string name(Variant variant, StepSize step) {
  return std::string(name(variant)) + "_" + description(step);
}
// For example, ami at that step gives "200ms/ls_eend_ami_200ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }
// Lists every variant at every step size.
ModelNameSet requiredModels() {
  ModelNameSet set;
  for (auto v : allVariants) {
    for (auto s : allStepSizes) set.insert(fileName(v, s));
  }
  return set;
}
}  // namespace LSEEND

// ---- Synthesis and other models ----

namespace KokoroAne {
const ModelNameSet& requiredCoreMLModels() {
  static const ModelNameSet set = makeSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
  return set;
}
const ModelNameSet& requiredModels() {
  // The Core ML set is built first, through its own static, and then copied and extended.
  static const ModelNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFile});
  return set;
}
const ModelNameSet& requiredModelsZh() {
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
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}
const ModelNameSet& requiredModels() {
  static const ModelNameSet set =
      makeSet({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
  return set;
}
// The ane and aneState placements ignore the precision. gpu falls through to the set whose step
// file depends on the precision.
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
const ModelNameSet& allModels() {
  static const ModelNameSet set =
      unite(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                               fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
  return set;
}
// Any value other than 64, 128 or 256 gives an empty set.
ModelNameSet bucketModels(int forT) {
  switch (forT) {
    case 64: return makeSet({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return makeSet({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return makeSet({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
  }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
// For example, suffix "fp16" with bucket 3 gives vectorEstimator + "_L3_fp16". With neither, the
// name is vectorEstimator alone.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
  std::string out(vectorEstimator);
  if (bucket) out += "_L" + std::to_string(*bucket);
  if (precisionSuffix) {
    out += '_';
    out += *precisionSuffix;
  }
  return out;
}
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
  std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  // The plain name stays at the top level. A suffix or a bucket places the file under
  // variantsSubdir and checks it with requireSafe, which throws if unsafe.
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
// The four-character "dyn-" or "ane-" prefix is stripped to give the suffix. For example, "dyn-q8"
// adds one file with suffix "q8", while "ane-q8" adds one file per aneBuckets entry. Any other
// variant, or none, adds the plain vector estimator.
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
}  // namespace Supertonic3

namespace Vedevuz {
// For example, 200 frames gives "synthesizer_f200.mlmodelc".
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const ModelNameSet& requiredModels() {
  // A lambda initializes the static once, so the frame-bucket loop runs only on the first call.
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
// The value is trimmed and lowercased, and only the two known variants are accepted. The returned
// views point at those constants, not at the local lowercase string, which would dangle.
std::optional<std::string_view> variantOverride() {
  auto raw = Environment::get("SONALITH_LUXTTS_VARIANT");
  if (!raw) return std::nullopt;
  const std::string lower = ascii::lowercased(ascii::trimmed(*raw));
  if (lower == gpuVariant) return gpuVariant;
  if (lower == aneVariant) return aneVariant;
  return std::nullopt;
}
}  // namespace

// The environment is read on every call, not cached.
std::string defaultVariant() { return std::string(variantOverride().value_or(gpuVariant)); }
std::string textEncoderFile(std::string_view variant) {
  return requireSafe(std::string(variant) + "/TextEncoder.mlmodelc");
}
std::string fmDecoderFile(std::string_view variant) {
  return requireSafe(std::string(variant) + "/FmDecoder.mlmodelc");
}
// An explicit variant is used as given, and requireSafe throws if it is unsafe. With no variant,
// the environment default applies.
ModelNameSet requiredFiles(std::optional<std::string_view> variant) {
  const std::string v = variant ? std::string(*variant) : defaultVariant();
  return makeSet({textEncoderFile(v), fmDecoderFile(v), vocoder282File, vocoder555File, tokensFile, configFile});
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
ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
  if (capacity == ChatterboxNanoOutputCapacity::extended) {
    return makeSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
  }
  return requiredModels();
}
}  // namespace ChatterboxNano

namespace CuaKelvraForms {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({modelFile});
  return set;
}
}  // namespace CuaKelvraForms

// ---- Dispatcher ----

namespace {

// Variants that become file names go through the same check as the builders; an unsafe one is
// treated as absent rather than letting it name a file outside the repository folder.
bool safeOrDropped(Repo repo, std::optional<std::string_view>& variant, const std::string& composed) {
  // Resetting the caller's variant makes the case fall back to its default set.
  if (isSafeRelativePath(composed)) return true;
  logger().warning("Ignoring unsafe model variant for " + std::string(repo.rawValue()));
  variant.reset();
  return false;
}

}  // namespace

// Dispatches on the repo. Variants that the cases do not recognise select the default set instead
// of failing.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
  using C = Repo::Case;
  switch (repo.value()) {
    case C::cuaKelvraForms: return CuaKelvraForms::requiredModels();
    case C::vad: return VAD::requiredModels();
    case C::parakeetV3: {
      // A missing or unknown precision falls back to int8.
      auto precision = variant ? parakeetEncoderPrecisionFromRawValue(*variant) : std::nullopt;
      return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
    }
    case C::parakeetV2: return ASR::requiredModels();
    case C::parakeetCtc110m:
    case C::parakeetCtc06b: return CTC::requiredModels();
    case C::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case C::campPlus: return CampPlus::requiredModels();
    case C::fsmnVad: return FsmnVad::requiredModels();
    case C::paraformerLargeZh: return ParaformerZh::requiredModels();
    case C::parakeetJa: return TDTJa::requiredModels();
    case C::parakeetEou160:
    case C::parakeetEou320:
    case C::parakeetEou1280: return ParakeetEOU::requiredModels();
    case C::nemotronStreaming2240:
    case C::nemotronStreaming1120:
    case C::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case C::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case C::nemotronMultilingual:
      return makeSet({NemotronMultilingualStreaming::preprocessorFile, NemotronMultilingualStreaming::encoderFile,
                      NemotronMultilingualStreaming::decoderFile, NemotronMultilingualStreaming::jointFile,
                      "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                      "joint_noencproj_batched.mlmodelc"});
    case C::diarizer:
      // The optional compares equal only when it holds exactly "offline".
      if (variant == "offline") return OfflineDiarizer::requiredModels();
      return Diarizer::requiredModels();
    case C::kokoro: return G2P::requiredModels();
    case C::kokoroAne: return KokoroAne::requiredModels();
    case C::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case C::kokoroAneJa: return KokoroAne::requiredModelsJa();
    case C::sortformer:
      // Here the variant is taken as a complete relative file name.
      if (variant && safeOrDropped(repo, variant, std::string(*variant))) return makeSet({*variant});
      return Sortformer::requiredModels();
    case C::nemotron3Diarization:
      if (variant && safeOrDropped(repo, variant, std::string(*variant))) return makeSet({*variant});
      return Nemotron3::requiredAssets();
    case C::lseendAmi:
    case C::lseendCallHome:
    case C::lseendDihard2:
    case C::lseendDihard3:
      // The variant names a bundle without its extension, so ".mlmodelc" is appended before the
      // check.
      if (variant) {
        std::string bundleName = std::string(*variant) + ".mlmodelc";
        if (safeOrDropped(repo, variant, bundleName)) return makeSet({bundleName});
      }
      return LSEEND::requiredModels();
    case C::pocketTts: return PocketTTS::requiredModels();
    case C::multilingualG2p: return MultilingualG2P::requiredModels();
    case C::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case C::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case C::canary1bV2: {
      auto precision = variant ? canaryPrecisionFromRawValue(*variant) : std::nullopt;
      return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
    }
    case C::styletts2:
      if (variant == "all") return StyleTTS2::allModels();
      if (variant == "t64") return StyleTTS2::bucketModels(64);
      if (variant == "t128") return StyleTTS2::bucketModels(128);
      if (variant == "t256") return StyleTTS2::bucketModels(256);
      return StyleTTS2::requiredModels();
    case C::supertonic3:
      if (variant && (startsWith(*variant, "dyn-") || startsWith(*variant, "ane-"))) {
        std::string composed =
            std::string(Supertonic3::variantsSubdir) + "/VectorEstimator_" + std::string(variant->substr(4));
        // The return value is ignored because a dropped variant makes requiredFiles use the plain
        // estimator. Checking first avoids the throw in vectorEstimatorFileFor.
        safeOrDropped(repo, variant, composed);
      }
      return Supertonic3::requiredFiles(variant);
    case C::neuTts: return NeuTts::requiredModels();
    case C::luxtts:
      // If the variant is dropped, requiredFiles uses defaultVariant. The check mirrors the path
      // that textEncoderFile would build.
      if (variant) safeOrDropped(repo, variant, std::string(*variant) + "/TextEncoder.mlmodelc");
      return LuxTts::requiredFiles(variant);
    case C::vedevuzMicro:
    case C::vedevuzNano: return Vedevuz::requiredModels();
    case C::chatterbox: return Chatterbox::requiredModels();
    case C::chatterboxNano: {
      auto capacity = variant ? chatterboxNanoOutputCapacityFromRawValue(*variant) : std::nullopt;
      return ChatterboxNano::requiredModels(capacity.value_or(ChatterboxNanoOutputCapacity::standard));
    }
  }
  // Reached only for a repo value that no case above handles; it yields an empty set.
  return {};
}

}  // namespace ModelNames
}  // namespace sonalith
