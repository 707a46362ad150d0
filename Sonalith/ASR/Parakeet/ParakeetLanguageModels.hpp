/*
 * Declares the static interface a language-specific Parakeet bundle type must offer, and a
 * template that uses it to check for, download and load that bundle's models and vocabulary.
 * downloadAndLoad runs download, which returns early when the required files exist unless forced,
 * and then load. Both go through loadFiles, which hands the file set to ModelHub::loadWithRecovery
 * and loads each model by name. load then requires the preprocessor, encoder, decoder and any
 * named joint to be non-null, and reads the vocabulary from the folder.
 */
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

// What a language-specific Parakeet bundle names: a type with these static members.
//   static constexpr int64_t blankId; static Repo repo(); static std::string displayName();
//   static std::string loggerCategory(); static std::string preprocessorFile(); encoderFile();
//   decoderFile(); vocabularyFile(); static std::optional<std::string> jointFile();
//   static constexpr bool hasFp32Encoder; static std::optional<std::string> fp32EncoderFile();
template <typename C>
concept ParakeetLanguageModelConfig = requires {
  { C::blankId } -> std::convertible_to<int64_t>;
  { C::repo() } -> std::convertible_to<Repo>;
  { C::displayName() } -> std::convertible_to<std::string>;
  { C::loggerCategory() } -> std::convertible_to<std::string>;
  { C::preprocessorFile() } -> std::convertible_to<std::string>;
  { C::encoderFile() } -> std::convertible_to<std::string>;
  { C::decoderFile() } -> std::convertible_to<std::string>;
  { C::vocabularyFile() } -> std::convertible_to<std::string>;
  { C::jointFile() } -> std::convertible_to<std::optional<std::string>>;
  { C::hasFp32Encoder } -> std::convertible_to<bool>;
  { C::fp32EncoderFile() } -> std::convertible_to<std::optional<std::string>>;
};

namespace parakeet_bundle {
// Array of pieces, or object of integer keys (others skipped) to pieces; anything else fails
// with the bundle's fixed message. Throws modelNotFound naming "vocab.json" when absent.
Vocabulary loadVocabulary(const std::filesystem::path& file, const AppLogger& logger, const std::string& displayName);
}  // namespace parakeet_bundle

// Holds shared handles to the loaded models, so copies of an instance share the same models.
template <ParakeetLanguageModelConfig C>
struct ParakeetLanguageModels {
  using ModelPtr = std::shared_ptr<const platform::Model>;
  ModelPtr preprocessor;
  ModelPtr encoder;
  ModelPtr decoder;
  ModelPtr joint;  // null when the bundle has none
  platform::ModelConfiguration configuration;
  Vocabulary vocabulary;
  // Copied from the bundle type.
  int64_t blankId = C::blankId;

