// Loading a multilingual model folder: locating or compiling each network, compute-unit
// overrides, the fused-decoder preference, output backings and step buffers.
#include <system_error>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// The error_code overload means a failed check, such as a permission error, reads as absent rather
// than throwing.
bool isPresent(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A rename, or a copy and removal when the compiler's folder lies on another file system.
void moveItem(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Only a cross-device failure takes the copy-then-remove path; any other rename error is
  // rethrown to the caller.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove_all(from);
}

// Any exception from building the array, such as a bad shape or failed allocation, becomes
// nullopt, so callers can skip one backing or buffer instead of failing.
std::optional<MultiArray> tryArray(std::vector<int64_t> shape, MultiArrayDataType type) {
  try {
    return MultiArray(std::move(shape), type);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::isLoopbackOutputName(std::string_view name) {
  // Outputs that the next step takes back as inputs: backing them would make one array both.
  static constexpr std::string_view kNames[] = {"h_out",          "c_out",         "cache_channel_out",
                                                "cache_time_out", "cache_len_out", "mel_cache_out"};
  // An exact, case-sensitive match against the six names is required.
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Unset means enabled. Only "0", "false" or "no", in any letter case, turn the feature off;
// "FALSE" disables it, while "off" or an empty value keeps it on.
bool StreamingNemotronMultilingualAsrManager::smartSpeculativeEnabled() {
  const auto value = Environment::get("SONALITH_ENABLE_SMART_SPECULATIVE");
  if (!value) return true;
  const std::string lower = lowercased(*value);
  return lower != "0" && lower != "false" && lower != "no";
}

platform::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    std::string_view name, const platform::ModelConfiguration& base, const AppLogger& logger) {
  // An unset or unrecognised value returns base unchanged. A recognised one returns a
  // default-constructed configuration with only computeUnits set, so other fields of base are not
  // carried over.
  const auto value = Environment::get(name);
  if (!value) return base;
  const std::string upper = uppercased(*value);
  std::optional<platform::ComputeUnits> units;
  if (upper == "CPU" || upper == "CPU_ONLY")
    units = platform::ComputeUnits::cpuOnly;
  else if (upper == "CPU_AND_GPU")
    units = platform::ComputeUnits::cpuAndGPU;
  else if (upper == "ALL")
    units = platform::ComputeUnits::all;
  else if (upper == "CPU_AND_NE")
    units = platform::ComputeUnits::cpuAndNeuralEngine;
  if (!units) {
    logger.warning("Unknown value for " + std::string(name) + ": " + upper + "; ignoring");
    return base;
  }
  platform::ModelConfiguration chosen;
  chosen.computeUnits = *units;
  logger.info(std::string(name) + "=" + upper + " \u2192 MLComputeUnits." + std::to_string(platform::rawValue(*units)));
  return chosen;
}

// Preallocates an output array for each fixed-shape multi-array output that is not fed back as an
// input. It returns nullopt for a null model or when no backing could be made, and callers then
// use plain prediction().
std::optional<platform::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const platform::Model* model) {
  if (!model) return std::nullopt;
  platform::PredictionOptions options;
  for (const auto& output : model->modelDescription().outputs) {
    if (isLoopbackOutputName(output.name)) continue;
    if (output.type != platform::FeatureType::multiArray) continue;
    const auto& constraint = output.multiArrayConstraint;
    if (constraint.shapeConstraint.kind != platform::ShapeConstraint::Kind::fixed) continue;
    const auto& shape = constraint.shapeConstraint.shape;
    // A dimension below 1, such as a flexible -1 or a 0, leaves no size to allocate, so that
    // output is skipped.
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; })) continue;
    if (auto array = tryArray(shape, constraint.dataType)) options.outputBackings.emplace(output.name, *array);
  }
  if (options.outputBackings.empty()) return std::nullopt;
  return options;
}

// K is dimension 1 of the encoder_proj input, so an input shaped [1, 8, 640] gives 8. The result
// is nullopt when the rank is below 2 or that dimension is not positive.
std::optional<int64_t> StreamingNemotronMultilingualAsrManager::batchedJointWidth(const platform::Model& jointBatched) {
  const auto* input = jointBatched.modelDescription().input("encoder_proj");
  if (!input || input->type != platform::FeatureType::multiArray) return std::nullopt;
  const auto& shape = input->multiArrayConstraint.shapeConstraint.shape;
  if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
  return shape[1];
}

