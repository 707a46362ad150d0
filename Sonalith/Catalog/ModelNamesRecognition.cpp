/*
 * Maps each speech-recognition model family to the set of compiled model and companion file names
 * its repository must provide. Fixed sets are built once into function-local statics and returned
 * by reference, so every caller sees the same object. Sets that depend on a precision or variant
 * are built anew on each call. The requiredFor functions parse the optional variant string into a
 * precision and fall back to a default when it is absent or unrecognized, so an unknown variant
 * still yields a full set.
 */
#include "Sonalith/Catalog/ModelNamesRecognition.hpp"

namespace sonalith {
namespace ModelNames {

using namespace detail;

namespace ASR {
// Built on the first call; C++ guarantees the static is initialized once, even under concurrent
// first calls.
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}
// The same files as requiredModels without encoderFile.
const ModelNameSet& requiredModelsFused() {
  static const ModelNameSet set = makeSet({preprocessorFile, decoderFile, jointFile});
  return set;
}
// The encoder name comes from encoderFileName(precision), and jointV3File takes the place of
// jointFile.
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
  return makeSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repo argument is unused. A variant that is absent or does not parse as a precision falls
// back to int8.
ModelNameSet requiredForV3(Repo, std::optional<std::string_view> variant) {
  auto precision = variant ? parakeetEncoderPrecisionFromRawValue(*variant) : std::nullopt;
  return requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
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

namespace NemotronMultilingualStreaming {
const ModelNameSet& requiredModels() {
  // The last three names are written as literals beside the namespace constants.
  static const ModelNameSet set =
      makeSet({preprocessorFile, encoderFile, decoderFile, jointFile, "decoder_joint.mlmodelc",
               "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
  return set;
}
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// Only int8 selects the int8 file; any other precision selects the fp16 file.
std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File);
}
// For example, suffix "abc" with int8 gives
// "parakeet_unified_encoder_streaming_abc_int8.mlmodelc", and with another precision
// "parakeet_unified_encoder_streaming_abc.mlmodelc". The result passes through requireSafe before
// it is returned.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
  std::string name = "parakeet_unified_encoder_streaming_";
  name += contextSuffix;
  name += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
  return requireSafe(std::move(name));
}
// With no variant, or one not starting with "offline", only the four shared files are returned.
// "offline-fp16" adds the fp16 offline encoder; "offline" or any other offline variant not ending
// in "fp16" adds the int8 one.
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
// An empty optional compares unequal to both literals, so a missing or unmatched precision returns
// a copy of the static default set.
ModelNameSet requiredModels(std::optional<std::string_view> precision) {
  if (precision == "int8") return makeSet({preprocessorFile, encoderInt8File});
  if (precision == "fp32") return makeSet({preprocessorFile, encoderFp32File});
  return requiredModels();
}
}  // namespace SenseVoice

namespace ParaformerZh {
const ModelNameSet& requiredModels() {
  // Both the plain and int8 encoder and decoder are listed, so the set covers either precision.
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
// Differs from requiredModels only in the decoder cache file.
const ModelNameSet& requiredModelsLegacy() {
  static const ModelNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return set;
}
}  // namespace CohereTranscribe

namespace Canary {
// int4 is the starting choice, so int4, and any value that is neither fp16 nor int8, keeps the
// int4 names. ".mlmodelc" is appended to the bare model names below.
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
// The repo argument is unused; an absent or unparseable variant falls back to int4.
ModelNameSet requiredFor(Repo, std::optional<std::string_view> variant) {
  auto precision = variant ? canaryPrecisionFromRawValue(*variant) : std::nullopt;
  return requiredModels(precision.value_or(CanaryPrecision::int4));
}
}  // namespace Canary

}  // namespace ModelNames
}  // namespace sonalith
