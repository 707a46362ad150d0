/*
 * Holds the loaded state of one PocketTTS language pack. loadIfNeeded downloads the pack through
 * ModelHub's recovery path and then loads one of two pipelines. The step pipeline uses separate
 * conditioner, flow LM, flow decoder and Mimi decoder bundles with their feature keys. The state
 * pipeline uses one bundle with prefill and generate functions, plus the Mimi decoder. The
 * constants are loaded in both cases, and the whole set is stored in one assignment under the
 * mutex. Accessors hand out shared pointers or copies and throw modelNotFound until the needed
 * piece exists. The language root, recorded during the download step, is needed by voiceData,
 * speaker projection and encoder availability. The Mimi encoder and projection load lazily for
 * cloning.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
namespace Downloader = PocketTtsResourceDownloader;
using Units = platform::ComputeUnits;
using Clock = std::chrono::steady_clock;

namespace {

// Every lookup failure in this store is reported as modelNotFound.
PocketTTSError notFound(const std::string& text) { return PocketTTSError(PocketTTSError::Kind::modelNotFound, text); }

// Returns a reference into the optional. Callers return it by value while still holding the lock,
// so the result stays valid after the lock is released.
template <typename T>
const T& require(const std::optional<T>& value, const char* text) {
  if (!value) throw notFound(text);
  return *value;
}

// Elapsed seconds with two decimals, for example 1.234 s becomes "1.23".
std::string secondsSince(Clock::time_point start) {
  return PocketTtsSynthesizer::fixedDecimals(std::chrono::duration<double>(Clock::now() - start).count(), 2);
}

// Any precision other than fp16 is labelled int8.
std::string precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// A filesystem error counts as absent rather than throwing.
bool isPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The float count that both projection files must hold. loadFloatBin turns it into an exact size
// of 4 bytes per value.
constexpr size_t projectionValues = size_t(PocketTtsVoiceCloner::embeddingDim) * PocketTtsVoiceCloner::latentDim;

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : logger_("com.sonalith.tts", "PocketTtsModelStore"),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// The load callback reads languageRoot, which only the ensure callback sets. The required set
// names what the repair step checks, relative to the repository folder.
void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
  if (isLoaded()) return;
  const fs::path repoDir = Downloader::repositoryDirectory(directory_);
  fs::path languageRoot;
  // What a repair compares with the hub, known once the pack's folder is.
  std::set<std::string> required;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // Downloads the pack and derives its folder relative to the repository folder, using '/'
  // separators on every platform through generic_string. The set is cleared first, so a repeated
  // ensure does not keep stale names. languageRootDirectory_ is published here, before loaded_, so
  // repoDir and voiceData can work even when a later model load fails.
  options.ensure = [&] {
    languageRoot = Downloader::ensureModels(language_, directory_, precision_, placement_, {}, stop);
    const auto pack = languageRoot.lexically_relative(repoDir).generic_string();
    required.clear();
    for (const auto& name : Names::requiredModels(precision_, placement_)) required.insert(pack + "/" + name);
    required.insert(pack + "/" + std::string(Names::constantsBinDir));
    std::lock_guard lock(mutex_);
    languageRootDirectory_ = languageRoot;
  };
  // Everything is gathered first and stored together: a failure leaves the store unloaded.
  Loaded loaded = ModelHub::loadWithRecovery(Repo::pocketTts, repoDir.parent_path(), required, options, [&] {
    // Chooses the pipeline by placement: aneState uses the single state bundle, and every other
    // placement uses the separate step bundles.
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + precisionName(precision_) + ")...");
    Loaded pipeline = placement_ == PocketTtsModelPlacement::aneState ? loadStatePipeline(languageRoot, stop)
                                                                      : loadStepPipeline(languageRoot, stop);
    const auto constants = languageRoot / Names::constantsBinDir;
    // The constants are parsed from the language root and kept as one shared, immutable bundle, in
    // both pipelines.
    pipeline.constants = ModelHub::readAsset(constants, [&] {
      return std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageRoot));
    });
    logger_.info("PocketTTS constants loaded");
    return pipeline;
  });
  // One assignment under the lock replaces the whole set, so readers never see a partial pipeline.
  // It also overwrites whatever an overlapping call stored.
  std::lock_guard lock(mutex_);
  loaded_ = std::move(loaded);
}

bool PocketTtsModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return loaded_.has_value();
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::loadBundle(const fs::path& languageRoot, const std::string& name,
                                                              Units units, std::stop_token stop) const {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = ModelHub::loadModel(languageRoot / name, configuration, stop);
  logger_.info("Loaded " + name + " (computeUnits=" + pocketTtsLabel(units) + ")");
  return model;
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStepPipeline(const fs::path& languageRoot,
                                                                  std::stop_token stop) const {
  // Only the ane placement picks the ANE-specific bundle files and fixed key layouts. Other step
  // placements pick a flow LM file by precision and discover the keys from the models.
  const bool ane = placement_ == PocketTtsModelPlacement::ane;
  // Gives the compute units for each model under this placement.
  const auto units = computeUnits_.resolved(placement_);
  const auto start = Clock::now();
  Loaded loaded;
  loaded.condPrefill =
      loadBundle(languageRoot, std::string(ane ? Names::condPrefillAneFile : Names::condPrefillFile), units.conditioner, stop);
  loaded.flowlmStep = loadBundle(
      languageRoot, std::string(ane ? Names::flowlmStepAneFile : Names::flowlmStepFileFor(precision_)), units.flowLM, stop);
  loaded.flowDecoder = loadBundle(languageRoot, std::string(Names::flowDecoderFusedFile), units.flowDecoder, stop);
  loaded.mimiDecoder = loadBundle(languageRoot, std::string(Names::mimiDecoderFile), units.mimiDecoder, stop);

  using Kind = PocketTtsLayerKeys::ModelKind;
  // The layer count depends on the language and sets the size of the per-layer key lists.
  const int layers = transformerLayers(language_);
  if (ane) {
    loaded.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
    loaded.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
  } else {
    loaded.condLayerKeys =
        PocketTtsLayerKeys::discover(*loaded.condPrefill, Kind::conditioner, layers, std::string(Names::condPrefill));
    loaded.flowlmLayerKeys =
        PocketTtsLayerKeys::discover(*loaded.flowlmStep, Kind::flowLM, layers, std::string(Names::flowlmStep));
  }
  // The Mimi decoder keys are always discovered from the model, in both pipelines.
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
  logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
  return loaded;
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot,
                                                                   std::stop_token stop) const {
  const auto start = Clock::now();
  // Both state functions use the flowLM compute units, with cpuAndNeuralEngine as the default. The
  // Mimi decoder defaults to cpuOnly below.
  const Units units = computeUnits_.flowLM.value_or(Units::cpuAndNeuralEngine);
  const fs::path bundle = languageRoot / Names::pocketStateFile;
  // Loads the same bundle path once per function, with functionName selecting the entry point,
  // which gives two separate model handles.
  auto function = [&](std::string_view name) {
    platform::ModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::string(name);
    return std::shared_ptr<const platform::Model>(ModelHub::loadModel(bundle, configuration, stop));
  };
  Loaded loaded;
  // This pipeline leaves condPrefill, flowlmStep, flowDecoder and both layer-key lists empty.
  // Their accessors therefore throw on this placement, hasCondPrefill is false and
  // condPrefillStepLayerKeys is nullopt.
  loaded.stateModels = PocketTtsStateModels{function(Names::StateFunction::prefill), function(Names::StateFunction::generate)};
  logger_.info("Loaded " + std::string(Names::pocketStateFile) + " (functions: prefill, generate; computeUnits=" +
               pocketTtsLabel(units) + ")");
  const Units mimiUnits = computeUnits_.mimiDecoder.value_or(Units::cpuOnly);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = mimiUnits;
  loaded.mimiDecoder = ModelHub::loadModel(languageRoot / Names::mimiDecoderFile, configuration, stop);
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
  logger_.info("Loaded " + std::string(Names::mimiDecoderFile) + " (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
  logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
  return loaded;
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
  std::lock_guard lock(mutex_);
  // Throws both before loading and on a step placement, where stateModels is never set.
  if (!loaded_ || !loaded_->stateModels) throw notFound("PocketTTS state models not loaded");
  return *loaded_->stateModels;
}

// Returns the same field as condPrefill, so the two names give one model.
PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->condPrefill) throw notFound("PocketTTS cond_step model not loaded");
  return loaded_->condPrefill;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condPrefill() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->condPrefill) throw notFound("PocketTTS cond_prefill model not loaded");
  return loaded_->condPrefill;
}

// Reports false, without throwing, both before loading and on the state placement.
bool PocketTtsModelStore::hasCondPrefill() const {
  std::lock_guard lock(mutex_);
  return loaded_ && loaded_->condPrefill;
}

// Returns nullopt both before loading and when this placement set no conditioner keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) return std::nullopt;
  return loaded_->condLayerKeys;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->flowlmStep) throw notFound("PocketTTS flowlm_step model not loaded");
  return loaded_->flowlmStep;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->flowDecoder) throw notFound("PocketTTS flow_decoder model not loaded");
  return loaded_->flowDecoder;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->mimiDecoder) throw notFound("PocketTTS mimi_decoder model not loaded");
  return loaded_->mimiDecoder;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->constants) throw notFound("PocketTTS constants not loaded");
  return loaded_->constants;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  // Gives the same message whether nothing is loaded or this placement has no such keys.
  if (!loaded_) throw notFound("PocketTTS cond_step layer keys not discovered");
  return require(loaded_->condLayerKeys, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) throw notFound("PocketTTS flowlm_step layer keys not discovered");
  return require(loaded_->flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) throw notFound("PocketTTS mimi_decoder keys not discovered");
  return require(loaded_->mimiKeys, "PocketTTS mimi_decoder keys not discovered");
}

fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  // Depends only on the download step having run, not on the models having loaded.
  return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(const std::string& name,
                                                                         std::stop_token stop) {
  fs::path languageRoot;
  {
    std::lock_guard lock(mutex_);
    // A cache hit returns without touching the disk. Otherwise the language root is copied out and
    // the lock is released before any download.
    if (auto cached = voiceCache_.find(name); cached != voiceCache_.end()) return cached->second;
    languageRoot = require(languageRootDirectory_, "PocketTTS repository not loaded");
  }
  // Through the repair pass: a cached voice that does not parse is fetched once more.
  const fs::path repoDir = Downloader::repositoryDirectory(directory_);
  // The repository-relative name that the repair step checks, in the form "<pack>/<constants
  // dir>/<voice stem>.safetensors".
  const std::string relative = languageRoot.lexically_relative(repoDir).generic_string() + "/" +
                               std::string(Names::constantsBinDir) + "/" +
                               PocketTtsConstantsLoader::voiceFileStem(name) + ".safetensors";
  fs::path file;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // ensure sets file, and the load callback reads the voice from the language root while keying
  // readAsset on that file.
  options.ensure = [&] { file = Downloader::ensureVoiceFile(name, language_, languageRoot, stop); };
  auto voice = ModelHub::loadWithRecovery(Repo::pocketTts, repoDir.parent_path(), {relative}, options, [&] {
    return ModelHub::readAsset(file, [&] {
      return std::make_shared<const PocketTtsVoiceData>(PocketTtsConstantsLoader::loadVoice(name, languageRoot));
    });
  });
  // Stored only after a successful load. If two calls load the same name, the later one replaces
  // the cached entry.
  std::lock_guard lock(mutex_);
  voiceCache_[name] = voice;
  return voice;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // Only the check is locked, so overlapping calls can each load an encoder, and the last one
    // stored wins.
    if (mimiEncoderModel_) return;
  }
  platform::ModelConfiguration configuration;
  // Defaults to cpuAndGPU when no encoder compute units are set.
  configuration.computeUnits = computeUnits_.mimiEncoder.value_or(Units::cpuAndGPU);
  const fs::path repoDir = Downloader::repositoryDirectory(directory_);
  // Through the repair pass: `ensure` fetches the bundle (again, for a repair without a listing).
  auto load = [&](const std::function<fs::path()>& ensure, bool packLocal) {
    fs::path bundle;
    ModelHub::LoadOptions options;
    options.stop = stop;
    options.ensure = [&] { bundle = ensure(); };
    // A pack-local encoder is checked under "<repo subdirectory>/<v3 file>", and the shared
    // encoder under its plain file name.
    const std::string name = packLocal ? repoSubdirectory(language_) + "/" + std::string(Names::mimiEncoderV3File)
                                       : std::string(Names::mimiEncoderFile);
    ModelPtr model = ModelHub::loadWithRecovery(Repo::pocketTts, repoDir.parent_path(), {name}, options, [&] {
      const auto start = Clock::now();
      ModelPtr loaded = ModelHub::loadModel(bundle, configuration, stop);
      logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
      return loaded;
    });
    // The model and its kind are stored together under one lock, because cloneWith reads both to
    // decide whether a speaker projection is needed.
    std::lock_guard lock(mutex_);
    mimiEncoderModel_ = std::move(model);
    mimiEncoderIsPackLocal_ = packLocal;
  };
  // A language other than English tries its own pack encoder first. If the first probe yields
  // nothing, it falls through to the shared encoder.
  if (language_ != PocketTtsLanguage::english) {
    if (auto packEncoder = Downloader::ensurePackMimiEncoder(language_, directory_, stop)) {
      logger_.info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
      load(
          [&] {
            // During repair the encoder is fetched again, and its absence, accepted on the first
            // probe, now becomes downloadFailed.
            auto again = Downloader::ensurePackMimiEncoder(language_, directory_, stop);
            if (!again)
              throw PocketTTSError(PocketTTSError::Kind::downloadFailed,
                                   "Failed to download the per-language Mimi encoder");
            return *again;
          },
          true);
      return;
    }
  }
  logger_.info("Loading Mimi encoder for voice cloning...");
  // English, and any pack without its own encoder, loads the shared encoder.
  load([&] { return Downloader::ensureMimiEncoder(directory_, stop); }, false);
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_) throw notFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  return mimiEncoderModel_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::optional<fs::path> root;
  {
    std::lock_guard lock(mutex_);
    root = languageRootDirectory_;
  }
  if (!root) return false;
  // Looks for the pack-local file in the language root, then for the shared file two folders above
  // it.
  return isPresent(*root / Names::mimiEncoderV3File) || isPresent(root->parent_path().parent_path() / Names::mimiEncoderFile);
}

PocketTtsVoiceData PocketTtsModelStore::cloneWith(
    const std::function<PocketTtsVoiceData(const platform::Model&,
                                           const std::optional<PocketTtsVoiceCloner::SpeakerProjection>&)>& clone) {
  ModelPtr encoder;
  bool packLocal = false;
  {
    std::lock_guard lock(mutex_);
    // The encoder pointer is copied under the lock, and clone then runs without the lock while the
    // shared pointer keeps the model alive.
    encoder = mimiEncoderModel_;
    packLocal = mimiEncoderIsPackLocal_;
  }
  if (!encoder) throw notFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  // A pack-local encoder clones without a projection. A shared encoder tries to load one, which
  // can still be nullopt.
  const auto projection = packLocal ? std::nullopt : loadSpeakerProjection();
  return clone(*encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
  return cloneWith([&](const platform::Model& encoder, const auto& projection) {
    return PocketTtsVoiceCloner::cloneVoice(audioFile, encoder, projection);
  });
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
  return cloneWith([&](const platform::Model& encoder, const auto& projection) {
    return PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection);
  });
}

std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
  std::optional<fs::path> root;
  {
    std::lock_guard lock(mutex_);
    // Only a successful load is cached, so while assets are missing each call reads the disk and
    // logs its warning again.
    if (speakerProjectionCache_) return speakerProjectionCache_;
    root = languageRootDirectory_;
  }
  if (!root) return std::nullopt;
  // The pseudo-inverse sits two folders above the language root and the target weights in the
  // pack's constants folder. Both must hold exactly projectionValues floats.
  auto pinv = loadFloatBin(root->parent_path().parent_path() / Names::encoderRecoverPinvFile, projectionValues);
  auto target = loadFloatBin(*root / Names::constantsBinDir / Names::speakerProjWeightFile, projectionValues);
  if (pinv && target) {
    std::lock_guard lock(mutex_);
    speakerProjectionCache_ = PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*target)};
    return speakerProjectionCache_;
  }
  const std::string lang(rawValue(language_));
  // English returns no projection without a warning.
  if (language_ == PocketTtsLanguage::english) return std::nullopt;
  // A 6-layer pack gets its own warning, and every other pack gets the general missing-assets
  // warning.
  if (transformerLayers(language_) == 6) {
    logger_.warning("PocketTTS live voice cloning for the " + lang + " (6-layer) pack requires the pack-local " +
                    std::string(Names::mimiEncoderV3File) +
                    ", which is unavailable — the shared-encoder fallback produces garbled/truncated output for "
                    "this pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
                    lang + "_24l).");
  } else {
    logger_.warning("PocketTTS speaker projection assets missing for " + lang +
                    " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                    "Live voice cloning will not place the voice correctly until they are available.");
  }
  return std::nullopt;
}

std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file, size_t expectedCount) const {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  // A missing file returns nullopt without logging, while a file of the wrong size is logged and
  // ignored. For example, an expected count of N needs exactly 4N bytes.
  if (size != expectedCount * 4) {
    logger_.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(size) +
                    " bytes, expected " + std::to_string(expectedCount * 4) + "; ignoring.");
    return std::nullopt;
  }
  std::vector<float> values(expectedCount);
  std::ifstream in(file, std::ios::binary);
  // Reads the raw bytes as float32 in host byte order. A short or failed read returns nullopt.
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(size))) return std::nullopt;
  return values;
}

}  // namespace sonalith