// The search order is the compiled bundle, then a cached compile named from the compiled name's
// stem plus .mlmodelc, then the package. Only when all three fail does compilation run; a missing
// package throws.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, std::string_view compiled,
                                                                    std::string_view uncompiled) {
  const fs::path bundle = folder / compiled;
  if (isPresent(bundle)) return bundle;
  const fs::path package = folder / uncompiled;
  if (!isPresent(package))
    throw ASRError::processingFailed("Could not find " + std::string(compiled) + " or " + std::string(uncompiled) +
                                     " in " + folder.string());
  const fs::path cache = folder / (fs::path(compiled).stem().string() + ".mlmodelc");
  if (isPresent(cache)) return cache;
  logger_.info("Compiling " + std::string(uncompiled) + " to .mlmodelc (first run only)...");
  const fs::path temporary = platform::Model::compileModel(package);
  try {
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it is also cleared before the
    // move.
    if (fs::exists(fs::symlink_status(cache, ec))) fs::remove_all(cache);
    moveItem(temporary, cache);
  } catch (const std::exception& e) {
    logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + e.what() +
                    "); using temp path.");
    return temporary;
  }
  std::error_code ignored;
  // remove() deletes only an empty directory, and errors are ignored, so any leftover contents
  // keep the folder.
  fs::remove(temporary.parent_path(), ignored);  // the compiler's own, now empty, folder
  return cache;
}

void StreamingNemotronMultilingualAsrManager::requireDecodePath(const Models& models, std::string_view source) {
  if (!models.encoder)
    throw ASRError::processingFailed("No encoder in " + std::string(source) + ".");
  if (!models.hasDecodePath())
    throw ASRError::processingFailed("No decode path in " + std::string(source) +
                                     ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                     "joint.mlmodelc.");
}

// operationMutex_ serialises whole loads, while mutex_ is held only to read the base configuration
// and later to install the new set. Decoding that takes mutex_ is therefore not blocked while
// networks compile and load.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
  namespace names = ModelNames::NemotronMultilingualStreaming;
  std::lock_guard operation(operationMutex_);
  logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
  platform::ModelConfiguration base;
  {
    std::lock_guard lock(mutex_);
    base = mlConfiguration_;
  }
  // Everything is built aside and taken over at once: a failing load leaves the previous folder
  // working, and a load never keeps a network of the previous folder.
  const fs::path metadata = folder / names::metadata;
  if (!isPresent(metadata))
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                     ". The multilingual variant requires it for prompt_dictionary and "
                                     "lang_tag_token_ids.");
  // The configuration is parsed and validated before any network is touched, so a bad metadata
  // file costs no model load.
  const auto c = NemotronMultilingualStreamingConfig::fromFile(metadata);
  c.validateForStreaming();
  logger_.info("Loaded multilingual config: " + std::to_string(c.chunkMs) +
               "ms chunks, vocab=" + std::to_string(c.vocabSize) + ", " + std::to_string(c.numPrompts) +
               " prompts, default=" + std::to_string(c.defaultPromptId));
  auto mel = std::make_shared<const NemotronMelExtractor>(c.melFeatures);
  // A separate extractor copied from the first, installed as prefetchMelExtractor_, so the
  // prefetch path has its own instance.
  auto prefetchMel = std::make_shared<const NemotronMelExtractor>(*mel);

  Models loaded;
  const auto encoderBundle = locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage");
  loaded.encoder = ModelHub::loadModel(encoderBundle, computeUnitOverride("SONALITH_ENCODER_CU", base, logger_));
  if (!loaded.encoder->modelDescription().states.empty())
    logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");

  // Present as a bundle or a package: located (compiled when need be) and loaded, or the load fails.
  const auto optional = [&](const std::string& name, std::shared_ptr<const platform::Model> Models::*slot,
                            const platform::ModelConfiguration& configuration, const char* loadedLine) {
    const std::string compiled = name + ".mlmodelc", package = name + ".mlpackage";
    if (!isPresent(folder / compiled) && !isPresent(folder / package)) return;
    loaded.*slot = ModelHub::loadModel(locateModelBundle(folder, compiled, package), configuration);
    if (loadedLine) logger_.info(loadedLine);
  };
  optional("decoder", &Models::decoder, computeUnitOverride("SONALITH_DECODER_CU", base, logger_), nullptr);
  optional("joint", &Models::joint, computeUnitOverride("SONALITH_JOINT_CU", base, logger_), nullptr);
  // The fused decoders form a preference chain: argmax, then noencproj, then plain decoder_joint,
  // and only the first found is loaded. The last two use base without an environment override.
  optional("decoder_joint_argmax", &Models::decoderJointArgmax,
           computeUnitOverride("SONALITH_DECODERJOINT_CU", base, logger_),
           "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
  if (!loaded.decoderJointArgmax)
    optional("decoder_joint_noencproj", &Models::decoderJointNoEncProj, base,
             "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
  if (!loaded.decoderJointArgmax && !loaded.decoderJointNoEncProj)
    optional("decoder_joint", &Models::decoderJoint, base, "Loaded decoder_joint \u2014 using merged inner-loop path");
  // The batched joint is looked for in every case, independent of which fused decoder was chosen.
  optional("joint_noencproj_batched", &Models::jointNoEncProjBatched,
           computeUnitOverride("SONALITH_JOINT_BATCHED_CU", base, logger_),
           "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");

  // Refused before anything is taken over: the set in place keeps decoding.
  requireDecodePath(loaded, folder.string());

  // The default K unless this folder's batched joint names its own.
  int64_t k = kDefaultBatchedK;
  if (loaded.jointNoEncProjBatched) {
    if (auto width = batchedJointWidth(*loaded.jointNoEncProjBatched)) {
      k = *width;
      logger_.info("Smart-spec K = " + std::to_string(k) + " (from joint_noencproj_batched encoder_proj input shape)");
    }
  }
  // smartSpeculativeEnabled() returns false only when this variable is set, so *smartSwitch in the
  // disabled branch always has a value.
  const auto smartSwitch = Environment::get("SONALITH_ENABLE_SMART_SPECULATIVE");
  if (!smartSpeculativeEnabled()) {
    logger_.info("Smart-spec: explicitly disabled via SONALITH_ENABLE_SMART_SPECULATIVE=" + *smartSwitch);
  } else if (!loaded.jointNoEncProjBatched) {
    const std::string line =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // Missing assets are a warning only when the variable was set to an enabling value; under the
    // default-on behaviour it is just noted.
    if (smartSwitch)
      logger_.warning(line);
    else
      logger_.info(line);
  } else {
    logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(k) + ")");
  }

  // The tokenizer is built before mutex_ is taken, so a failure here still leaves the previous set
  // untouched.
  auto tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / names::tokenizer, c.langTagTokenIds);
  {
    std::lock_guard lock(mutex_);
    modelDirectory_ = folder;
    config_ = c;
    // Decoding restarts from the blank token and the folder's default prompt, since state from the
    // previous folder's vocabulary would not apply.
    stream_.lastToken = static_cast<int32_t>(c.blankIdx);
    currentPromptId_ = static_cast<int32_t>(c.defaultPromptId);
    melExtractor_ = std::move(mel);
    prefetchMelExtractor_ = std::move(prefetchMel);
    models_ = std::move(loaded);
    jointNoEncProjBatchedK_ = k;
    tokenizer_ = std::move(tokenizer);
  }
  takeOverLoadedLocked();
  warmupModels();
  logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(c.chunkMs) + "ms chunks).");
}

