// Preloading one folder for several recognizers, and setting a recognizer up from it.
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/SharedNemotronMultilingualModels.hpp"

#include <set>
#include <system_error>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

// Uses the error_code form so the check never throws; an error counts as absent.
bool isPresent(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A package is compiled at every preload; its compiled copy is read into memory by the load,
// so the compiler's folder goes straight away.
std::shared_ptr<const platform::Model> compileAndLoad(const fs::path& package,
                                                      const platform::ModelConfiguration& configuration) {
  // The folder holding the compiled copy is removed whether the load succeeds or throws, and a
  // load error is rethrown unchanged.
  const fs::path compiled = platform::Model::compileModel(package);
  std::shared_ptr<const platform::Model> model;
  try {
    model = ModelHub::loadModel(compiled, configuration);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(compiled.parent_path(), ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(compiled.parent_path(), ignored);
  return model;
}

// The arguments are positional, so their order must follow the member order of Manager::Models.
Manager::Models modelsOf(const SharedNemotronMultilingualModels& shared) {
  return Manager::Models{shared.encoder,
                         shared.decoder,
                         shared.joint,
                         shared.decoderJoint,
                         shared.decoderJointArgmax,
                         shared.decoderJointNoEncProj,
                         shared.jointNoEncProjBatched};
}

}  // namespace

// A compiled bundle is preferred over a package. When neither exists it throws processingFailed,
// naming both and the folder.
std::shared_ptr<const platform::Model> Manager::loadShared(const fs::path& directory, std::string_view compiledName,
                                                           std::string_view packageName,
                                                           const platform::ModelConfiguration& configuration) {
  if (isPresent(directory / compiledName)) return ModelHub::loadModel(directory / compiledName, configuration);
  if (isPresent(directory / packageName)) return compileAndLoad(directory / packageName, configuration);
  throw ASRError::processingFailed("Neither " + std::string(compiledName) + " nor " + std::string(packageName) +
                                   " found in " + directory.string());
}

SharedNemotronMultilingualModels Manager::preloadShared(const fs::path& directory,
                                                        std::optional<platform::ModelConfiguration> configuration) {
  const AppLogger logger{std::string(logCategory)};
  SharedNemotronMultilingualModels shared;
  // Without a configuration, the default for CPU plus Neural Engine is used.
  shared.mlConfiguration = configuration.value_or(
      MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine));
  logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
  const fs::path metadata = directory / "metadata.json";
  // metadata.json is required and validated before any network loads, so a bad folder fails before
  // the slow loads.
  if (!isPresent(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  shared.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
  shared.config.validateForStreaming();
  logger.info("Loaded multilingual config: " + std::to_string(shared.config.chunkMs) + "ms chunks, vocab=" +
              std::to_string(shared.config.vocabSize) + ", " + std::to_string(shared.config.numPrompts) + " prompts");
  shared.encoder = loadShared(directory, "encoder.mlmodelc", "encoder.mlpackage", shared.mlConfiguration);
  // The encoder counts as stateful when its description declares any state. Recognizers then make
  // their own state for each stream.
  shared.encoderIsStateful = !shared.encoder->modelDescription().states.empty();
  if (shared.encoderIsStateful)
    logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");

  // Prefers the compiled bundle, then compiles the package, and returns nullptr when neither
  // exists. Load and compile errors propagate to the caller.
  const auto optional = [&](const std::string& name,
                            const platform::ModelConfiguration& config) -> std::shared_ptr<const platform::Model> {
    if (isPresent(directory / (name + ".mlmodelc"))) {
      auto model = ModelHub::loadModel(directory / (name + ".mlmodelc"), config);
      logger.info("Loaded shared " + name + ".mlmodelc");
      return model;
    }
    if (isPresent(directory / (name + ".mlpackage"))) {
      auto model = compileAndLoad(directory / (name + ".mlpackage"), config);
      logger.info("Compiled + loaded shared " + name + ".mlpackage");
      return model;
    }
    return nullptr;
  };
  // Checks only that a file exists, without loading, so the choice below loads a single fused
  // network.
  const auto present = [&](const std::string& name) {
    return isPresent(directory / (name + ".mlmodelc")) || isPresent(directory / (name + ".mlpackage"));
  };
  shared.decoder = optional("decoder", shared.mlConfiguration);
  shared.joint = optional("joint", shared.mlConfiguration);
  // At most one fused variant is loaded: the first one present of argmax, no-encoder-projection
  // and plain.
  if (present("decoder_joint_argmax"))
    shared.decoderJointArgmax = optional("decoder_joint_argmax", shared.mlConfiguration);
  else if (present("decoder_joint_noencproj"))
    shared.decoderJointNoEncProj = optional("decoder_joint_noencproj", shared.mlConfiguration);
  else if (present("decoder_joint"))
    shared.decoderJoint = optional("decoder_joint", shared.mlConfiguration);
  // The batched joint's configuration comes from computeUnitOverride under that environment name,
  // starting from the shared configuration.
  const auto batchedConfig = computeUnitOverride("SONALITH_JOINT_BATCHED_CU", shared.mlConfiguration, logger);
  shared.jointNoEncProjBatched = optional("joint_noencproj_batched", batchedConfig);

  // The decode path is checked on the networks actually loaded, before the tokenizer is read.
  requireDecodePath(modelsOf(shared), directory.string());
  const bool bare = shared.decoder && shared.joint;
  // The batched joint is accepted only alongside both the bare decoder and the bare joint.
  if (shared.jointNoEncProjBatched && !bare)
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
        "Either add them or remove the smart-spec asset.");
  // Only logs; a fused-only set is allowed.
  if (!shared.jointNoEncProjBatched && !shared.decoder && !shared.joint)
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

  // The tokenizer is built from tokenizer.json with the config's language-tag token ids.
  shared.tokenizer = ModelHub::readAsset(directory / "tokenizer.json", [&] {
    return std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                 shared.config.langTagTokenIds);
  });
  // The extractor is sized to the config's mel band count; loadFromShared checks this count again.
  shared.melExtractor = std::make_shared<const NemotronMelExtractor>(shared.config.melFeatures);
  logger.info("Shared models preload complete \u2014 ready for N consumers");
  return shared;
}

SharedNemotronMultilingualModels Manager::downloadAndPreloadShared(
    std::string_view languageCode, int64_t chunkMs, std::optional<platform::ModelConfiguration> configuration,
    const VariantDownloadOptions& options) {
  // Downloads first, then requires the bundles actually found in the folder.
  const fs::path folder = downloadVariant(languageCode, chunkMs, options);
  // The repair checks what the variant's download fetched: its files and compiled bundles
  // (packages are never fetched), named by their repository paths.
  const std::string subfolder = variantSubdirectory(languageCode, chunkMs);
  // Paths are prefixed with the variant subfolder. A listing error ends the loop quietly, which
  // leaves only the two JSON files required.
  std::set<std::string> required{subfolder + "/metadata.json", subfolder + "/tokenizer.json"};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".mlmodelc") required.insert(subfolder + "/" + it->path().filename().string());
  ModelHub::LoadOptions load;
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  load.mirrorsRepository = true;
  // Recovery repeats the same variant download.
  load.ensure = [&] { downloadVariant(languageCode, chunkMs, options); };
  // Uses options.to when given, and the default models folder otherwise.
  const fs::path base = options.to ? *options.to : MLModelConfigurationUtils::defaultModelsDirectory();
  return ModelHub::loadWithRecovery(Repo::nemotronMultilingual, base, required, load,
                                    [&] { return preloadShared(folder, configuration); });
}

