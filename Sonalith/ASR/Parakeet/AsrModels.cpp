/*
 * Finds where each Parakeet version's bundles and vocabulary live, checks that they are on disk,
 * and loads them from a local folder into an AsrModels set. The static helpers turn a version and
 * an encoder precision into catalogue file names and a repository folder. modelsExist,
 * isModelValid and loadLocal build on those helpers. Every load ends with validateOutputs, which
 * refuses bundles whose declared outputs differ from what the decoder reads. Failures are raised
 * as AsrModelsError values of a matching kind.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/AsrModelsSupport.hpp"
#include "Base/AsciiText.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {
namespace fs = std::filesystem;
using platform::ComputeUnits;
using platform::ModelConfiguration;

namespace {

// Accepts only a whole decimal integer. A leading '+' is allowed only when a digit follows it,
// because from_chars itself rejects '+'. Trailing text or an out-of-range value gives nullopt:
// "+12" gives 12, while "12a", "+" and "+-1" give nullopt.
std::optional<int> parseKey(const std::string& key) {
  std::string_view text = key;
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks for the bundle first, so a missing bundle fails as modelNotFound naming the full path.
// With the error_code overload, a failing file-system query counts as absent instead of throwing.
AsrModels::ModelPtr loadBundle(const fs::path& folder, const std::string& name, const ModelConfiguration& config) {
  fs::path bundle = folder / name;
  std::error_code ec;
  if (!fs::exists(bundle, ec)) throw AsrModelsError::modelNotFound(name, bundle);
  return ModelHub::loadModel(bundle, config);
}

}  // namespace

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& location) {
  return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string()};
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& m) {
  return {Kind::downloadFailed, "Failed to download ASR models: " + m};
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& m) {
  return {Kind::loadingFailed, "Failed to load ASR models: " + m};
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& m) {
  return {Kind::modelCompilationFailed,
          "Failed to compile ASR models: " + m + ". Try deleting the models and re-downloading."};
}

std::set<std::string> AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

Repo AsrModels::repo(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
  }
  return Repo::parakeetV3;
}

// Only v3 picks its encoder bundle name by precision. tdtCtc110m gets an empty name because its
// encoder is part of the preprocessor, so callers skip it through hasFusedEncoder.
std::string AsrModels::encoderFile(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  switch (v) {
    case AsrModelVersion::v3: return std::string(encoderFileName(precision));
    case AsrModelVersion::tdtCtc110m: return {};
    default: return std::string(ModelNames::ASR::encoderFile);
  }
}

std::string AsrModels::decoderFile(AsrModelVersion v) {
  return std::string(v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

std::string AsrModels::jointFile(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
    default: return std::string(ModelNames::ASR::jointFile);
  }
}

std::string AsrModels::vocabularyFile(AsrModelVersion v) {
  return v == AsrModelVersion::tdtJa ? "vocab.json" : std::string(ModelNames::ASR::vocabularyFile);
}

std::set<std::string> AsrModels::requiredFiles(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  switch (v) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
  }
  return {};
}

// Only v3 has a hub variant, which is the precision's raw value; the download and load paths pass
// it as the hub's variant option.
std::optional<std::string> AsrModels::variant(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  if (v != AsrModelVersion::v3) return std::nullopt;
  return std::string(rawValue(precision));
}

ModelConfiguration AsrModels::defaultConfiguration() {
  ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  return c;
}

ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  ModelConfiguration c;
  // When Environment reports a CI value, the models run on the CPU only; otherwise they run on the
  // CPU and Neural Engine.
  c.computeUnits = Environment::get("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
  c.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return c;
}

platform::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion v) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo(v).folderName());
}

// Replaces the folder's last component with the version's folder name. A trailing separator leaves
// an empty filename, so that separator is stripped first: "/m/x/" and "/m/x" both become "/m"
// joined with the folder name.
fs::path AsrModels::repositoryFolder(const fs::path& folder, AsrModelVersion v) {
  fs::path trimmed = folder;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed.parent_path() / repo(v).folderName();
}

// Every required bundle and the vocabulary must exist in the repository folder; a failed query
// counts as missing.
bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion v, ParakeetEncoderPrecision precision) {
  fs::path folder = repositoryFolder(at, v);
  std::error_code ec;
  for (const auto& name : requiredFiles(v, precision)) {
    if (!fs::exists(folder / name, ec)) return false;
  }
  return fs::exists(folder / vocabularyFile(v), ec);
}

// Lowercases the path and tests the markers in order; the first match wins, and v3 is used when
// none match. Repository names are compared with their first "-coreml" (seven characters) removed.
// The int8 precision is always assumed.
bool AsrModels::modelsExist(const fs::path& at) {
  std::string path = ascii::lowercased(at.string());
  auto without = [](std::string_view name) {
    std::string n = ascii::lowercased(name);
    if (auto pos = n.find("-coreml"); pos != std::string::npos) n.erase(pos, 7);
    return n;
  };
  AsrModelVersion version = AsrModelVersion::v3;
  if (path.find("parakeet-tdt-ctc-110m") != std::string::npos) {
    version = AsrModelVersion::tdtCtc110m;
  } else if (path.find(without(Repo(Repo::parakeetV2).name())) != std::string::npos) {
    version = AsrModelVersion::v2;
  } else if (path.find(without(Repo(Repo::parakeetV3).name())) != std::string::npos) {
    version = AsrModelVersion::v3;
  } else if (path.find("parakeet-ja") != std::string::npos) {
    version = AsrModelVersion::tdtJa;
  }
  return modelsExist(at, version, ParakeetEncoderPrecision::int8);
}

// Loads each bundle once on the CPU only and then discards it, to see that it loads. The encoder
// is skipped for a fused version. The first std::exception is logged with its label and returns
// false.
bool AsrModels::isModelValid(AsrModelVersion v, ParakeetEncoderPrecision precision) {
  fs::path folder = defaultCacheDirectory(v);
  if (!modelsExist(folder, v, precision)) {
    asrModelsLogger().info("Model validation failed: model files not found");
    return false;
  }
  ModelConfiguration config;
  config.computeUnits = ComputeUnits::cpuOnly;
  fs::path repoFolder = repositoryFolder(folder, v);
  std::vector<std::pair<std::string, std::string>> checks = {{"Preprocessor", "Preprocessor.mlmodelc"}};
  if (!hasFusedEncoder(v)) checks.emplace_back("Encoder", encoderFile(v, precision));
  checks.emplace_back("Decoder", decoderFile(v));
  checks.emplace_back("Joint", jointFile(v));
  for (const auto& [label, file] : checks) {
    try {
      (void)ModelHub::loadModel(repoFolder / file, config);
    } catch (const std::exception& e) {
      asrModelsLogger().error("Model validation failed: " + label + " - " + e.what());
      return false;
    }
  }
  return true;
}

void AsrModels::validateOutputs() const {
  using platform::FeatureDescription;
  // Throws loadingFailed when the named output is absent, is not a multi-array, or has another
  // data type. Otherwise it returns the description for the shape checks.
  auto output = [](const ModelPtr& model, const char* role, const std::string& name,
                   platform::MultiArrayDataType type) -> const FeatureDescription& {
    const FeatureDescription* f = model->modelDescription().output(name);
    if (!f || f->type != platform::FeatureType::multiArray || f->multiArrayConstraint.dataType != type) {
      throw AsrModelsError::loadingFailed(std::string(role) + " model lacks the " +
                                          std::string(platform::dataTypeName(type)) + " output " + name);
    }
    return *f;
  };
  // Gives the element count of a fixed shape: [1,1,1] gives 1 and [1,2] gives 2. A flexible shape
  // gives nullopt and is left unchecked.
  auto fixedCount = [](const FeatureDescription& f) -> std::optional<int64_t> {
    const auto& c = f.multiArrayConstraint.shapeConstraint;
    if (c.kind != platform::ShapeConstraint::Kind::fixed) return std::nullopt;
    int64_t n = 1;
    for (auto d : c.shape) n *= d;
    return n;
  };
  // A fused version has no encoder, so its preprocessor must declare the encoder outputs itself.
  const ModelPtr& frontEnd = encoder ? encoder : preprocessor;
  output(frontEnd, "Encoder", "encoder", platform::MultiArrayDataType::Float32);
  output(frontEnd, "Encoder", "encoder_length", platform::MultiArrayDataType::Int32);
  const auto& projection = output(decoder, "Decoder", "decoder", platform::MultiArrayDataType::Float32);
  if (projection.multiArrayConstraint.shapeConstraint.rank() != 3) {
    throw AsrModelsError::loadingFailed("Decoder model output decoder must have rank 3");
  }
  // h_out and c_out may be absent. When they are declared, they must allow a state of {1,1,640}
  // for tdtCtc110m and {2,1,640} for the other versions.
  const std::vector<int64_t> stateShape = {decoderLayers(version), 1, 640};
  for (const char* name : {"h_out", "c_out"}) {
    const FeatureDescription* f = decoder->modelDescription().output(name);
    if (f && !f->multiArrayConstraint.shapeConstraint.allows(stateShape)) {
      throw AsrModelsError::loadingFailed(std::string("Decoder model output ") + name + " does not fit a state of " +
                                          std::to_string(decoderLayers(version)) + " layers");
    }
  }
  // Each joint output with a fixed shape must hold one element, so each step reads a single token,
  // probability and duration.
  for (auto [name, type] : {std::pair{"token_id", platform::MultiArrayDataType::Int32},
                            std::pair{"token_prob", platform::MultiArrayDataType::Float32},
                            std::pair{"duration", platform::MultiArrayDataType::Int32}}) {
    auto count = fixedCount(output(joint, "Joint", name, type));
    if (count && *count != 1) {
      throw AsrModelsError::loadingFailed(std::string("Joint model output ") + name + " must hold one element");
    }
  }
}

// A read or parse failure is logged and throws loadingFailed. A missing file, which readJsonFile
// reports as an empty result, throws modelNotFound.
Vocabulary AsrModels::parseVocabulary(const fs::path& at) {
  std::optional<nlohmann::json> read;
  try {
    read = readJsonFile(at);
  } catch (const JsonFileError& e) {
    asrModelsLogger().error("Failed to load or parse vocabulary file at " + at.string() + ": " + e.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  if (!read) {
    asrModelsLogger().warning("Vocabulary file not found at " + at.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(at.filename().string(), at);
  }
  const nlohmann::json& json = *read;
  Vocabulary vocabulary;
  // An array assigns IDs by position, so ["a","b"] gives 0→a and 1→b. Any entry that is not a
  // string refuses the whole file.
  if (json.is_array()) {
    int id = 0;
    for (const auto& entry : json) {
      if (!entry.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      vocabulary[id++] = entry.get<std::string>();
    }
  } else if (json.is_object()) {
    // A key that parseKey rejects is skipped silently, but a value that is not a string refuses
    // the file. Keys naming the same ID, such as "1" and "+1", overwrite each other, and the later
    // one in iteration order wins.
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      if (auto id = parseKey(key)) vocabulary[*id] = value.get<std::string>();
    }
  } else {
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
  }
  asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + at.string());
  return vocabulary;
}

Vocabulary AsrModels::loadVocabulary(const fs::path& from, AsrModelVersion v) {
  return parseVocabulary(repositoryFolder(from, v) / vocabularyFile(v));
}

AsrModels AsrModels::loadLocal(const fs::path& from, AsrModelVersion v, std::optional<ModelConfiguration> configuration,
                               ParakeetEncoderPrecision precision, std::optional<ComputeUnits> encoderComputeUnits) {
  ModelConfiguration config = configuration.value_or(defaultConfiguration());
  // The vocabulary is read directly from the given folder, not through repositoryFolder. It is
  // checked before any bundle loads, so a bad vocabulary fails fast.
  auto vocabulary = std::make_shared<Vocabulary>(parseVocabulary(from / vocabularyFile(v)));
  // Every ID below the blank ID must have a token: v2 needs IDs 0 through 1023, and tdtJa needs 0
  // through 3071. IDs at or above the blank are allowed.
  for (int id = 0; id < blankId(v); ++id) {
    if (!vocabulary->count(id)) {
      throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
    }
  }
  AsrModels models;
  models.version = v;
  models.configuration = config;
  models.vocabulary = std::move(vocabulary);
  // encoderComputeUnits overrides only the encoder; the other bundles use the configuration's own
  // units.
  if (!hasFusedEncoder(v)) {
    models.encoder = loadBundle(from, encoderFile(v, precision),
                                withComputeUnits(config, encoderComputeUnits.value_or(config.computeUnits)));
  }
  std::error_code ec;
  // The CTC head is optional and is loaded for any version whose folder holds its bundle.
  if (fs::exists(from / ModelNames::ASR::ctcHeadFile, ec)) {
    models.ctcHead = loadBundle(from, std::string(ModelNames::ASR::ctcHeadFile), withComputeUnits(config, config.computeUnits));
  }
  // A split front end keeps the preprocessor on the CPU only. A fused preprocessor, which contains
  // the encoder, runs on the configured units.
  models.preprocessor =
      loadBundle(from, "Preprocessor.mlmodelc",
                 withComputeUnits(config, hasFusedEncoder(v) ? config.computeUnits : ComputeUnits::cpuOnly));
  models.decoder = loadBundle(from, decoderFile(v), withComputeUnits(config, config.computeUnits));
  models.joint = loadBundle(from, jointFile(v), withComputeUnits(config, config.computeUnits));
  // This runs last because it reads the front end, decoder and joint together; a mismatch throws
  // loadingFailed.
  models.validateOutputs();
  return models;
}

}  // namespace sonalith