// Snapshots models and configuration, builds output backings and step buffers without mutex_, then
// installs them under it. The encoder step buffers are replaced even when allocation failed, but
// the token buffers keep their previous arrays in that case.
void StreamingNemotronMultilingualAsrManager::prepareInputsLocked() {
  const Models m = models();
  const auto c = config();
  PredictionOptionsSet options;
  options.encoder = makePredictionOptions(m.encoder.get());
  options.decoder = makePredictionOptions(m.decoder.get());
  options.joint = makePredictionOptions(m.joint.get());
  options.decoderJoint = makePredictionOptions(m.decoderJoint.get());
  options.decoderJointArgmax = makePredictionOptions(m.decoderJointArgmax.get());
  options.decoderJointNoEncProj = makePredictionOptions(m.decoderJointNoEncProj.get());
  options.jointNoEncProjBatched = makePredictionOptions(m.jointNoEncProjBatched.get());
  auto encoderStep = tryArray({1, c.encoderDim, 1}, MultiArrayDataType::Float32);
  // The projected width is the joint's, fixed by the model family.
  auto encoderProjStep = tryArray({1, 1, 640}, MultiArrayDataType::Float32);
  auto token = tryArray({1, 1}, MultiArrayDataType::Int32);
  auto tokenLength = tryArray({1}, MultiArrayDataType::Int32);
  // Each step feeds exactly one token, so the length is set once here and the preallocated buffer
  // is reused as is.
  if (tokenLength) tokenLength->data<int32_t>()[0] = 1;
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  buffers_.encoderStep = std::move(encoderStep);
  buffers_.encoderProjStep = std::move(encoderProjStep);
  if (token) buffers_.tokenInput = std::move(token);
  if (tokenLength) buffers_.tokenLength = std::move(tokenLength);
}

}  // namespace sonalith