void Manager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
  // operationMutex_ keeps other operations out for the whole load; mutex_ is held only while the
  // fields are swapped.
  std::lock_guard operation(operationMutex_);
  const auto& c = shared.config;
  // Checked again: a value may have been put together by hand.
  c.validateForStreaming();
  Models models = modelsOf(shared);
  requireDecodePath(models, "the shared set");
  if (!shared.tokenizer) throw ASRError::processingFailed("No tokenizer in the shared set.");
  // Built afresh only for a set put together without one or with one of another band count.
  auto mel = shared.melExtractor && shared.melExtractor->nMels() == c.melFeatures
                 ? std::make_shared<const NemotronMelExtractor>(*shared.melExtractor)
                 : std::make_shared<const NemotronMelExtractor>(c.melFeatures);
  // A second copy serves prefetching, so the current chunk and a prefetched one each have their
  // own extractor.
  auto prefetchMel = std::make_shared<const NemotronMelExtractor>(*mel);
  // Reads the batched width from the network, and uses kDefaultBatchedK when there is no batched
  // joint or no width is found.
  const auto width = shared.jointNoEncProjBatched ? batchedJointWidth(*shared.jointNoEncProjBatched) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = shared.mlConfiguration;
    config_ = c;
    // Decoding restarts from the blank token with the config's default prompt.
    stream_.lastToken = static_cast<int32_t>(c.blankIdx);
    currentPromptId_ = static_cast<int32_t>(c.defaultPromptId);
    melExtractor_ = std::move(mel);
    prefetchMelExtractor_ = std::move(prefetchMel);
    models_ = std::move(models);
    tokenizer_ = shared.tokenizer;
    jointNoEncProjBatchedK_ = width.value_or(kDefaultBatchedK);
    // No folder: a vocabulary must not fetch a step decoder from an earlier load's.
    modelDirectory_.reset();
  }
  // Runs after the fields are swapped, so tokens, stream arrays, inputs and the vocabulary bias
  // are all rebuilt for the new networks.
  takeOverLoadedLocked();
  logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(c.chunkMs) +
               "ms chunks).");
}

}  // namespace sonalith
