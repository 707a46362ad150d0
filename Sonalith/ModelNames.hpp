/*
 * Declares the fixed file and folder names of each model family and the functions that give, per
 * repository, the set of relative paths to have on disk. Each family namespace pairs bare model
 * names with compiled ".mlmodelc" names and companion assets, then offers one or more functions
 * returning a ModelNameSet. Functions that return a const reference hand back a set the caller
 * cannot change. Functions that return by value build a new set from their precision, variant,
 * capacity or step argument. Caller-supplied variant text must pass isSafeRelativePath:
 * ParakeetUnified::streamingEncoderFile, Supertonic3 and LuxTts throw std::invalid_argument on
 * unsafe text, while getRequiredModelNames treats it as no variant, so "../x" yields the same
 * names as std::nullopt.
 */
#pragma once

// File names of every model family inside its repository folder (see Repo), and the sets of files
// each repository needs. These names are the on-disk and on-hub vocabulary of the models: they must
// stay exactly as written, case, underscores and sub-folders included.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/ModelOptions.hpp"
#include "Sonalith/Repo.hpp"

namespace sonalith {

// Unordered (sorted for stable output) set of paths relative to a repository's local folder.
using ModelNameSet = std::set<std::string>;

namespace ModelNames {

// True for a non-empty relative path without NUL and without a ".." segment. Names built from
// caller text must pass this before they are used as files below a models folder.
bool isSafeRelativePath(std::string_view path);

// ---- Speech recognition and voice activity ----

namespace ASR {
// Each bare name here equals its file constant without the ".mlmodelc" extension: joint is
// "JointDecision" and jointFile is "JointDecision.mlmodelc". Renaming one without the other leaves
// the pair out of step. The same pairing recurs in later namespaces, and G2P's vocabulary pairs on
// ".json" instead.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// jointV3File, encoderV2File and encoderInt4File have no bare-name twin, unlike the five files
// above.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
// Fetched by the recognizer on its own; not part of any required set.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";

// The result is a const reference, so copy it into a ModelNameSet before adding names. The same
// holds for every other const-reference set function in this header.
const ModelNameSet& requiredModels();
// The fused model has no separate encoder.
const ModelNameSet& requiredModelsFused();
// Returns by value, so each call builds a new set for the given precision and the caller may
// change it freely.
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
}  // namespace ASR

namespace CTC {
// This family uses a "Path" suffix where the other namespaces say "File". The strings are the same
// kind of folder-relative name.
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
// "vocab.json" recurs in many families below. Each copy is looked up inside its own repository
// folder, so the shared name does not make two families collide.
inline constexpr std::string_view vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// Unlike in ASR, the decoder and joint names here end in v2 ("Decoderv2", "Jointerv2"), while the
// preprocessor and encoder reuse ASR's plain names.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

namespace ParakeetEOU {
// Every name in this family is lower-case with underscores, and the vocabulary constant is called
// vocab rather than vocabularyFile.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// This is the only name in the family with a sub-folder: the int8 encoder sits under "encoder/",
// so it must be joined below the repository folder as a path, not handled as a bare file name.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
// tokenizer and metadata are JSON companions that sit beside the compiled models.
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const ModelNameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// Source packages (".mlpackage") sit beside the compiled (".mlmodelc") names for the same four
// models, and both forms are plain relative names.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
// These are the streaming encoder names for context suffix "70_13_13". The fp16 name is
// "parakeet_unified_encoder_streaming_" plus the suffix plus ".mlmodelc", and the int8 name
// inserts "_int8" before the extension.
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
// vocab and metadata belong to every variant's set. For example, variant "offline-fp16" gives the
// decoder, joint, vocab, metadata and offlineEncoderFp16File, five names in all. "offline-int8"
// swaps in offlineEncoderInt8File, and "streaming" gives only the first four.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";

// Returns an owned std::string, whereas the constants are string_views, so a view taken from the
// result is valid only while that string lives.
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// `contextSuffix` is "<left>_<chunk>_<right>" in encoder frames, e.g. "70_13_13".
// Throws std::invalid_argument when the suffix would make an unsafe path.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
// Decoder, joint, vocabulary and metadata; a variant beginning "offline" adds the offline encoder
// (fp16 when it ends "fp16", else int8).
ModelNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
// The int8 and fp32 encoders append a suffix to the default encoder name. The preprocessor has a
// single name.
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The no-argument form returns a fixed set. The overload taking precision text builds a new set on
// each call.
const ModelNameSet& requiredModels();
// "int8" and "fp32" pick those encoders; anything else the default one.
ModelNameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
// The encoder and decoder each have an _int8 twin, while the preprocessor and the cifAlphas model
// have one name each.
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Takes no argument, so it cannot choose between the plain and _int8 twins from one call to the
// next.
const ModelNameSet& requiredModels();
}  // namespace ParaformerZh

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
// There are two decoder generations, plain and _v2. requiredModels and requiredModelsLegacy each
// return their own fixed set.
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
// Only the preprocessor and the projection have compiled-file constants here. The encoder and
// decoder names, with their Int4 and Int8 twins, are bare. requiredModels builds a new set for the
// chosen CanaryPrecision.
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view vocabularyFile = "vocab.json";
ModelNameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace VAD {
// The release text is part of both the bare name and the file name, so another release needs both
// constants changed together.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace FsmnVad

// ---- Diarization and speaker models ----

namespace Diarizer {
// These lower-case names differ from OfflineDiarizer's capitalised "Segmentation" and "Embedding"
// files, so the two diarizers look for different files even though the roles share names.
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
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
// The four Path constants alias the File constants and are initialised from them, so editing a
// File string changes its Path too.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
// A JSON parameter file that sits beside the four compiled models.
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
// Raw ".bin" assets rather than compiled models. This family's set is exposed as requiredAssets
// instead of requiredModels.
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
// The leading dot hides this file in ordinary Unix listings. Use it exactly as written.
inline constexpr std::string_view weightsVersionFile = ".sonalith-nemotron3-weights";
const ModelNameSet& requiredAssets();
}  // namespace Nemotron3

namespace Sortformer {
// rawValue gives each precision a text form, and modelPrecisionFromRawValue maps text back into a
// std::optional.
enum class ModelPrecision { fp16, palettized };
std::string_view rawValue(ModelPrecision precision);
std::string_view subdirectory(ModelPrecision precision);
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw);
// A new enumerator is not listed here automatically. It must be added and the array size raised,
// because initialisers beyond the size do not compile, and a size larger than the list fills the
// extra slot with fp16.
inline constexpr std::array<ModelPrecision, 2> allModelPrecisions = {ModelPrecision::fp16,
                                                                     ModelPrecision::palettized};

// There are seven variants, and allVariants below repeats them in declaration order. Adding a
// variant means changing the enum, that list and the array size.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
inline constexpr std::array<Variant, 7> allVariants = {Variant::fastV2,          Variant::fastV2_1,
                                                       Variant::balancedV2,      Variant::balancedV2_1,
                                                       Variant::highContextV2,   Variant::highContextV2_1,
                                                       Variant::efficientV2_1};
}  // namespace Sortformer
}  // namespace ModelNames

// Settings of the streaming Sortformer diarizer, in the diarizer's field order.
struct SortformerConfig {
  // Empty by default, and with no variant bundle(config) returns nothing, so a default-constructed
  // configuration names no model file.
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  // All counts, rates and thresholds start at zero, so a default-constructed value holds no
  // variant's figures. Call defaultConfiguration(variant) to get a variant's own values.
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