  static AppLogger logger() { return AppLogger(C::loggerCategory()); }
  // Used by load only when no configuration is passed.
  static platform::ModelConfiguration defaultConfiguration() {
    platform::ModelConfiguration c;
    c.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
  }
  static std::filesystem::path defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(C::repo().folderName());
  }

  // The fp32 encoder is picked only when the bundle has one and int8 is not requested; a missing
  // fp32 name falls back to encoderFile.
  static std::string chosenEncoder(bool useInt8Encoder) {
    if (C::hasFp32Encoder && !useInt8Encoder) return C::fp32EncoderFile().value_or(C::encoderFile());
    return C::encoderFile();
  }

  static bool modelsExist(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // Presence is judged by file existence alone.
    if (!fs::exists(folder / C::preprocessorFile()) || !fs::exists(folder / C::decoderFile())) return false;
    // When an fp32 encoder exists, either encoder file passes the check, whichever one load will
    // pick.
    if (C::hasFp32Encoder && C::fp32EncoderFile()) {
      if (!fs::exists(folder / C::encoderFile()) && !fs::exists(folder / *C::fp32EncoderFile())) return false;
    } else if (!fs::exists(folder / C::encoderFile())) {
      return false;
    }
    // A joint file is required only when the bundle names one.
    if (auto joint = C::jointFile(); joint && !fs::exists(folder / *joint)) return false;
    return fs::exists(folder / C::vocabularyFile());
  }

  static std::filesystem::path download(std::optional<std::filesystem::path> to = std::nullopt,
                                        bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                        bool force = false, DownloadProgressHandler progressHandler = {}) {
    const std::filesystem::path folder = to.value_or(defaultCacheDirectory());
    logger().info("Preparing " + C::displayName() + " models at: " + folder.string());
    if (force) {
      // force deletes the whole folder, including any second encoder, before downloading again.
      if (std::filesystem::exists(folder)) std::filesystem::remove_all(folder);
    } else if (modelsExist(folder)) {
      logger().info(C::displayName() + " models already present at: " + folder.string());
      return folder;
    }
    std::vector<std::string> files = {C::preprocessorFile(), C::decoderFile(), chosenEncoder(useInt8Encoder)};
    // Adds the encoder that was not chosen: an int8 choice adds fp32, and the other way round.
    // This is ignored when the bundle has no fp32 encoder.
    if (C::hasFp32Encoder && downloadBothEncoders && C::fp32EncoderFile()) {
      files.push_back(useInt8Encoder ? *C::fp32EncoderFile() : C::encoderFile());
    }
    if (auto joint = C::jointFile()) files.push_back(*joint);
    // Names resolve under folder's parent joined with the repo's folder name. The models loaded
    // here are discarded, and load loads them again.
    loadFiles(files, folder.parent_path(), platform::ComputeUnits::cpuAndNeuralEngine, progressHandler);
    logger().info("Successfully downloaded " + C::displayName() + " models");
    return folder;
  }

  static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                                     std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                                     DownloadProgressHandler progressHandler = {}) {
    logger().info("Loading " + C::displayName() + " models from: " + folder.string());
    const platform::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::string encoderName = chosenEncoder(useInt8Encoder);
    std::vector<std::string> files = {C::preprocessorFile(), encoderName, C::decoderFile()};
    if (auto joint = C::jointFile()) files.push_back(*joint);
    // Only the compute units reach the models; the full configuration is stored in configuration
    // below.
    auto models = loadFiles(files, folder.parent_path(), config.computeUnits, progressHandler);
    ParakeetLanguageModels out;
    // operator[] on a name that is not in the map yields a null pointer, which the check below
    // catches.
    out.preprocessor = models[C::preprocessorFile()];
    out.encoder = models[encoderName];
    out.decoder = models[C::decoderFile()];
    if (!out.preprocessor || !out.encoder || !out.decoder) {
      throw AsrModelsError::loadingFailed("Failed to load " + C::displayName() +
                                          " models (preprocessor, encoder, or decoder missing)");
    }
    if (auto joint = C::jointFile()) {
      out.joint = models[*joint];
      if (!out.joint) throw AsrModelsError::loadingFailed("Failed to load " + C::displayName() + " joint model");
    }
    // The label shows what was requested, or "default" when the bundle has a single encoder.
    const std::string label = C::hasFp32Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
    logger().info("Loaded preprocessor, encoder (" + label + "), decoder" + (out.joint ? ", and joint" : ""));
    out.configuration = config;
    out.vocabulary = parakeet_bundle::loadVocabulary(folder / C::vocabularyFile(), logger(), C::displayName());
    logger().info("Successfully loaded " + C::displayName() + " models with " +
                  std::to_string(out.vocabulary.size()) + " tokens");
    return out;
  }

  static ParakeetLanguageModels downloadAndLoad(std::optional<std::filesystem::path> to = std::nullopt,
                                                bool useInt8Encoder = true,
                                                std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                                                DownloadProgressHandler progressHandler = {}) {
    // Never forces a download and never fetches the second encoder.
    const auto folder = download(to, useInt8Encoder, false, false, progressHandler);
    return load(folder, useInt8Encoder, configuration, progressHandler);
  }

 private:
  // Downloads what is missing and loads every named model once, with the hub's repair.
  static std::map<std::string, ModelPtr> loadFiles(const std::vector<std::string>& files,
                                                   const std::filesystem::path& modelsDirectory,
                                                   platform::ComputeUnits units, DownloadProgressHandler progress) {
    ModelHub::LoadOptions options;
    options.progressHandler = std::move(progress);
    // The set drops duplicate names before they reach the hub.
    const std::set<std::string> required(files.begin(), files.end());
    const std::filesystem::path folder = modelsDirectory / C::repo().folderName();
    // The callback loads each listed file with the given compute units and low-precision GPU
    // accumulation, keyed by file name.
    return ModelHub::loadWithRecovery(C::repo(), modelsDirectory, required, options, [&] {
      std::map<std::string, ModelPtr> loaded;
      platform::ModelConfiguration c;
      c.computeUnits = units;
      c.allowLowPrecisionAccumulationOnGPU = true;
      for (const auto& name : files) loaded[name] = ModelHub::loadModel(folder / name, c);
      return loaded;
    });
  }
};

}  // namespace sonalith