  // The defaulted comparison checks every member in declaration order. Floats are compared with
  // exact ==, so a NaN threshold makes a configuration unequal to itself. A new field joins the
  // comparison without further change.
  bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames {
namespace Sortformer {
// defaultBundle below begins with this same text.
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
// defaultBundle is a fixed string, not computed from defaultVariant, so changing one leaves the
// other as it is.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

// The per-variant stem that fileName wraps between the precision subdirectory and ".mlmodelc".
std::string_view name(Variant variant);
// "<precision subdirectory>/<name>.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Returns a fresh configuration by value, so callers may adjust its fields. isCompatible reports
// whether the adjusted frame window, FIFO length and speaker-cache length still match the variant.
SortformerConfig defaultConfiguration(Variant variant);
// Compares the frame window, FIFO length and speaker-cache length with the variant's; false when the
// configuration's figures overflow.
bool isCompatible(Variant variant, const SortformerConfig& config);
// Of the two overloads, this one always yields a path. The SortformerConfig overload yields
// nothing when modelVariant is empty.
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
// Takes only a precision, because the offline model has one name, offlineModelName, not one per
// Variant.
std::string offlineBundle(ModelPrecision precision);
// Every variant at fp16; built anew on each call.
ModelNameSet requiredModels();
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// requiredModels covers these four variants times the five steps below, 20 pairs. As with
// Sortformer, a new enumerator must be added here and the size raised.
inline constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                       Variant::dihard3};
// Each raw value is the step in hundreds of milliseconds. For example, step300ms is 3, and
// description(step300ms) reads "300ms".
enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> allStepSizes = {StepSize::step100ms, StepSize::step200ms,
                                                         StepSize::step300ms, StepSize::step400ms,
                                                         StepSize::step500ms};
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

std::string_view name(Variant variant);
// This overload returns a string_view for a variant. The StepSize overload below returns an owned
// std::string.
std::string_view description(Variant variant);
// The repository that holds a variant's files is chosen from the variant, so the LSEEND files are
// not all tied to one Repo.
Repo repo(Variant variant);
// Casts the enumerator to its underlying int, so rawValue(StepSize::step500ms) is 5.
inline constexpr int rawValue(StepSize step) { return static_cast<int>(step); }
// The inverse of rawValue for the five enumerators. The result is a std::optional.
std::optional<StepSize> stepSizeFromRawValue(int raw);
std::string description(StepSize step);  // "100ms"
std::string name(Variant variant, StepSize step);      // "ls_eend_ami_100ms"
// The sub-folder is description(step), so the example is "100ms/" plus name(ami, step100ms) plus
// ".mlmodelc".
std::string fileName(Variant variant, StepSize step);  // "100ms/ls_eend_ami_100ms.mlmodelc"
// Returns a std::vector, so order and duplicates are kept, unlike the ModelNameSet results
// elsewhere.
std::vector<std::string> bundle(Variant variant, StepSize step);
// Takes no arguments. The defaults declared above are dihard3 at step100ms.
std::vector<std::string> defaultBundle();
// All four variants at all five steps; built anew on each call.
ModelNameSet requiredModels();
}  // namespace LSEEND

// ---- Speech synthesis and other models ----

namespace KokoroAne {
// noise and tail carry a "_v2" suffix and the other compiled models do not. All seven constants
// are full ".mlmodelc" names with no bare twin.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The default English voice sits at the repository root. The zh and ja voices live under "voices/"
// and the zh G2P model under "g2pw/", so these paths must be joined as sub-folders.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
const ModelNameSet& requiredCoreMLModels();
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsZh();
const ModelNameSet& requiredModelsJa();
}  // namespace KokoroAne

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
// Here the bare name and the file name differ by ".json", not ".mlmodelc".
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const ModelNameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
// Some steps have "_ane" twins (cond_prefill, flowlm_step). The flow decoder instead has a fused
// twin, and the mimi encoder has v2 and v3 forms.
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
// The bare mimiEncoder name is already the v2 one, and v3 has its own pair of constants.
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
// This is the fp16 flow-LM step file. Other precisions get their file name through
// flowlmStepFileFor, not from this constant.
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
// A folder name, not a file. The two ".bin" files below are separate names.
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";

// Functions of the stateful model.
namespace StateFunction {
// These are passed as text, so they must match the stateful model's function names exactly.
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view writeState = "write_state";
}  // namespace StateFunction

// The flow-LM step model for a precision (the constant above is the fp16 one).
std::string_view flowlmStepFileFor(PocketTtsPrecision precision);
const ModelNameSet& requiredModels();
// placement defaults to gpu, so a call with a precision alone assumes GPU placement. The set is
// built anew on each call, while the no-argument form above is fixed.
ModelNameSet requiredModels(PocketTtsPrecision precision,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);
}  // namespace PocketTTS

namespace StyleTTS2 {
// Most bare names here already carry "_fp16", so a file name is the bare name plus ".mlmodelc".
// fused_f0n_har_source has no precision tag.
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// Only bert and the fused diffusion sampler have T-suffixed files, one each for 64, 128 and 256.
// These are the pairs that bucketModels deals in.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
const ModelNameSet& requiredModels();
// Both return fixed sets, while bucketModels below builds a new set on each call.
const ModelNameSet& allModels();
// The two bucket models for T = 64, 128 or 256; empty for any other T.
ModelNameSet bucketModels(int forT);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
// The configuration and unicode indexer are JSON companions that sit beside the compiled models.
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// For example, vectorEstimatorFileFor("int8", 128) gives
// "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc". With neither a suffix nor a bucket
// it gives "VectorEstimator.mlmodelc", which equals vectorEstimatorFile.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// The three bucket sizes used with the "_L<bucket>" naming. For example, bucket 512 alone gives
// "VectorEstimator_L512".
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};

// "VectorEstimator[_L<bucket>][_<suffix>]".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The name plus ".mlmodelc", inside `variantsSubdir` when a suffix or bucket is given.
// Throws std::invalid_argument when the suffix would make an unsafe path.
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
const ModelNameSet& requiredModels();
// requiredFiles(veVariant) below combines the shared model files and the companions with the
// chosen estimators, and it builds a new set on each call.
const ModelNameSet& requiredFiles();
const ModelNameSet& sharedModelFiles();
const ModelNameSet& companionFiles();
// Shared models and companions with the estimator(s) of "dyn-<q>", "ane-<q>" or the default one.
// Throws std::invalid_argument when <q> would make an unsafe path.
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace Vedevuz {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// Built from a frame count, so it returns an owned std::string, while encoderFile stays a fixed
// constant.
std::string synthesizerFile(int frames);
const ModelNameSet& requiredModels();
}  // namespace Vedevuz

namespace LuxTts {
// defaultVariant returns only one of these two texts. It reads SONALITH_LUXTTS_VARIANT on every
// call, so changing the environment mid-run changes later results.
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
// The vocoders live under "vocoder/" and belong to every variant's required files.
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// "gpu" or "ane" from SONALITH_LUXTTS_VARIANT (read on every call), else "gpu".
std::string defaultVariant();
// Throw std::invalid_argument when the variant would make an unsafe path.
std::string textEncoderFile(std::string_view variant);
// Takes the same variant text as textEncoderFile and is covered by the same throw rule, so a
// variant's two models come from one string.
std::string fmDecoderFile(std::string_view variant);
// The variant's two models, the vocoders, tokens and configuration.
ModelNameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
const ModelNameSet& requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
// These are non-model companions listed in one array. The array size must stay three, because
// extra initialisers do not compile and missing ones would leave empty views.
inline constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile, tokenizerFile};
const ModelNameSet& requiredModels();
}  // namespace Chatterbox

namespace ChatterboxNano {
// vocoderFile and the tables names are the same strings as Chatterbox's, but they are looked up in
// this repository's own folder.
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
// Extended twins of the flow model and the vocoder. requiredModels(ChatterboxNanoOutputCapacity)
// builds a set for each capacity, while the no-argument form is fixed.
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
// Five companions spread over the "tables/" and "tokenizer/" sub-folders, and each is joined below
// the repository folder as a path.
inline constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                             addedTokensFile};
const ModelNameSet& requiredModels();
ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
}  // namespace ChatterboxNano

namespace CuaKelvraForms {
inline constexpr std::string_view model = "cua_kelvra_forms_fp16_options32";
inline constexpr std::string_view modelFile = "cua_kelvra_forms_fp16_options32.mlmodelc";
// Returns a fixed set. With one compiled model, this family has no variant to choose.
const ModelNameSet& requiredModels();
}  // namespace CuaKelvraForms

// The files a repository needs, for an optional variant text (exact, case-sensitive; a text a
// repository does not understand counts as none, and so does one that would make an unsafe path).
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace ModelNames
}  // namespace sonalith
